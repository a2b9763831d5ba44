// Protocol codes of the lower-level channels (Channel_record::Protocol_code,
// from the PROTOKOLL keyword of Kanal) and of the upper channels
// (Upper_channel_record::Protocol_code, from Ylem_kanal), with the questions
// the rest of the program asks of them. Each question is answered here only,
// so that a code added to a family is added once.
#pragma once
#include <cstdint>

// --- Lower-level channels ---------------------------------------------------

constexpr uint8_t Protocol_none = 0;           // any other keyword, or a station peripheral
constexpr uint8_t Protocol_iec = 1;            // "iec": IEC 60870-5-101 unbalanced, serial
constexpr uint8_t Protocol_ralvo = 2;          // "ralvo": Ralvo field protocol
constexpr uint8_t Protocol_iec_cour = 3;       // "iec_cour": Courier-type devices
constexpr uint8_t Protocol_dnp = 4;            // "dnp": DNP3
constexpr uint8_t Protocol_modbus = 5;         // "modbus": Modbus RTU, serial
constexpr uint8_t Protocol_opc = 6;            // "opc": OPC client
constexpr uint8_t Protocol_iec_gprs = 11;      // "iec_gprs": IEC 101 unbalanced over GPRS
constexpr uint8_t Protocol_iec_gprs_b = 12;    // "iec_gprs_b": IEC 101 balanced over GPRS
constexpr uint8_t Protocol_iec_gprs_4 = 14;    // "iec_gprs_4": IEC 104 APDUs over GPRS
constexpr uint8_t Protocol_meter = 61;         // "62056-21": IEC 62056-21 meters, serial
constexpr uint8_t Protocol_meter_gprs = 62;    // "62056-21_g": IEC 62056-21 meters over GPRS
constexpr uint8_t Protocol_meter_tcp = 63;     // "62056-21_t": IEC 62056-21 meters over TCP
constexpr uint8_t Protocol_iec_bal_d = 100;    // "iec_bal-d": IEC 101 balanced, serial
constexpr uint8_t Protocol_iec_tcp_ip = 121;   // "iec_tcp_ip": IEC 104 client, or IEC 101 over TCP
constexpr uint8_t Protocol_iec_b_tcp = 122;    // "iec_b_tcp": IEC 101 balanced over TCP
constexpr uint8_t Protocol_modbus_nw = 151;    // "modbus_nw": Modbus RTU on a network line
constexpr uint8_t Protocol_modbus_tcp = 152;   // "modbus_tcp": Modbus TCP

// PROT_VER of an IEC-104 upper channel, and Prot_ver of an IEC-104 controller.
constexpr uint8_t Prot_ver_IEC_104 = 104;

// Channels served by the IEC 60870-5 master.
constexpr bool Is_iec_master_code(uint8_t c) {
  return c == Protocol_iec || c == Protocol_iec_gprs || c == Protocol_iec_gprs_b || c == Protocol_iec_gprs_4 ||
         c == Protocol_iec_bal_d || c == Protocol_iec_tcp_ip || c == Protocol_iec_b_tcp;
}
// IEC channels whose devices connect to the GPRS listening socket.
constexpr bool Is_iec_gprs_code(uint8_t c) {
  return c == Protocol_iec_gprs || c == Protocol_iec_gprs_b || c == Protocol_iec_gprs_4;
}
// IEC channels that are TCP clients of their devices.
constexpr bool Is_iec_tcp_code(uint8_t c) { return c == Protocol_iec_tcp_ip || c == Protocol_iec_b_tcp; }
// IEC 60870-5-101 serial channels that may reach their devices through a modem.
constexpr bool Is_iec_dialup_code(uint8_t c) { return c == Protocol_iec || c == Protocol_iec_bal_d; }
// IEC-104 client channels that may form redundancy groups.
constexpr bool Is_redundancy_group_code(uint8_t c) { return c == Protocol_iec_gprs_4 || c == Protocol_iec_tcp_ip; }
// Channels whose controllers' Prot_ver names an IEC-104 device variant.
constexpr bool Carries_104_variants(uint8_t c) { return c == Protocol_iec_gprs_4 || Is_iec_tcp_code(c); }
constexpr bool Is_meter_code(uint8_t c) {
  return c == Protocol_meter || c == Protocol_meter_gprs || c == Protocol_meter_tcp;
}
constexpr bool Is_modbus_code(uint8_t c) {
  return c == Protocol_modbus || c == Protocol_modbus_nw || c == Protocol_modbus_tcp;
}
// Channels whose thread is expected to pass only while a device is registered
// for it on the GPRS listening socket.
constexpr bool Needs_registered_gprs_device(uint8_t c) {
  return Is_iec_gprs_code(c) || c == Protocol_meter_gprs || c == Protocol_meter_tcp;
}
// Channels whose PORT is a TCP port (0 to 65535), not a serial line's number.
constexpr bool Port_is_tcp_port(uint8_t c) {
  return Is_iec_tcp_code(c) || c == Protocol_modbus_nw || c == Protocol_modbus_tcp || c == Protocol_meter_tcp;
}
// Channels never dialled through a shared modem.
constexpr bool Outside_dialup_pool(uint8_t c) {
  return Is_iec_gprs_code(c) || Is_iec_tcp_code(c) || c == Protocol_meter_gprs || c == Protocol_modbus_nw ||
         c == Protocol_modbus_tcp;
}
// Channels whose devices report failures into the BI_F indications.
constexpr bool Has_failure_indications(uint8_t c) { return Is_iec_master_code(c) || c == Protocol_iec_cour; }

// --- Upper channels ---------------------------------------------------------

constexpr uint8_t Upper_protocol_none = 0;       // any other keyword
constexpr uint8_t Upper_protocol_IEC = 1;        // "iec": IEC 60870-5-101 controlled station
constexpr uint8_t Upper_protocol_Ralvo = 2;      // "ralvo": Ralvo slave
constexpr uint8_t Upper_protocol_IEC_104 = 121;  // "iec_tcp_ip": IEC 60870-5-104 controlled station
// No Ylem_kanal keyword gives it, yet a record holding it counts as an IEC
// upper channel wherever the rings are read.
constexpr uint8_t Upper_protocol_IEC_122 = 122;

// The IEC upper channels: the readers of the event ring and the value rings.
constexpr bool Upper_reads_rings(uint8_t c) {
  return c == Upper_protocol_IEC || c == Upper_protocol_IEC_104 || c == Upper_protocol_IEC_122;
}
// Upper channels served by a comm_IEC_retr thread.
constexpr bool Upper_runs_IEC_station(uint8_t c) { return c == Upper_protocol_IEC || c == Upper_protocol_IEC_104; }
// An IEC upper channel that takes its connection from the IEC-104 listening socket.
constexpr bool Is_IEC104_upper(uint8_t protocol_code, uint8_t prot_ver) {
  return protocol_code == Upper_protocol_IEC_104 && prot_ver == Prot_ver_IEC_104;
}
