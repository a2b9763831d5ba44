// The server link to the upper servers.
// Until this unit is built, its routines are recording stand-ins.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

struct Object_record;

void Create_socket();
void Close_server_sockets();
// Builds and sends one change record of the object on both servers (only
// while the concentrator is active); with time_from_slot 0 the newest slot is
// stamped from the clock first. Any thread.
void Send_value_to_servers(char kind, int16_t quality, Object_record& object, float value,
                           uint8_t time_from_slot);

// Tests: a sink that sees every Send_value_to_servers call, with the object
// as it stands at that moment, in place of the call log; an empty function
// takes it away. Set it while no other thread stores values.
using Change_record_sink = std::function<void(char kind, int16_t quality, const Object_record& object,
                                              float value, uint8_t time_from_slot)>;
void Set_change_record_sink(Change_record_sink sink);
