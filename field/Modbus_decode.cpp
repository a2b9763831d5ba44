// The Modbus value decoders: registers and bits of an answer to objects.
#include <cmath>
#include <cstring>

#include "core/Code_tables.h"
#include "core/Common.h"
#include "core/Globals.h"
#include "core/Object_table.h"
#include "field/Modbus_acq.h"

namespace {
const Field_modes Modes;  // Modbus: 9 toward IEC, 8 toward the Ralvo image
// The defaults stand in where an object's LOKS is 0. Norm_default_band and Float_default_band are
// dead bands as they are, while Range_share still has to be multiplied by a range or a value.
constexpr double Norm_default_band = 0.02;
constexpr double Float_default_band = 0.1;
constexpr double Range_share = 0.02;
// An object's LOKS is loaded as the share the table's percent stands for,
// the dead band it means on every channel: it is taken as it is.

bool Unscaled_variant(int16_t v) { return v == 12 || v == 14; }
// In variants 12 and 14 one register can carry two analog objects: AT_VALJ_TUUP 1 takes the low
// byte, 2 the high byte.
bool Byte_object(int16_t v, const Object_record& o) {
  return Unscaled_variant(v) && o.TUUP == Type_AI && (o.AT_VALJ_TUUP == 1 || o.AT_VALJ_TUUP == 2);
}
double Range(const Object_record& o) { return static_cast<double>(o.MAX_MAST_V) - o.MIN_MAST_V; }
double Decimal_divisor(int places) { return std::pow(10.0, places); }

// Register r (from 1) of a read answer; the caller has checked that it lies
// inside the n bytes.
uint16_t Reg(const uint8_t* a, int r) { return static_cast<uint16_t>((a[2 * r + 1] << 8) | a[2 * r + 2]); }
// The registers the answer's byte count and length both cover.
int Register_count(const uint8_t* a, int n) {
  if (!a || n < 3) return 0;
  // The smaller of the two lengths wins, so a byte count larger than what arrived reads nothing
  // past the answer: a[2] = 8 with n = 9 gives min(8, 6) / 2 = 3 registers.
  return std::min<int>(a[2], n - 3) / 2;
}

void Store(Object_record& o, int32_t pos, Field_analog v) {
  v.kind = o.TUUP == Type_II ? 'I' : 'A';
  Store_field_analog(o, pos, v);
}
}  // namespace

// With a negative MIN_MAST_V the word is offset by 2047: -1 gives 0, 0 gives 2047, 1 gives 4094,
// and anything lower returns -1. Without the offset, negative values become 0 instead.
int32_t Modbus_image_word(const Object_record& o, double v) {
  double w = std::round(v * 2047);
  if (o.MIN_MAST_V < 0) {
    w += 2047;
    if (w < 0) return -1;
  } else if (w < 0) {
    w = 0;
  }
  return static_cast<int32_t>(std::min(w, 4095.0));
}

int32_t Modbus_scale_12(const Object_record& o, double v) {
  const double range = Range(o);
  // An empty range would divide by zero below. Otherwise, for a range of -50 to 150, the value 50
  // gives 100 * 4095 / 200 = 2047.5, rounded to 2048.
  if (range == 0) return -1;
  const double w = std::round((v - o.MIN_MAST_V) * 4095 / range);
  return static_cast<int32_t>(std::clamp(w, 0.0, 4095.0));
}

Field_analog Modbus_16bit_value(int16_t v, const Object_record& o, uint16_t r, uint16_t next) {
  const bool ii = o.TUUP == Type_II;
  double raw;
  // Variants 3 and 4 read the register unsigned. The two-register counters differ in word order: r
  // = 1, next = 0 is 1 in variant 12 but 65536 in variant 14. What no case names is a signed
  // 16-bit value.
  if (v == 3 || v == 4)
    raw = r;
  else if (v == 12 && ii)
    raw = static_cast<uint32_t>(r) | (static_cast<uint32_t>(next) << 16);
  else if (v == 14 && ii)
    raw = (static_cast<uint32_t>(r) << 16) | next;
  else if (Byte_object(v, o))
    raw = o.AT_VALJ_TUUP == 1 ? (r & 0xFF) : (r >> 8);
  else
    raw = static_cast<int16_t>(r);
  Field_analog a;
  const bool unscaled = (v == 3 && ii) || Unscaled_variant(v);
  if (!unscaled) {
    double n = v == 3 ? raw / 9999 : v == 4 ? raw / 31430 : raw / 32767;
    // The clamp catches raw values beyond the variant's full scale, such as -32768 / 32767 or a
    // variant 3 register above 9999.
    n = std::clamp(n, -1.0, 1.0);
    // Decides which value n = 0 stands for. From zero it is MIN_MAST_V; otherwise it is the middle
    // of the range, so -100 to 100 gives -100 + 200 * 0.5 = 0. Variants 3 and 4 have no negative
    // n, hence they start at MIN_MAST_V even when that is negative.
    const bool from_zero = o.MIN_MAST_V >= 0 || v == 3 || v == 4;
    a.decoded = n;
    a.engineering = o.MIN_MAST_V + Range(o) * (from_zero ? n : (n + 1) / 2);
    a.type_id = 9;
    a.dead_band = o.LOKS != 0 ? o.LOKS : Norm_default_band;
  } else {
    // Decimals places the decimal point: raw 1234 with Decimals 2 becomes 12.34.
    a.decoded = a.engineering = raw / Decimal_divisor(o.Decimals);
    a.type_id = ii ? 15 : 13;
    if (ii)
      a.dead_band = o.LOKS != 0 ? o.LOKS : 1.0;
    else
      a.dead_band = (o.LOKS != 0 ? o.LOKS : Range_share) * Range(o);
  }
  if (o.KONV_TUUP == Mode_MOD_RLV) a.ralvo_word = Modbus_image_word(o, a.decoded);
  return a;
}

Field_analog Modbus_float_value(int16_t v, const Object_record& o, uint16_t r, uint16_t next) {
  double value;
  if (v == 5) {
    // The high byte is a signed power of ten, the other 24 bits the mantissa: r = 0xFE00 and next
    // = 1234 give 1234 * 10^-2 = 12.34.
    const int exponent = static_cast<int8_t>(r >> 8);
    int32_t mantissa = static_cast<int32_t>(((r & 0xFFu) << 16) | next);
    // Extends the sign of the 24-bit mantissa, so 0xFFFFFF becomes -1.
    if (mantissa & 0x800000) mantissa -= 0x1000000;
    value = mantissa * std::pow(10.0, exponent);
    if (!std::isfinite(value)) value = 0;
    // MAX_MAST_V serves as a multiplier in this variant; 0 means no scaling.
    if (o.MAX_MAST_V != 0) value *= o.MAX_MAST_V;
  } else {
    // High word first: 0x3F80 followed by 0 is 1.0. NaN and infinity are stored as 0.
    const uint32_t bits = (static_cast<uint32_t>(r) << 16) | next;
    float f;
    std::memcpy(&f, &bits, sizeof f);
    value = std::isfinite(f) ? f : 0;
  }
  Field_analog a;
  a.decoded = a.engineering = value;
  a.type_id = 13;
  a.dead_band = o.LOKS != 0 ? o.LOKS : Float_default_band;
  if (o.KONV_TUUP == Mode_MOD_RLV) a.ralvo_word = Modbus_scale_12(o, value);
  return a;
}

Field_analog Modbus_group_value(const Object_record& o, uint16_t r1, uint16_t r2, uint16_t r3) {
  const uint8_t control = static_cast<uint8_t>(r3 >> 8);
  double value;
  // Bit 0 of the control byte selects a 32-bit value with the bytes of each register swapped, and
  // bits 5 to 7 give its decimals. With r1 = 0, r2 = 0xD204 and control 0x41, the swap yields
  // 0x04D2 = 1234 and the result is 12.34. Without bit 0, r1 alone is the value.
  if (control & 0x01) {
    auto swap = [](uint16_t w) { return static_cast<uint32_t>(((w & 0xFF) << 8) | (w >> 8)); };
    value = static_cast<double>((swap(r1) << 16) | swap(r2)) / Decimal_divisor((control >> 5) & 0x07);
  } else {
    value = r1;
  }
  Field_analog a;
  a.decoded = a.engineering = value;
  a.type_id = 13;
  a.dead_band = (o.LOKS != 0 ? o.LOKS : Range_share) * Range(o);
  // An object with equal range ends gets its band from the value itself, and a value of 0 then
  // falls through to the fixed default.
  if (a.dead_band == 0) a.dead_band = Range_share * std::fabs(value);
  if (a.dead_band == 0) a.dead_band = Float_default_band;
  if (o.KONV_TUUP == Mode_MOD_RLV) a.ralvo_word = Modbus_scale_12(o, value);
  return a;
}

namespace {
// A TIME object: the 32-bit count of two registers becomes the newest value
// with the own clock's time; no change record.
void Store_time(Object_record& o, uint16_t low, uint16_t high) {
  // Ring slots run from 1 to Ring_slots, and the last one wraps to 1.
  const uint8_t slot = static_cast<uint8_t>(o.Newest_slot % Ring_slots + 1);
  Ring_slot s;
  s.value = static_cast<double>((static_cast<uint32_t>(high) << 16) | low);
  s.time = Slot_time_from_clock(Current_time_record.Get());
  s.time.Source = 2;
  s.quality = 0;
  s.type_id = o.Cur_type_id;
  o.Object_value_ring.Set(slot, s);
  o.Newest_slot = slot;
  o.Changed = 1;
}
}  // namespace

void Decode_block_answer(const Modbus_decode& d, const uint8_t* a, int n) {
  const int regs = Register_count(a, n);
  int32_t from = 0;
  const int step = d.step == 2 ? 2 : 1;
  for (int r = 1; r <= regs; r += step) {
    const int32_t address = d.request_register + r - 1;
    Object_record* o = nullptr;
    const int32_t pos = Find_field_object_bit(Type_AI, Type_II, d.key, address, from, Modes, o);
    if (!o) continue;
    from = pos;
    const uint16_t next = r < regs ? Reg(a, r + 1) : 0;
    // An object of two registers needs the second one in this answer.
    const bool pair = o->TUUP == Type_TIME || d.variant == 5 ||
                      (o->TUUP == Type_II && (d.variant == 10 || d.variant == 11 || Unscaled_variant(d.variant)));
    // For the last register next is only a filler 0, so decoding here would store half a value.
    if (pair && r >= regs) continue;
    if (o->TUUP == Type_TIME) {
      Store_time(*o, Reg(a, r), next);
      // Together with the loop's own step of 1 this passes over the second register, which would
      // otherwise be looked up as an address of its own.
      r += 1;
    } else if (o->TUUP == Type_AI) {
      if (d.variant == 5) {
        Store(*o, pos, Modbus_float_value(d.variant, *o, Reg(a, r), next));
      } else {
        Store(*o, pos, Modbus_16bit_value(d.variant, *o, Reg(a, r), next));
        // The lookup by address returned one of the two byte objects; the other is found by its
        // AT_VALJ_TUUP and stored from the same register.
        if (Byte_object(d.variant, *o)) {
          Object_record* other = nullptr;
          const int32_t p2 =
              Find_field_object_sub(Type_AI, d.key, address, o->AT_VALJ_TUUP == 1 ? 2 : 1, 0, Modes, other);
          if (other) Store(*other, p2, Modbus_16bit_value(d.variant, *other, Reg(a, r), next));
        }
      }
    } else if (d.variant == 10 || d.variant == 11) {
      Store(*o, pos, Modbus_float_value(d.variant, *o, Reg(a, r), next));
      r += 1;
    } else if (Unscaled_variant(d.variant)) {
      Store(*o, pos, Modbus_16bit_value(d.variant, *o, Reg(a, r), next));
      r += 1;
    } else {
      Store(*o, pos, Modbus_16bit_value(d.variant, *o, Reg(a, r), next));
    }
  }
}

void Decode_generic_answer(const Modbus_decode& d, const uint8_t* a, int n) {
  const int regs = Register_count(a, n);
  // Only complete groups are decoded: 25 registers give two. With request_register 0 their objects
  // are at 30001 and 30011.
  for (int e = 1; 10 * e <= regs; ++e) {
    const int32_t address = d.request_register + 30001 + 10 * (e - 1);
    Object_record* o = nullptr;
    const int32_t pos = Find_field_object_bit(Type_AI, Type_II, d.key, address, 0, Modes, o);
    if (!o) continue;
    const int r1 = 10 * (e - 1) + 1;
    if (o->TUUP == Type_TIME)
      Store(*o, pos, Modbus_16bit_value(d.variant, *o, Reg(a, r1), Reg(a, r1 + 1)));
    else
      Store(*o, pos, Modbus_group_value(*o, Reg(a, r1), Reg(a, r1 + 1), Reg(a, r1 + 2)));
  }
}

void Decode_bit_answer(const Modbus_decode& d, const uint8_t* a, int n) {
  if (!a || n < 3) return;
  const int bytes = std::min<int>(a[2], n - 3);
  const bool registers = d.variant == 3 || Unscaled_variant(d.variant);
  if (registers) {
    for (int r = 1; r <= bytes / 2; ++r) {
      const int32_t address = d.request_register + r - 1;
      Object_record* o = nullptr;
      // Skips the 16 bit lookups for a register that has no binary object.
      if (!Find_field_object(Type_BI, d.key, address, 0, Modes, o)) continue;
      const uint16_t value = Reg(a, r);
      for (int i = 0; i < 16; ++i) {
        const int32_t pos = Find_field_object_sub(Type_BI, d.key, address, i, 0, Modes, o);
        if (o) Store_field_digital(*o, pos, (value >> i) & 1);
      }
    }
    return;
  }
  // Here each bit has its own address, lowest bit first: from request_register 101, bit 3 of the
  // second byte is 101 + 8 + 3 = 112.
  int32_t address = d.request_register;
  for (int j = 1; j <= bytes; ++j, address += 8) {
    const uint8_t byte = a[j + 2];
    for (int i = 0; i < 8; ++i) {
      Object_record* o = nullptr;
      const int32_t pos = Find_field_object(Type_BI, d.key, address + i, 0, Modes, o);
      if (o) Store_field_digital(*o, pos, (byte >> i) & 1);
    }
  }
}
