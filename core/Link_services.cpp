/*
 * Passes the core's calls on to whatever routines the upper links have registered in one shared
 * table. Every call tests its own pointer first, so a partly filled table works: a missing routine
 * means no action, or an answer of 0 or false.
 */
#include "core/Link_services.h"

namespace {
Link_services services;
}  // namespace

// Replaces the whole table, so a pointer left null in s switches off a routine registered earlier.
// No lock guards the copy, hence the registration before any thread runs.
void Set_link_services(const Link_services& s) { services = s; }

void Send_change_to_servers(char kind, int16_t quality, Object_record& object, float value,
                            uint8_t time_from_slot) {
  if (services.Send_value_to_servers) services.Send_value_to_servers(kind, quality, object, value, time_from_slot);
}

void Close_server_links() {
  if (services.Close_server_sockets) services.Close_server_sockets();
}

bool Gprs_channel_registered(int channel) {
  return services.GPRS_channel_registered && services.GPRS_channel_registered(channel);
}

// Without a routine the result is 0 and out is left untouched, so callers must go by the count.
int Gprs_take(int channel, uint8_t* out, int max) {
  return services.GPRS_take ? services.GPRS_take(channel, out, max) : 0;
}
int Gprs_waiting(int channel) { return services.GPRS_waiting ? services.GPRS_waiting(channel) : 0; }
void Gprs_drop(int channel) {
  if (services.GPRS_drop) services.GPRS_drop(channel);
}
bool Gprs_write(int channel, const uint8_t* data, int length) {
  return services.GPRS_write && services.GPRS_write(channel, data, length);
}
void Gprs_pull(int channel) {
  if (services.GPRS_pull) services.GPRS_pull(channel);
}
void Gprs_disconnect(int channel) {
  if (services.GPRS_disconnect) services.GPRS_disconnect(channel);
}
void Send_newest_to_servers(Object_record& object) {
  if (services.Send_newest_to_servers) services.Send_newest_to_servers(object);
}
