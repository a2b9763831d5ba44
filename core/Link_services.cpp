#include "core/Link_services.h"

namespace {
Link_services services;
}  // namespace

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
