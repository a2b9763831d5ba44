// Courier-type value storage: analog and plain-reply digital values replace
// the newest value, event-list changes move the ring with the device's time,
// and status objects follow their event bits.
#include <cmath>
#include <limits>

#include "core/Code_tables.h"
#include "core/Common.h"
#include "core/Event_ring.h"
#include "core/Link_services.h"
#include "core/Object_table.h"
#include "core/Ralvo_images.h"
#include "field/COUR_acq.h"

namespace {
constexpr uint8_t Type_float = 13;
constexpr uint8_t Type_point = 1;
constexpr uint8_t Type_point_with_time = 2;
constexpr uint8_t Cause_spontaneous = 3;
constexpr int16_t Flags_zero_limit = 0x10;
constexpr int Ralvo_full_scale = 4095;

uint8_t Newest(Object_record& o) {
  // Ring slots run from 1 to Ring_slots. Any other number is put back to 1 in the object itself,
  // so later readers find a usable slot.
  const uint8_t s = o.Newest_slot;
  if (s >= 1 && s <= Ring_slots) return s;
  o.Newest_slot = 1;
  return 1;
}

bool Digital(const Object_record& o) {
  return o.TUUP == Type_BI || o.TUUP == Type_BI_F || o.TUUP == Type_BI_NGI;
}

// Every object of the controller's cell in the modes served that `take`
// wants, in table order, through the address index (a walk of the table
// while it has none); f returns false to stop.
template <class Take, class F>
void For_cell_objects(int16_t kontr, uint16_t cell, Take take, F f) {
  // A negative answer means there is no index and the table is walked; 0 means that the index
  // knows no such object. In both walks f runs only for objects that passed the mode and take.
  int32_t p = Next_object_at_address(kontr, cell, 0);
  if (p < 0) {
    for (int32_t q = 1; q <= Object_count; ++q) {
      Object_record& o = Object_table[q];
      if (o.AT_KONTR == kontr && o.AT_OBJ == cell && Cour_modes.Has(o.KONV_TUUP) && take(o) && !f(o, q)) return;
    }
    return;
  }
  for (; p > 0; p = Next_object_at_address(kontr, cell, p)) {
    Object_record* o = Object_at(p);
    if (o && Cour_modes.Has(o->KONV_TUUP) && take(*o) && !f(*o, p)) return;
  }
}

template <class F>
void For_digital_objects(int16_t kontr, uint16_t cell, F f) {
  For_cell_objects(kontr, cell, Digital, [&](Object_record& o, int32_t p) {
    f(o, p);
    return true;
  });
}

// Overwrites the slot in place: no new ring entry is taken, and the slot's time is left as it was.
void Put_slot(Object_record& o, uint8_t s, double value, uint8_t type) {
  o.Object_value_ring.Set_value(s, value);
  o.Object_value_ring.Quality[s] = 0;
  o.Object_value_ring.Type_id[s] = type;
  o.Object_value_ring.Cause[s] = Cause_spontaneous;
  o.Cur_type_id = type;
}

uint8_t Bcd(int v) { return Bin_to_BCD(static_cast<uint8_t>(v)); }
}  // namespace

int32_t Cour_analog_object(int16_t kontr, uint16_t cell, Object_record*& found) {
  found = nullptr;
  int32_t at = 0;
  if (kontr < 0 || cell == 0) return 0;
  // Returning false stops the walk, so the first analog object in table order gets the cell's
  // value. Without one, found stays null and the position 0.
  For_cell_objects(kontr, cell, [](const Object_record& o) { return o.TUUP == Type_AI; },
                   [&](Object_record& o, int32_t p) {
                     found = &o;
                     at = p;
                     return false;
                   });
  return at;
}

void COUR_store_analog(Object_record& o, int32_t position, double x, Cour_reply_context& cx) {
  const uint8_t s = Newest(o);
  // Read before Put_slot, which overwrites this same slot. The dead band falls back on it while
  // nothing has been reported.
  const double old = o.Object_value_ring.Value[s];
  const double scale = std::pow(10.0, -static_cast<int>(o.Decimal_shift));
  const double v = x * scale;
  Put_slot(o, s, v, Type_float);
  const double range = static_cast<double>(o.MAX_MAST_V) - o.MIN_MAST_V;
  if (o.KONV_TUUP == Mode_COR_RLV && range != 0) {
    // The limits are in the units of the unscaled x, so x is used here and not v. With limits 0
    // and 200, x = 50 gives 1023.75, rounded to 1024.
    const double w = std::round((x - o.MIN_MAST_V) * Ralvo_full_scale / range);
    Write_ralvo_analog(o.YT_KONTR_1, o.YT_OBJ,
                       static_cast<uint16_t>(w > Ralvo_full_scale ? Ralvo_full_scale : w < 0 ? 0 : w));
  }
  double* reported = nullptr;
  if (cx.reported && position > 0) {
    // NaN marks a position with nothing reported yet. The pointer below is taken after the resize,
    // since growing the vector may move its elements.
    if (cx.reported->size() <= static_cast<size_t>(position))
      cx.reported->resize(static_cast<size_t>(position) + 1, std::numeric_limits<double>::quiet_NaN());
    reported = &(*cx.reported)[static_cast<size_t>(position)];
  }
  auto send = [&](uint8_t cause) {
    int16_t q = Limit_flags(o, cause, static_cast<float>(v));
    float sent = static_cast<float>(v);
    if (std::fabs(v) < o.NULLI_PIIR) {
      sent = 0;
      q = static_cast<int16_t>(q | Flags_zero_limit);
    }
    Send_change_to_servers('A', q, o, sent, 0);
    o.Changed = 1;
    if (reported) *reported = v;
    return q;
  };
  if (o.Running) {
    // LOKS is a fraction of the range, with 2 % in place of 0. A range of 200 gives a band of 4 in
    // units of x; at Decimal_shift 2 it is compared as 0.04 with the scaled values.
    const double band = (o.LOKS != 0 ? o.LOKS : 0.02) * range;
    // From the value last reported, so that a slow drift is reported once it
    // has gone past the band.
    const double from = reported && !std::isnan(*reported) ? *reported : old;
    if (Dead_band_passed(std::fabs(v - from), scale * band)) send(Cause_spontaneous);
  } else {
    // A first value goes out without a dead band test, with cause 0, and its flags become the
    // quality word.
    Set_object_Running_flag(o, 1);
    o.Quality_word = send(0);
  }
  Mark_for_upper_channels(o);
}

void COUR_store_bits(int16_t kontr, uint16_t cell, uint32_t bits) {
  For_digital_objects(kontr, cell, [&](Object_record& o, int32_t) {
    const int32_t b = o.AT_VALJ_TUUP;
    if (b < 1 || b > 32) return;  // status objects follow event lists only
    // AT_VALJ_TUUP is the bit number counted from 1: for number 3, bits 0b100 gives 1, or 0 when
    // inverted.
    uint8_t h = (bits >> (b - 1)) & 1;
    if (o.INVERSIOON) h ^= 1;
    const uint8_t s = Newest(o);
    const bool running = o.Running;
    // The ring holds 1 for off and 2 for on, hence the - 1. This must be read before Put_slot
    // replaces the value. An object not yet running compares with its own reading, so its first
    // value is not counted as a change.
    const int a = running ? static_cast<int>(o.Object_value_ring.Value[s]) - 1 : h;
    if (!running) o.Cour_event_state = h;
    Put_slot(o, s, h + 1, Type_point);
    if (!running) {
      Set_object_Running_flag(o, 1);
      Send_change_to_servers('D', 0, o, static_cast<float>(h + 1), 0);
      o.Quality_word = 0;
      o.Changed = 1;
    }
    if (o.KONV_TUUP == Mode_COR_RLV) Write_ralvo_status(o.YT_KONTR_1, o.YT_OBJ, h + 1);
    if (a != h) {
      o.MUUTUSI = o.MUUTUSI + 1;
      o.Changed = 1;
      Send_change_to_servers('D', 1, o, static_cast<float>(h + 1), 0);
      o.Quality_word = 1;
      Mark_for_upper_channels(o);
    }
  });
}

// The slot is filled before Newest_slot points to it, so a reader going by Newest_slot does not
// meet a half-written entry.
uint8_t COUR_advance_ring(Object_record& o, int32_t position, const Ring_slot& slot) {
  uint8_t all = 0;
  const uint8_t s = Take_next_ring_slot(o, all);
  o.Object_value_ring.Set(s, slot);
  o.Cur_type_id = slot.type_id;
  o.Newest_slot = s;
  // Marked before the entry is queued, so that no reader passes it over.
  Mark_for_upper_channels(o);
  // When all is set and the newest queue entry already belongs to this object, no second entry is
  // queued.
  if (o.KONV_TUUP == Mode_COR_IEC && !(all && Newest_event_entry() == position)) Store_event(position, all);
  return s;
}

void COUR_ralvo_object_event(const Object_record& o, char kind, int value, const Slot_time& t) {
  const int station = o.YT_KONTR_1;
  if (station < 1 || station > RLV_station_count) return;
  // Only the low byte of the code is sent, so the sums may pass 255: object 5 of kind 'S' with
  // value 2 gives 260, sent as 4.
  int code;
  if (kind == 'S')
    code = o.YT_OBJ + (value == 2 ? 255 : 31);
  else
    code = o.YT_OBJ + (value == 2 ? 65 : 83);
  const int ms_of_second = t.Milliseconds % 1000;
  // 30527 ms is split into 30 s, 52 hundredths and 7 ms, each as BCD.
  const uint8_t time[8] = {Bcd(t.Year),          Bcd(t.Month),           Bcd(t.Day),
                           Bcd(t.Hour),          Bcd(t.Minute & 0x3F),   Bcd(t.Milliseconds / 1000),
                           Bcd(ms_of_second / 10), Bcd(ms_of_second % 10)};
  Put_RLV_event_journalled(station, static_cast<uint8_t>(code & 0xFF), time);
}

void COUR_store_event_bits(int16_t kontr, uint16_t cell, uint32_t bits, const Cour_reply_context& cx) {
  const Slot_time device = cx.slot ? cx.slot->Last_device_time : Slot_time{};
  For_digital_objects(kontr, cell, [&](Object_record& o, int32_t position) {
    const int32_t code = o.AT_VALJ_TUUP;
    // A marked object reports one state only: mark c stands for 1 and mark t alone for 0. The low
    // six bits of the code are its bit number.
    if (code & (Cour_status_mark_c | Cour_status_mark_t)) {
      const int b = code & 0x3F;
      if (b < 1 || b > 32) return;
      uint8_t state = (code & Cour_status_mark_c) ? 1 : 0;
      if (o.INVERSIOON) state ^= 1;
      // A clear bit stores no event but arms the object by setting the opposite state. The next
      // set bit is then an event, while a bit that stays set is not. For an armed object, set,
      // set, clear, set gives two events.
      if (!((bits >> (b - 1)) & 1)) {
        o.Cour_bit_state = state ^ 1;
        return;
      }
      if (o.Cour_bit_state == state) return;
      o.Cour_bit_state = state;
      Ring_slot r;
      r.value = state + 1;
      r.type_id = Type_point_with_time;
      r.cause = Cause_spontaneous;
      r.time = device;
      COUR_advance_ring(o, position, r);
      o.Changed = 1;
      o.MUUTUSI = o.MUUTUSI + 1;
      if (o.KONV_TUUP == Mode_COR_RLV) COUR_ralvo_object_event(o, 'C', state + 1, device);
      return;
    }
    if (code < 1 || code > 32 || cx.prot_ver != Cour_event_variant) return;
    uint8_t h = (bits >> (code - 1)) & 1;
    if (o.INVERSIOON) h ^= 1;
    const bool running = o.Running;
    // Two comparisons are made. a is the state in the ring, which plain replies also renew;
    // Cour_event_state is the last one from an event list. If a plain reply has already shown the
    // change, a equals h but the event state does not: the timed entry is added to the ring, and
    // the servers are not told twice.
    const int a = running ? static_cast<int>(o.Object_value_ring.Value[Newest(o)]) - 1 : h;
    if (!running) o.Cour_event_state = h;
    const uint8_t e = o.Cour_event_state;
    if (e == h) {
      Put_slot(o, Newest(o), h + 1, Type_point);
    } else {
      Ring_slot r;
      r.value = h + 1;
      r.type_id = Type_point_with_time;
      r.cause = Cause_spontaneous;
      r.time = device;
      o.Cour_event_state = h;
      COUR_advance_ring(o, position, r);
      if (o.KONV_TUUP == Mode_COR_RLV) COUR_ralvo_object_event(o, 'S', h + 1, device);
    }
    if (!running) {
      Set_object_Running_flag(o, 1);
      Send_change_to_servers('D', 0, o, static_cast<float>(h + 1), 0);
      o.Quality_word = 0;
      o.Changed = 1;
    }
    if (a != h) {
      // Looked up again, because COUR_advance_ring may have moved the newest slot.
      const uint8_t s = Newest(o);
      o.Object_value_ring.Time[s] = device;
      o.Object_value_ring.Type_id[s] = Type_point_with_time;
      o.Cur_type_id = Type_point_with_time;
      o.MUUTUSI = o.MUUTUSI + 1;
      o.Changed = 1;
      Send_change_to_servers('D', 1, o, static_cast<float>(h + 1), 1);
      o.Quality_word = 1;
      Mark_for_upper_channels(o);
    }
  });
}

void COUR_mark_objects(int16_t kontr, bool valid) {
  for (int32_t p = 1; p <= Object_count; ++p) {
    Object_record& o = Object_table[p];
    if (o.AT_KONTR == kontr && Cour_modes.Has(o.KONV_TUUP)) Mark_object_at_exits(o, p, valid);
  }
}

// The two lists run in parallel, one entry per object. Objects sharing a cell leave it in the list
// several times; COUR_pick_cell drops the repeats.
void Cour_cell_index::Build(int16_t kontr) {
  positions.clear();
  cells.clear();
  for (int32_t p = 1; p <= Object_count; ++p) {
    const Object_record& o = Object_table[p];
    if (o.AT_KONTR != kontr || !Cour_modes.Has(o.KONV_TUUP)) continue;
    if (o.TUUP != Type_AI && o.TUUP != Type_BI && o.TUUP != Type_II) continue;
    positions.push_back(p);
    cells.push_back(static_cast<uint16_t>(o.AT_OBJ & 0xFFFF));
  }
}

// Fills out with distinct cells and leaves resume behind the last one taken. With cells 5, 5, 7, 9
// and a limit of 2, the first call gives 5 and 7 with resume 3; the next gives 9, wraps round to 5
// and leaves resume 1. out needs room for Cour_cells_max cells.
int COUR_pick_cell(const Cour_cell_index& index, int32_t& resume, uint16_t* out) {
  const int32_t n = static_cast<int32_t>(index.cells.size());
  if (resume < 0 || resume > n) resume = 0;
  int count = 0;
  int32_t i = resume;
  bool wrapped = false;
  while (count < Cour_cells_max) {
    if (i >= n) {
      // Reaching the end a second time stops the search when there are fewer distinct cells than
      // places.
      if (wrapped) break;
      wrapped = true;
      i = 0;
      if (n == 0) break;
    }
    const uint16_t cell = index.cells[static_cast<size_t>(i)];
    ++i;
    // A cell 0 names nothing: passed over, so that it hides no later object.
    if (cell == 0) continue;
    bool twice = false;
    for (int j = 0; j < count && !twice; ++j) twice = out[j] == cell;
    if (twice) continue;
    out[count++] = cell;
    resume = i;
  }
  return count;
}
