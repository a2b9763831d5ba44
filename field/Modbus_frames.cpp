// The Modbus frames, maps, answer checks and tariff times.
#include "field/Modbus_frames.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {
// Each entry is the CRC effect of one byte value, worked out at compile time so that Modbus_crc
// needs one lookup per byte. For 128 the single bit moves down seven places unchanged and the
// eighth step folds in the polynomial, so the entry is 0xA001.
constexpr std::array<uint16_t, 256> Crc_table = [] {
  std::array<uint16_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    uint16_t c = static_cast<uint16_t>(i);
    for (int b = 0; b < 8; ++b) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0xA001) : static_cast<uint16_t>(c >> 1);
    t[i] = c;
  }
  return t;
}();

// Counted up to and including the length field. The unit address behind it is the first of the
// octets which that length counts.
constexpr int Mbap_header = 6;
constexpr int Stale_wait_factor = 10;
constexpr int Exception_length = 5;  // unit, function | 0x80, code, CRC

struct Table_row {
  int16_t variant;
  uint8_t count;
  uint16_t start[Modbus_table_blocks];
  uint8_t len[Modbus_table_blocks];
  uint16_t status_start;
  uint8_t status_count;
};
// Rows may list more starts than they use: variant 11 names three blocks but counts two. The
// longest block, 120 registers, makes an RTU answer of 5 + 240 = 245 bytes, which still fits
// Modbus_answer_size.
constexpr Table_row Map_rows[] = {
    {3, 2, {256, 7136}, {53, 33}, 2561, 7},
    {4, 1, {1}, {24}, 0, 0},
    {5, 1, {76}, {28}, 0, 0},
    {10, 3, {20480, 23040, 20560}, {80, 48, 32}, 20480, 255},
    {11, 2, {20480, 23040, 20560}, {80, 48, 32}, 20480, 255},
    {12, 5, {0, 120, 240, 360, 480}, {120, 120, 120, 120, 12}, 0, 0},
    {14, 7, {30001, 30121, 30241, 35051, 40001, 40121, 45016}, {120, 120, 114, 87, 120, 40, 103}, 0, 0},
};
constexpr int Generic_block_len = 100;
constexpr int Plain_block_len = 100;

bool Table_variant(int16_t v) {
  return std::any_of(std::begin(Map_rows), std::end(Map_rows), [v](const Table_row& r) { return r.variant == v; });
}
}  // namespace

uint16_t Modbus_crc(const uint8_t* data, int n) {
  uint16_t crc = 0xFFFF;
  for (int i = 0; i < n; ++i) crc = static_cast<uint16_t>((crc >> 8) ^ Crc_table[(crc ^ data[i]) & 0xFF]);
  return crc;
}

bool Is_generic_variant(int16_t v) { return v > Modbus_generic_base; }
bool Has_status_area(int16_t v) { return v == 3 || v == 10 || v == 11; }

Modbus_map Modbus_register_map(int16_t v) {
  Modbus_map m;
  for (const Table_row& r : Map_rows) {
    if (r.variant != v) continue;
    m.Block_count = r.count;
    for (int b = 0; b < Modbus_table_blocks; ++b) {
      // The map counts its blocks from 1 and leaves element 0 unused, while the rows here count
      // from 0.
      m.Block_start[b + 1] = r.start[b];
      m.Block_len[b + 1] = r.len[b];
    }
    m.Status_start = r.status_start;
    m.Status_count = r.status_count;
    return m;
  }
  if (Is_generic_variant(v)) {
    // Block_count is a byte: variant 400 asks for 300 blocks and gets 255, where a bare cast would
    // leave 44.
    m.Block_count = static_cast<uint8_t>(std::min(v - Modbus_generic_base, Modbus_max_blocks));
    m.Block_len[1] = Generic_block_len;
    return m;
  }
  m.Block_count = 1;
  m.Block_len[1] = Plain_block_len;
  m.Plain_read = 1;
  return m;
}

// The plain map has no blocks here, so callers must handle Plain_read themselves. Once the index
// is accepted, out is overwritten, even when a zero count then makes the result false.
bool Modbus_block_of(int16_t v, const Modbus_map& map, int index, Modbus_block_request& out) {
  if (map.Plain_read || index < 0 || index >= map.Block_count) return false;
  out = {};
  out.Decode_step = v == 5 ? 2 : Is_generic_variant(v) ? 10 : 1;
  out.Function = (v == 4 || v == 10 || v == 11 || v == 12) ? Fc_read_holding : Fc_read_input;
  if (Table_variant(v)) {
    if (index >= Modbus_table_blocks) return false;
    out.Request_register = map.Block_start[index + 1];
    out.Count = map.Block_len[index + 1];
  } else {
    // Generic devices have equal blocks laid end to end: index 3 with length 100 asks for
    // registers from 300.
    out.Request_register = map.Block_len[1] * index;
    out.Count = map.Block_len[1];
  }
  if (v == 14) {
    const bool input = out.Request_register < 40001;
    out.Function = input ? Fc_read_input : Fc_read_holding;
    // Variant 14 carries the register type in the number itself: 35051 becomes address 5050 read
    // as input, and 40121 becomes address 120 read as holding.
    out.Start = static_cast<uint16_t>(out.Request_register - (input ? 30001 : 40001));
  } else if (v == 4) {
    out.Start = static_cast<uint16_t>(out.Request_register - 1);
  } else {
    out.Start = static_cast<uint16_t>(out.Request_register);
  }
  return out.Count > 0;
}

Modbus_block_request Modbus_status_of(int16_t v, const Modbus_map& map) {
  Modbus_block_request r;
  r.Function = v == 4 ? Fc_read_holding : (v == 10 || v == 11) ? Fc_read_coils : Fc_read_input;
  r.Count = map.Status_count;
  r.Request_register = map.Status_start;
  r.Start = static_cast<uint16_t>(v == 4 ? map.Status_start - 1 : map.Status_start);
  r.Decode_step = r.Function == Fc_read_coils ? 8 : 1;
  return r;
}

// The CRC and function code are tested before the unit, so Foreign_unit means a sound frame from
// another device. An exception answer has the top bit set in its function code and comes out as
// Bad.
Answer_check Check_rtu_answer(const uint8_t* b, int n, int m, uint8_t f, uint8_t u) {
  if (!b || m < 4 || n < m || m > Modbus_answer_size) return Answer_check::Bad;
  const uint16_t crc = static_cast<uint16_t>(b[m - 2] | (b[m - 1] << 8));
  if (Modbus_crc(b, m - 2) != crc || b[1] != f) return Answer_check::Bad;
  return b[0] == u ? Answer_check::Good : Answer_check::Foreign_unit;
}

Answer_check Check_tcp_answer(const uint8_t* b, int n, int m, uint8_t f, uint8_t u) {
  if (!b || n < 2 || n < m || b[1] != f || b[0] != u) return Answer_check::Bad;
  return Answer_check::Good;
}

int Expected_byte_count(uint8_t function, int count) {
  // Coils round up to whole bytes: 255 coils give 262 / 8 = 32 bytes, while 120 registers give
  // 240.
  return function == Fc_read_coils ? (count + 7) / 8 : 2 * count;
}

namespace {
// Collects until `want` bytes are in buf (at most cap); false when the
// stream stopped first.
bool Collect(Modbus_byte_source& s, uint8_t* buf, int& have, int want, int cap, int wait_ms,
             bool (*whole)(const uint8_t*, int) = nullptr) {
  want = std::min(want, cap);
  while (have < want) {
    const int got = s.Read_some(buf + have, want - have, wait_ms);
    if (got <= 0) return false;
    have += std::min(got, want - have);
    // An exception is shorter than the answer asked for, so without this test the loop would wait
    // out its time for bytes that never come.
    if (whole && whole(buf, have)) return true;
  }
  return true;
}

bool Whole_exception(const uint8_t* b, int n) {
  return n == Exception_length && (b[1] & Fc_exception_bit) &&
         Modbus_crc(b, 3) == static_cast<uint16_t>(b[3] | (b[4] << 8));
}
}  // namespace

int Read_tcp_answer(Modbus_byte_source& s, bool mbap, uint16_t transaction, int m, int timeout_ms,
                    uint8_t* answer, int unit, Late_answer_hook late, void* context) {
  if (!answer || m < 4 || m > Modbus_answer_size) return 0;
  uint8_t buf[Modbus_answer_size];
  if (!mbap) {
    int have = 0;
    Collect(s, buf, have, m, Modbus_answer_size, timeout_ms, Whole_exception);
    // A partial answer is handed over with its true count, and the checks refuse it because n is
    // then below m.
    std::memcpy(answer, buf, static_cast<size_t>(have));
    return have;
  }
  int wait = timeout_ms;
  for (int stale = 0; stale <= Stale_answers_max; ++stale) {
    // The header frames the answer: its length field, not the length
    // expected, says how much belongs to this answer, so an exception or a
    // short answer neither waits out the time-out nor leaves bytes behind.
    int have = 0;
    if (!Collect(s, buf, have, Mbap_header, Modbus_answer_size, wait)) return 0;
    const int length = (buf[4] << 8) | buf[5];
    // The upper bound keeps header and body inside buf. With a header that makes no sense the
    // start of the next answer is unknown, so the read gives up instead of searching.
    const bool framed = buf[2] == 0 && buf[3] == 0 && length >= 2 && length <= Modbus_answer_size - Mbap_header;
    if (!framed) return 0;
    if (!Collect(s, buf, have, Mbap_header + length, Modbus_answer_size, wait)) return 0;
    const uint16_t id = static_cast<uint16_t>((buf[0] << 8) | buf[1]);
    if (id != transaction || (unit >= 0 && buf[Mbap_header] != unit)) {
      // Answers to requests given up on may stand in front of this one's,
      // one for each.
      if (late) late(context, buf[Mbap_header], id, buf + Mbap_header, length);
      wait = timeout_ms * Stale_wait_factor;
      continue;
    }
    std::memcpy(answer, buf + Mbap_header, static_cast<size_t>(length));
    // The two stand for the CRC that TCP leaves out: ten registers give 3 + 20 = 23 octets and a
    // count of 25, the same as over RTU.
    return length + 2;
  }
  return 0;
}

int Rtu_answer_length(const uint8_t* b, int n) {
  if (!b || n < 2) return 0;
  const uint8_t f = b[1];
  if (f & Fc_exception_bit) return Exception_length;
  switch (f) {
    case 1:
    case 2:
    case 3:
    case 4:
      if (n < Rtu_answer_head) return 0;
      return 5 + b[2];  // unit, function, count, data, CRC: at most 260
    case 5:
    case 6:
    case 15:
    case 16: return 8;
    default: return -1;
  }
}

int Read_rtu_answer_frame(Modbus_byte_source& s, uint8_t* buf, int wait_ms, int first_wait_ms) {
  if (!buf) return -1;
  int have = 0;
  const int got = s.Read_some(buf, Rtu_answer_head, first_wait_ms >= 0 ? first_wait_ms : wait_ms);
  if (got == 0) return 0;
  if (got < 0) return -1;
  have = got;
  // Every answer is longer than its head: reading the head never takes an
  // octet of the frame behind.
  if (!Collect(s, buf, have, Rtu_answer_head, Modbus_answer_size, wait_ms)) return -1;
  const int length = Rtu_answer_length(buf, have);
  // A byte count above 251 would make the frame longer than the buffer, so it is refused before
  // the rest is read.
  if (length <= 0 || length > Modbus_answer_size) return -1;
  if (!Collect(s, buf, have, length, Modbus_answer_size, wait_ms)) return -1;
  const uint16_t crc = static_cast<uint16_t>(buf[length - 2] | (buf[length - 1] << 8));
  return Modbus_crc(buf, length - 2) == crc ? length : -1;
}

uint8_t Tariff_at(const Time_record& t, int start_hour, int start_minute, int end_hour, int end_minute) {
  if (t.wDayOfWeek == 0 || t.wDayOfWeek == 6) return 2;
  const int now = t.wHour * 60 + t.wMinute;
  const int start = start_hour * 60 + start_minute;
  const int end = end_hour * 60 + end_minute;
  // The start minute belongs to the window and the end minute does not. From 22:00 to 06:00 (1320
  // to 360), 23:30 is 1410 and gives 2, while 06:00 on a working day gives 1.
  const bool in = start <= end ? (now >= start && now < end) : (now >= start || now < end);
  return in ? 2 : 1;
}
