// The meters' readout data blocks and "DI:" messages into object values.
#include <cmath>
#include <cstdlib>

#include "core/Code_tables.h"
#include "core/Common.h"
#include "core/Object_table.h"
#include "core/Object_updates.h"
#include "field/Meter_acq.h"

namespace {
constexpr uint8_t STX = 0x02;
constexpr uint8_t ETX = 0x03;
constexpr uint8_t CR = 0x0D;
constexpr uint8_t LF = 0x0A;
constexpr uint8_t Type_short_float = 13;
constexpr uint8_t Type_single_point = 1;
constexpr uint8_t Cause_spontaneous = 3;
constexpr int16_t Quality_invalid = 0x80;
constexpr int16_t Flags_spontaneous = 1;
// An identifier or sub-number above this matches no object: a long line of
// letters never wraps into some other object's address.
constexpr int32_t Identifier_max = 99999999;
constexpr double Default_dead_band = 0.02;

bool Line_end_at(const uint8_t* b, int n, int i) { return i + 1 < n && b[i] == CR && b[i + 1] == LF; }

// The position after the line's CR LF from i on (n when the block ends
// first).
int Next_line(const uint8_t* b, int n, int i) {
  for (; i < n; ++i)
    if (Line_end_at(b, n, i)) return i + 2;
  return n;
}

bool Type_matches(uint8_t wanted, uint8_t t) {
  if (wanted == Type_BI) return t >= Type_BI && t <= Type_BI_DBL_R;
  if (wanted == Type_BO_S_SE) return t >= Type_BO_S_SE && t <= Type_BO_D_E;
  return t == wanted;
}

bool Object_matches(const Object_record& o, uint8_t type, int16_t key, int32_t address, int32_t sub) {
  return o.AT_KONTR == key && o.AT_OBJ == address && (sub < 0 || o.AT_VALJ_TUUP == sub) && Type_matches(type, o.TUUP);
}

// The value of the first group: from the byte after "(" to ")" or "*". cut:
// the line ended first.
struct Group_value {
  double value = 0;
  bool cut = false;
  int end = 0;  // where the scan stopped
};

Group_value Read_group(const uint8_t* b, int n, int i) {
  Group_value g;
  bool negative = false;
  if (i < n && b[i] == '-') {
    negative = true;
    ++i;
  }
  double integer = 0, fraction = 0, scale = 1;
  bool after_point = false;
  for (; i < n; ++i) {
    const uint8_t c = b[i];
    if (c == ')' || c == '*') break;
    if (Line_end_at(b, n, i)) {
      g.cut = true;
      break;
    }
    if (c == '.' || c == ':') {
      after_point = true;
    } else if (c >= '0' && c <= '9') {
      if (after_point) {
        scale /= 10;
        fraction += (c - '0') * scale;
      } else {
        integer = integer * 10 + (c - '0');
      }
    }
  }
  if (i >= n) g.cut = true;  // the block ended inside the group
  g.end = i;
  // The meter's values travel as 32-bit floats.
  g.value = g.cut ? 0.0 : static_cast<double>(static_cast<float>(negative ? -(integer + fraction) : integer + fraction));
  return g;
}

void Store_readout_value(Object_record& o, int32_t position, double value, int16_t slot_quality) {
  Acquired_value a;
  a.decoded = a.engineering = value;
  a.quality = slot_quality;
  a.type_id = Type_short_float;
  a.kind = 'A';
  a.count = Acquired_value::Count::Always;
  a.any_mode = true;
  a.board_from_flags = false;
  // Also a first value: the cause byte a fresh slot holds (0) is no cause
  // a centre knows.
  a.cause = Cause_spontaneous;
  Store_acquired_value(o, position, a);
}
}  // namespace

Meter_identifier Meter_read_identifier(const uint8_t* b, int n, int& pos) {
  Meter_identifier id;
  int64_t number = 0;
  for (; pos < n; ++pos) {
    const uint8_t c = b[pos];
    if (c == '.') continue;
    if (c < '.') break;
    int digit = c - 48;
    if (digit > 9) digit = c - 55;
    // "/" counts -1: a number driven below 0 stays out of range too.
    if (number <= Identifier_max && number >= -Identifier_max) number = number * 10 + digit;
  }
  id.address = number > Identifier_max || number < 0 ? -1 : static_cast<int32_t>(number);
  if (pos < n && (b[pos] == '*' || b[pos] == '&')) {
    int64_t sub = 0;
    for (++pos; pos < n && b[pos] >= '.'; ++pos)
      if (b[pos] >= '0' && b[pos] <= '9' && sub <= Identifier_max) sub = sub * 10 + (b[pos] - '0');
    id.sub = sub > Identifier_max ? -1 : static_cast<int32_t>(sub);
    // A sub-number too long to be one matches nothing.
    if (id.sub < 0) id.address = -1;
  }
  return id;
}

int32_t Find_object_by_key(uint8_t type, int16_t key, int32_t address, int32_t after, int32_t sub) {
  if (Object_count <= 0 || address < 0) return 0;
  int32_t p = after;
  for (;;) {
    p = Next_object_at_address(key, address, p);
    if (p < 0) break;  // no index: walk the table
    if (p == 0) return 0;
    const Object_record* o = Object_at(p);
    if (o && Object_matches(*o, type, key, address, sub)) return p;
  }
  for (p = after + 1; p <= Object_count; ++p) {
    const Object_record* o = Object_at(p);
    if (o && Object_matches(*o, type, key, address, sub)) return p;
  }
  return 0;
}

int Meter_parse_readout(const uint8_t* b, int n, int16_t key) {
  if (!b || n < 2 || b[0] != STX) return 0;
  int stored = 0;
  int pos = 1;
  while (pos < n && b[pos] != '!' && b[pos] != ETX) {
    int i = pos;
    const Meter_identifier id = Meter_read_identifier(b, n, i);
    const int32_t p = Find_object_by_key(Type_AI, key, id.address, 0, id.sub);
    Object_record* o = p ? Object_at(p) : nullptr;
    if (!o) {
      pos = Next_line(b, n, i);
      continue;
    }
    while (i < n && b[i] != '(' && !Line_end_at(b, n, i)) ++i;
    if (i >= n || b[i] != '(') {
      pos = Next_line(b, n, i);
      continue;
    }
    const Group_value g = Read_group(b, n, i + 1);
    pos = Next_line(b, n, g.end);
    double value = g.value;
    if (o->Decimal_shift > 0) value /= std::pow(10.0, o->Decimal_shift);
    if (o->Running) {
      const double range = static_cast<double>(o->MAX_MAST_V) - o->MIN_MAST_V;
      const double band = (o->LOKS != 0 ? o->LOKS : Default_dead_band) * range;
      if (!Dead_band_passed(std::fabs(value - o->Object_value_ring.Get(o->Newest_slot).value), band)) continue;
    }
    Store_readout_value(*o, p, value, g.cut ? Quality_invalid : 0);
    ++stored;
  }
  return stored;
}

bool Meter_parse_DI(const uint8_t* b, int n, int16_t key) {
  if (!b || n < Meter_DI_length || b[0] != 'D' || b[1] != 'I' || b[2] != ':' || b[9] != CR || b[10] != LF)
    return false;
  for (int i = 1; i <= 6; ++i) {
    const int32_t p = Find_object_by_key(Type_BI, key, i, 0, -1);
    Object_record* o = p ? Object_at(p) : nullptr;
    if (!o) continue;
    // Stored as the station's digital states, 1 off and 2 on.
    const double value = b[2 + i] == '1' ? 2 : 1;
    Acquired_value a;
    a.decoded = a.engineering = value;
    a.type_id = Type_single_point;
    a.kind = 'D';
    a.own_flags = true;
    a.board_from_flags = false;
    a.any_mode = true;
    if (!o->Running) {
      a.first_value = true;
      a.flags = 0;
      a.cause = o->Object_value_ring.Get(o->Newest_slot).cause;
    } else {
      if (o->Object_value_ring.Get(o->Newest_slot).value == value) continue;
      a.cause = Cause_spontaneous;
      a.flags = Flags_spontaneous;
      a.count = Acquired_value::Count::Always;
    }
    Store_acquired_value(*o, p, a);
  }
  return true;
}

bool Meter_parse_block(const uint8_t* buffer, int n, int16_t key, int mode) {
  if (mode == 1) return Meter_parse_DI(buffer, n, key);
  Meter_parse_readout(buffer, n, key);
  return true;
}

bool Meter_identification_ok(const uint8_t* b, int n) {
  return b && n >= 7 && n <= Meter_ident_max && b[0] == '/' && b[1] != '?' && b[n - 2] == CR && b[n - 1] == LF;
}

bool Meter_block_ok(const uint8_t* b, int n) {
  if (!b || n < 6 || b[0] != STX) return false;
  if (b[n - 5] != '!' || b[n - 4] != CR || b[n - 3] != LF || b[n - 2] != ETX) return false;
  uint8_t bcc = 0;
  for (int i = 1; i <= n - 2; ++i) bcc = static_cast<uint8_t>(bcc ^ b[i]);
  return b[n - 1] == bcc || b[n - 1] == static_cast<uint8_t>(bcc ^ STX);
}
