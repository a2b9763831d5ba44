// The Modbus frames without the thread: the CRC of RTU frames, the register
// maps of the device variants, the answer checks of the three transports,
// the reading of one answer from a TCP stream, and the tariff in force.
// Everything here is a pure routine, so the answer reader can be fuzzed and
// the tables checked without a line.
#pragma once
#include <cstdint>

#include "platform/Time_record.h"

constexpr int Modbus_max_blocks = 255;   // Block_count is a byte
constexpr int Modbus_table_blocks = 7;   // blocks named by the map of variants 3..14
constexpr int Modbus_answer_size = 256;  // one answer buffer
constexpr int Modbus_request_max = 120;

// Function codes.
constexpr uint8_t Fc_read_coils = 1;
constexpr uint8_t Fc_read_holding = 3;
constexpr uint8_t Fc_read_input = 4;
constexpr uint8_t Fc_write_coil = 5;
constexpr uint8_t Fc_write_register = 6;
constexpr uint8_t Fc_write_registers = 16;
constexpr uint8_t Fc_exception_bit = 0x80;

// Device variants (Prot_ver) the map names.
constexpr int16_t Modbus_generic_base = 100;  // above it: generic devices of Prot_ver - 100 blocks

// CRC-16 of Modbus RTU (reflected 0xA001, start 0xFFFF); appended low first.
uint16_t Modbus_crc(const uint8_t* data, int n);

// What the channel reset writes for a controller.
struct Modbus_map {
  uint8_t Block_count = 0;
  uint8_t Block_len[Modbus_table_blocks + 1] = {};     // 1..7
  uint16_t Block_start[Modbus_table_blocks + 1] = {};  // 1..7
  uint8_t Status_count = 0;
  uint16_t Status_start = 0;
  uint8_t Plain_read = 0;
};
Modbus_map Modbus_register_map(int16_t prot_ver);
bool Is_generic_variant(int16_t prot_ver);
// Variants that read a status area after their blocks.
bool Has_status_area(int16_t prot_ver);

// One block of a controller's cycle: the configured register number, the
// start address sent, the count and the function code.
struct Modbus_block_request {
  int32_t Request_register = 0;
  uint16_t Start = 0;
  uint16_t Count = 0;
  uint8_t Function = Fc_read_input;
  uint8_t Decode_step = 1;
};
// Block index from 0; false when the map has no such block.
bool Modbus_block_of(int16_t prot_ver, const Modbus_map& map, int index, Modbus_block_request& out);
// The status area request of variants 3, 10 and 11.
Modbus_block_request Modbus_status_of(int16_t prot_ver, const Modbus_map& map);

enum class Answer_check : uint8_t { Good, Bad, Foreign_unit };
// An RTU answer (serial and RTU over TCP): count n at least m, CRC over the
// first m - 2 bytes, function code f, then the unit u.
Answer_check Check_rtu_answer(const uint8_t* b, int n, int m, uint8_t f, uint8_t u);
// An answer unwrapped from Modbus TCP: function code f, count, unit u.
Answer_check Check_tcp_answer(const uint8_t* b, int n, int m, uint8_t f, uint8_t u);
// The data byte count a read answer must carry: 2 x registers, coils in
// whole bytes.
int Expected_byte_count(uint8_t function, int count);

// Where a TCP transport gets its bytes: up to max bytes within wait_ms;
// 0 when none came in time, -1 when the connection has ended.
class Modbus_byte_source {
 public:
  virtual ~Modbus_byte_source() = default;
  virtual int Read_some(uint8_t* buffer, int max, int wait_ms) = 0;
};

// Reads one answer of RTU length m (CRC included) from a TCP stream into
// answer (Modbus_answer_size bytes): for Modbus TCP the MBAP header framed
// by its length field; for RTU over TCP the m bytes, or an exception
// answer once it is whole. The count for the checks (for Modbus TCP the
// unit, PDU and two, as an RTU answer with its CRC would count), 0 for no
// answer. Modbus TCP: an answer to another transaction (another
// identifier, or this one from a unit other than unit, -1 for any: every
// controller numbers its own) answers a request given up on: skipped,
// told to late with its unit, and the wait for the next is ten times as
// long, at most Stale_answers_max of them; the whole read ends where the
// source's own bound ends it.
constexpr int Stale_answers_max = 32;
// The hook is handed the unit address and PDU of the answer (length octets,
// as its header counts them).
using Late_answer_hook = void (*)(void* context, uint8_t unit, uint16_t transaction, const uint8_t* pdu, int length);
int Read_tcp_answer(Modbus_byte_source& source, bool mbap, uint16_t transaction, int m, int timeout_ms,
                    uint8_t* answer, int unit = -1, Late_answer_hook late = nullptr, void* context = nullptr);

// RTU over TCP, a frame at a time: an answer's length by its own function
// code (read answers by their byte count), so that answers that follow one
// another in the stream are told apart. The length of the answer frame
// whose first n octets stand at b; 0 when more octets are needed to tell;
// -1 when no answer begins like this.
constexpr int Rtu_answer_head = 3;  // octets that always tell the length
int Rtu_answer_length(const uint8_t* b, int n);
// Reads one whole answer frame into buf (Modbus_answer_size octets), each
// piece within wait_ms (the first within first_wait_ms when that is not
// negative: a short look whether a frame follows, whose rest may take its
// time): its length; 0 when nothing came; -1 when what came is not an
// answer frame (an unknown function code, a wrong CRC, cut short or the
// connection ended). Never reads past the frame.
int Read_rtu_answer_frame(Modbus_byte_source& source, uint8_t* buf, int wait_ms, int first_wait_ms = -1);

// The tariff in force at t: 2 inside the window from start to end (which may
// span midnight) and on Saturdays and Sundays, otherwise 1. An empty window
// (start equal to end) is never in force on working days.
uint8_t Tariff_at(const Time_record& t, int start_hour, int start_minute, int end_hour, int end_minute);
