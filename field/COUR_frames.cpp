// Courier-type requests, the reply check and the walk over a reply's items.
#include <bit>
#include <cmath>
#include <cstring>

#include "codec/FT12.h"
#include "core/Code_tables.h"
#include "core/Common.h"
#include "core/Object_table.h"
#include "field/COUR_acq.h"

namespace {
constexpr uint8_t Primary = 0x40;
constexpr uint8_t Count_valid = 0x10;
constexpr uint8_t Count_bit = 0x20;
constexpr uint8_t Function_user_data = 8;
constexpr uint8_t Item_bytes = 0x05;      // [05 b]: one byte
constexpr uint8_t Item_word = 0x07;       // [07 b b]: two bytes (or [07 14 lo hi] a cell)
constexpr uint8_t Item_cell_request = 0x14;
constexpr uint8_t Item_control_target[] = {0x07, 0x1C, 0x10, 0x00};
constexpr uint8_t Item_control_value = 0x52;
constexpr uint8_t Item_time_command = 0x45;
constexpr uint8_t Item_time_head[] = {0x3C, 0x07};  // a time item of seven bytes

// Functions 3, 10 and 11 carry the FT1.2 frame count bit. Cour_control_byte turns the bit for
// these and leaves fcb alone for the rest.
bool Counted(uint8_t f) { return f == 3 || f == 10 || f == 11; }

// One item: its tag, the value bytes it has and how many bytes it takes
// from its value's start.
struct Item {
  uint8_t tag = 0;
  int length = 0;  // by the length code
  const uint8_t* value = nullptr;
  int available = 0;  // value bytes left in the data
};

// Reads the head of the item at p[pos]; false when not even that is there.
bool Read_item(const uint8_t* p, int n, int& pos, Item& it) {
  // The two bytes asked for here cover the tag byte and a separate length byte, so reading the
  // latter below stays inside the data. A head byte 0x16 gives tag 0x14 and length 2; a head byte
  // 0x14 gives the same tag and takes its length from the next byte. The length is not held
  // against the data here: callers must compare it with available before they read the value.
  if (n - pos < 2) return false;
  const uint8_t t = p[pos++];
  it.tag = t & 0xFC;
  it.length = t & 0x03;
  if (it.length == 0) it.length = p[pos++];
  it.value = p + pos;
  it.available = n - pos;
  return true;
}

// Low byte first, so 34 12 gives 0x1234. Bytes past the fourth are ignored, which lets callers
// pass an item's whole length.
uint32_t Little(const uint8_t* v, int n) {
  uint32_t x = 0;
  for (int i = 0; i < n && i < 4; ++i) x |= static_cast<uint32_t>(v[i]) << (8 * i);
  return x;
}

bool Number_tag(uint8_t tag) {
  return tag == Cour_tag_bits || tag == Cour_tag_u16 || tag == Cour_tag_s16 || tag == Cour_tag_short_decimal ||
         tag == Cour_tag_long_decimal || tag == Cour_tag_ieee || tag == Cour_tag_placeholder;
}

// Bytes a number item takes: the decimal and IEEE floats take their own
// width whatever the length code says.
int Number_width(const Item& it) {
  // Callers check this width before Analog_value runs, and that is what covers its fixed reads: up
  // to value[2] of a short decimal, value[4] of a long one and value[3] of an IEEE float.
  switch (it.tag) {
    case Cour_tag_short_decimal: return 4;
    case Cour_tag_long_decimal: return 6;
    case Cour_tag_ieee: return 4;
    default: return it.length;
  }
}

// The value of an analog number item; false when it carries none (a 16-bit
// item of another length).
bool Analog_value(const Item& it, double& x) {
  switch (it.tag) {
    case Cour_tag_u16:
      if (it.length != 2) return false;
      x = static_cast<uint16_t>(Little(it.value, 2));
      return true;
    case Cour_tag_s16:
      if (it.length != 2) return false;
      x = static_cast<int16_t>(Little(it.value, 2));
      return true;
    case Cour_tag_short_decimal: x = Cour_decimal_value(Little(it.value, 2), 16, it.value[2]); return true;
    case Cour_tag_long_decimal: x = Cour_decimal_value(Little(it.value, 4), 32, it.value[4]); return true;
    case Cour_tag_ieee: {
      // NaN and infinity count as no value, so the object keeps what it had and the dead band
      // arithmetic is not fed with them.
      const float f = std::bit_cast<float>(Little(it.value, 4));
      if (!std::isfinite(f)) return false;
      x = f;
      return true;
    }
    default: return false;
  }
}

void Analog_item(const Item& it, int16_t kontr, uint16_t cell, Cour_reply_context& cx) {
  if (it.tag == Cour_tag_placeholder) return;  // a place kept in the list: no value, no object
  double x = 0;
  Object_record* o = nullptr;
  const int32_t p = Cour_analog_object(kontr, cell, o);
  if (!o || !Analog_value(it, x)) return;
  COUR_store_analog(*o, p, x, cx);
}

void Time_item(const Item& it, Cour_slot& s) {
  // The masks drop the bits above each field. The first two bytes hold seconds and milliseconds
  // together: 24 77 is 30500, or 30.5 s. The result stays in the slot, and COUR_store_event_bits
  // stamps its events from there, so a time item has to come before the bits it dates.
  if (it.length < 7) return;
  const uint8_t* v = it.value;
  Slot_time t;
  t.Milliseconds = static_cast<uint16_t>(Little(v, 2));
  t.Minute = v[2] & 0x3F;
  t.Hour = v[3] & 0x1F;
  t.Day = v[4] & 0x1F;
  t.Month = v[5] & 0x0F;
  t.Year = v[6] & 0x7F;
  t.Source = Slot_source_device;
  s.Last_device_time = t;
}

void Status_item(const Item& it, Cour_reply_context& cx) {
  if (it.length < 1) return;
  const uint8_t s = it.value[0];
  // Event_waiting has three cases: the event bit sets it, neither event nor busy clears it, and
  // busy without an event leaves it as it was.
  cx.slot->Device_busy = (s & Cour_status_busy) ? 1 : 0;
  if (s & Cour_status_event) {
    cx.slot->Event_waiting = 1;
    if (cx.advance_flag) *cx.advance_flag = 0;  // the event is fetched before the next controller
  } else if (!(s & Cour_status_busy)) {
    cx.slot->Event_waiting = 0;
  }
}

// The inner items of an event list: a cell item names the cell the items
// after it belong to.
void Decode_list(const uint8_t* p, int n, Cour_reply_context& cx) {
  // The cell starts at 0, which names nothing, so values ahead of the first cell item are dropped.
  // A cell item shorter than two bytes leaves the previous cell in force.
  int pos = 0;
  uint16_t cell = 0;
  Item it;
  while (Read_item(p, n, pos, it)) {
    const int width = Number_tag(it.tag) ? Number_width(it) : it.length;
    // An item that runs past the list ends the walk. What was stored from the items before it
    // stays stored.
    if (width > it.available) return;
    switch (it.tag) {
      case Cour_tag_cell:
        if (it.length >= 2) cell = static_cast<uint16_t>(Little(it.value, 2));
        break;
      case Cour_tag_bits:
        if (cell != 0 && cx.kontr >= 0) COUR_store_event_bits(cx.kontr, cell, Little(it.value, it.length), cx);
        break;
      case Cour_tag_u16: case Cour_tag_s16: case Cour_tag_short_decimal: case Cour_tag_long_decimal:
      case Cour_tag_ieee: case Cour_tag_placeholder:
        if (cell != 0) Analog_item(it, cx.kontr, cell, cx);
        break;
      case Cour_tag_time: Time_item(it, *cx.slot); break;
      case Cour_tag_status: Status_item(it, cx); break;
      default: break;
    }
    pos += width;
  }
}
}  // namespace

// The request builder, the reply check and the unpacking all pass their octet count through here,
// so they agree on where the address ends. Zero and negative counts become 1.
int Cour_link_octets(int n) { return n < 1 ? 1 : n > ft12::Max_link_octets ? ft12::Max_link_octets : n; }

// The bit is turned before it is used. With fcb at 0, function 3 gives 0x73 and then 0x53 on the
// next call. Building a request again therefore changes its count bit; to send the same one again,
// keep the built frame. For uncounted functions the same 0x20 position is set for a broadcast.
uint8_t Cour_control_byte(uint8_t function, bool broadcast, uint8_t& fcb) {
  if (Counted(function)) {
    fcb ^= 1;
    return static_cast<uint8_t>(Primary | Count_valid | function | (fcb ? Count_bit : 0));
  }
  return static_cast<uint8_t>(Primary | function | (broadcast ? Count_bit : 0));
}

int Cour_build_request(Cour_frame& f, uint8_t control, uint32_t address, int octets, const uint8_t* items,
                       int item_count) {
  octets = Cour_link_octets(octets);
  // Bytes 0 to 3 are left for the frame head, and control stands at 4. With one address octet the
  // address is at 5, the zero byte at 6 and the items start at 7. The user octets run from control
  // on, hence end - 4 in the limit check; a request over the limit leaves length 0.
  const int first_item = 4 + 1 + octets + 1;
  const int end = first_item + item_count;
  if (item_count < 0 || end - 4 > ft12::Max_user_octets) return f.length = 0;
  uint8_t* b = f.bytes;
  b[4] = control;
  for (int i = 0; i < octets; ++i) b[5 + i] = static_cast<uint8_t>(address >> (8 * i));
  b[5 + octets] = 0x00;
  if (item_count > 0) std::memcpy(b + first_item, items, static_cast<size_t>(item_count));
  return f.length = ft12::Close_variable_frame(b, end);
}

int COUR_build_link_reset(Cour_frame& f, uint32_t address, int octets) {
  uint8_t fcb = 0;
  return Cour_build_request(f, Cour_control_byte(Cour_fc_reset_link, false, fcb), address, octets, nullptr, 0);
}

int COUR_build_command(Cour_frame& f, uint8_t command, uint32_t address, int octets, uint8_t& fcb) {
  const uint8_t items[] = {Item_bytes, command};
  return Cour_build_request(f, Cour_control_byte(Cour_fc_request, false, fcb), address, octets, items, 2);
}

int COUR_build_value_request(Cour_frame& f, const uint16_t* cells, int count, uint32_t address, int octets,
                             uint8_t& fcb) {
  // A count out of range gives a request without cells, not a shortened list. The item array below
  // has room for Cour_cells_max cells of four bytes.
  if (count < 0 || count > Cour_cells_max) count = 0;
  uint8_t items[4 * Cour_cells_max];
  for (int i = 0; i < count; ++i) {
    // Cell 0x0123 becomes 07 14 23 01, low byte first.
    items[4 * i] = Item_word;
    items[4 * i + 1] = Item_cell_request;
    items[4 * i + 2] = static_cast<uint8_t>(cells[i]);
    items[4 * i + 3] = static_cast<uint8_t>(cells[i] >> 8);
  }
  return Cour_build_request(f, Cour_control_byte(Cour_fc_request, false, fcb), address, octets, items, 4 * count);
}

int COUR_build_control(Cour_frame& f, int32_t point, int16_t position, uint32_t address, int octets, uint8_t& fcb) {
  // A refused command returns before the control byte is made, so fcb keeps its state.
  if (point < 1 || point > 32 || (position != 0 && position != 1)) return f.length = 0;
  // Each point takes eight codes: point 3 gives 17 for position 0 and 18 for position 1. Point 32
  // at position 1 gives 250, which still fits the byte.
  const uint8_t v = static_cast<uint8_t>((point - 1) * 8 + (position == 0 ? 1 : 2));
  uint8_t items[7];
  std::memcpy(items, Item_control_target, 4);
  items[4] = Item_control_value;
  items[5] = v;
  items[6] = 0x00;
  return Cour_build_request(f, Cour_control_byte(Cour_fc_request, false, fcb), address, octets, items, 7);
}

int COUR_build_time_set(Cour_frame& f, const Time_record& t, int octets) {
  // Seconds and milliseconds go out as one number. 59 s and 999 ms make 59999, which fits 16 bits.
  const uint16_t ms = static_cast<uint16_t>(t.wSecond * 1000 + t.wMilliseconds);
  const uint8_t items[] = {Item_bytes,
                           Item_time_command,
                           Item_time_head[0],
                           Item_time_head[1],
                           static_cast<uint8_t>(ms),
                           static_cast<uint8_t>(ms >> 8),
                           static_cast<uint8_t>(t.wMinute),
                           static_cast<uint8_t>(t.wHour),
                           static_cast<uint8_t>(t.wDay),
                           static_cast<uint8_t>(t.wMonth),
                           static_cast<uint8_t>(t.wYear % 100)};
  uint8_t fcb = 0;
  return Cour_build_request(f, Cour_control_byte(Cour_fc_broadcast, true, fcb), 0xFFFFFFFFu, octets, items,
                            static_cast<int>(sizeof items));
}

bool COUR_check_reply(const uint8_t* frame, int n, int octets, uint32_t address, const uint8_t*& user,
                      int& user_length) {
  user = nullptr;
  user_length = 0;
  octets = Cour_link_octets(octets);
  const ft12::Scanned s = ft12::Scan(frame, n, octets);
  // The frame must fill the n bytes exactly; trailing bytes make the check fail.
  if (s.result != ft12::Scan_result::Frame || s.length != n) return false;
  // A shift by 32 bits is undefined, so four octets get their own mask. Two octets compare with
  // the low 16 bits of the address.
  const uint32_t mask = octets >= 4 ? 0xFFFFFFFFu : ((1u << (8 * octets)) - 1);
  if (frame[0] == ft12::Fixed_start) return Little(frame + 2, octets) == (address & mask);
  if (frame[0] != ft12::Variable_start) return false;
  const int l = frame[1];
  // Control, the address and the byte behind it at least.
  if (l < 1 + octets + 1) return false;
  if (Little(frame + 5, octets) != (address & mask)) return false;
  if ((frame[4] & 0x0F) == Function_user_data) {
    // The user data starts at the address, and l also counts the control byte, hence l - 1. With
    // one address octet and l = 10 that is 9 bytes, of which COUR_unpack_reply skips 2. The
    // pointer goes into the caller's frame and lasts as long as that buffer. A true result with
    // user still null is a valid reply with nothing to unpack.
    user = frame + 5;
    user_length = l - 1;
  }
  return true;
}

// The top bit of the mantissa is a sign, not two's complement, and exponent 126 stands for a
// factor of 1. Mantissa 0x04D2 with exponent 124 is 1234 / 100 = 12.34; 0x84D2 is -12.34.
double Cour_decimal_value(uint32_t mantissa, int bits, uint8_t exponent) {
  const uint32_t sign = 1u << (bits - 1);
  const double magnitude = static_cast<double>(mantissa & (sign - 1));
  const double v = magnitude * std::pow(10.0, static_cast<int>(exponent) - 126);
  return (mantissa & sign) ? -v : v;
}

void COUR_unpack_reply(const uint8_t* user, int n, int octets, Cour_reply_context& cx) {
  const int skip = Cour_link_octets(octets) + 1;
  if (!user || n <= skip) return;
  COUR_decode_items(user + skip, n - skip, cx);
}

void COUR_decode_items(const uint8_t* p, int n, Cour_reply_context& cx) {
  if (!p || !cx.slot) return;
  Cour_slot& s = *cx.slot;
  int pos = 0;
  int k = 0;  // number items so far
  Item it;
  while (Read_item(p, n, pos, it)) {
    if (Number_tag(it.tag)) {
      const int width = Number_width(it);
      if (width > it.available) return;
      // Counted for each number item, placeholders included, so the pairing keeps its place: when
      // the second of three cells answers with a placeholder, the third value still goes to the
      // third cell. Cell_list is read from index 1.
      ++k;
      // Only the cells of the last request pair with number items.
      const uint16_t cell = k <= s.Cell_count ? s.Cell_list[k] : 0;
      if (cell != 0 && cx.kontr >= 0) {
        if (it.tag == Cour_tag_bits)
          COUR_store_bits(cx.kontr, cell, Little(it.value, it.length));
        else
          Analog_item(it, cx.kontr, cell, cx);
      }
      pos += width;
      continue;
    }
    if (it.tag == Cour_tag_list) {
      // A list carries its own two-byte head, the second byte being the inner length. The walk
      // moves on by that length and not by the item's length code.
      if (it.available < 2) return;
      const uint8_t head = it.value[0];
      const int inner = it.value[1];
      if (inner > it.available - 2) return;
      Decode_list(it.value + 2, inner, cx);
      // Set after the inner items are stored. A list cut short has returned above and leaves
      // Event_step as it was.
      if (head < Cour_list_accept_below) s.Event_step = 2;
      pos += 2 + inner;
      continue;
    }
    if (it.length > it.available) return;
    if (it.tag == Cour_tag_time) Time_item(it, s);
    if (it.tag == Cour_tag_status) Status_item(it, cx);
    pos += it.length;
  }
}
