// The GPRS listening socket GPRS_Socket1 on which field devices of the GPRS
// channels (iec_gprs, iec_gprs_b, iec_gprs_4, 62056-21_g) register: by their
// address (a channel's TELEFONI_NR holds it) or by a "CONNECT" line with
// their number. Main thread.
//
// Connections are kept by connection, not by their position in the
// listening socket's list: a channel's map entry names its connection's
// handle, and the received octets wait in the channel's entry under a lock
// until the channel's thread takes them. No slot can shift under a channel,
// so the table never needs repairing.
#pragma once
#include <cstdint>
#include <string>

void Reset_gprs_tables();
bool Open_gprs_socket(int port);
void Close_gprs_socket();
// Tests: the listening address (0.0.0.0 unless set), the port bound, and one
// round of the sockets without the Qt loop, waiting at most wait_ms.
void Set_gprs_listen_address(const std::string& address);
int Gprs_port();
void Poll_gprs_socket(int wait_ms);
int Gprs_connection_count();

// A device has registered on the GPRS socket for the channel and its
// connection is up.
bool GPRS_channel_registered(int channel);
// The device number of the channel's connection (0 when registered by
// address or not registered).
int32_t GPRS_device_number(int channel);

// The channel thread's side (through Link_services).
int GPRS_take_received(int channel, uint8_t* out, int max);
int GPRS_waiting_count(int channel);
void GPRS_drop_received(int channel);
// Main thread: queues the octets for the channel's device; nothing earlier
// queued is overwritten.
bool GPRS_Socket1_Client_Write(int channel, const uint8_t* data, int length);
// Main thread: reads what the socket kept back while the channel's octets
// were not taken.
void GPRS_Socket1_Client_Read(int channel);
// Main thread: closes the channel's connection ("GPRS Socket close by
// program ").
void GPRS_Socket1_disconnect_client(int channel);

// Once a minute and on request of the one-second tick: with connections
// kept by connection there is nothing to count down or repair; both only
// clear the failures that a repair would have counted.
void Count_down_GPRS_settle_times();
void Adjust_gprs_socket_indexes();
