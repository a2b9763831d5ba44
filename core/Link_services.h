// What the core asks of the upper-level links, which sit above it: a stored
// change goes to the upper servers as a change record, the end of the program
// closes the server-link connections, and the supervision asks whether a
// device has registered on the GPRS socket for a channel. The links register
// their routines once at start-up, before any thread runs
// (Register_upper_links of upper/Upper_links.h); until then, as in tests of
// the core alone, no record goes anywhere, nothing is closed and no device
// counts as registered.
#pragma once
#include <cstdint>

struct Object_record;

struct Link_services {
  void (*Send_value_to_servers)(char kind, int16_t quality, Object_record& object, float value,
                                uint8_t time_from_slot) = nullptr;
  void (*Close_server_sockets)() = nullptr;
  bool (*GPRS_channel_registered)(int channel) = nullptr;
  // The GPRS connection of a channel, for its thread. Take and Drop run on
  // any thread; Write, Pull and Disconnect on the main thread (the channel
  // threads reach them through the synchronised call).
  int (*GPRS_take)(int channel, uint8_t* out, int max) = nullptr;
  int (*GPRS_waiting)(int channel) = nullptr;
  void (*GPRS_drop)(int channel) = nullptr;
  bool (*GPRS_write)(int channel, const uint8_t* data, int length) = nullptr;
  void (*GPRS_pull)(int channel) = nullptr;
  void (*GPRS_disconnect)(int channel) = nullptr;
  // The object's newest value to every connected upper server, as an answer
  // would carry it.
  void (*Send_newest_to_servers)(Object_record& object) = nullptr;
};

void Set_link_services(const Link_services& s);

// The calls of the core, each doing nothing while no link is registered.
void Send_change_to_servers(char kind, int16_t quality, Object_record& object, float value,
                            uint8_t time_from_slot);
void Close_server_links();
bool Gprs_channel_registered(int channel);
// The octets received on the channel's GPRS connection: up to max taken
// into out (the count), the count waiting, all dropped.
int Gprs_take(int channel, uint8_t* out, int max);
int Gprs_waiting(int channel);
void Gprs_drop(int channel);
// Main thread: the octets queued for the device (false when the channel has
// no connection), octets left waiting in the socket read, the connection
// closed.
bool Gprs_write(int channel, const uint8_t* data, int length);
void Gprs_pull(int channel);
void Gprs_disconnect(int channel);
void Send_newest_to_servers(Object_record& object);
