// Storing field values and their change reports.
#include "field/Field_store.h"

#include <cmath>

#include "core/Code_tables.h"
#include "core/Common.h"
#include "core/Hand_over.h"
#include "core/Link_services.h"
#include "core/Object_table.h"
#include "core/Object_updates.h"
#include "core/Ralvo_images.h"
#include "core/Settings_file.h"

namespace {
constexpr uint8_t Type_time = 100;
constexpr uint8_t Type_single_point = 1;
constexpr uint8_t Cause_spontaneous = 3;
// A bit of the ring slot's Quality, while the Flags_ bits below go into Quality_word and the
// change records; the two sets must not be mixed.
constexpr int16_t Quality_not_topical = 0x40;
constexpr int16_t Flags_spontaneous = 0x01;
constexpr int16_t Flags_invalid = 0x02;
constexpr int16_t Flags_zero_limit = 0x10;

// Classes other than 30 and 80 match one type exactly: class 31 finds type 31 alone.
bool In_type_class(uint8_t type, int type_class) {
  if (type_class == 30) return type >= 30 && type <= 39;
  if (type_class == 80) return type == 80 || type == 81;
  return type == type_class;
}

// The objects from start + 1 on that the controller and modes own, until
// `stop` says no further object can match or `take` accepts one.
template <class Take, class Stop>
int32_t Search(int16_t key, int32_t start, const Field_modes& modes, Object_record*& found, Take take, Stop stop) {
  found = nullptr;
  // Positions begin at 1, and a negative start counts as 0. Passing the last hit back continues
  // the search: start 7 looks from 8 on.
  for (int32_t p = start < 0 ? 1 : start + 1; p <= Object_count; ++p) {
    Object_record* o = Object_at(p);
    // Foreign objects are skipped before `stop` is asked, so an early end depends only on the
    // order of this controller's own objects in these modes.
    if (!o || o->AT_KONTR != key || !modes.Has(o->KONV_TUUP)) continue;
    if (take(*o)) {
      found = o;
      return p;
    }
    if (stop(*o)) return 0;
  }
  return 0;
}
}  // namespace

int32_t Find_field_object(int type_class, int16_t key, int32_t address, int32_t start, const Field_modes& modes,
                          Object_record*& found) {
  // Without an early end the objects may stand in any address order, but a miss walks the whole
  // table.
  return Search(
      key, start, modes, found,
      [&](const Object_record& o) {
        return In_type_class(o.TUUP, type_class) && (address == Any_address || o.AT_OBJ == address);
      },
      [](const Object_record&) { return false; });
}

int32_t Find_field_object_sub(int type_class, int16_t key, int32_t address, int32_t sub, int32_t start,
                              const Field_modes& modes, Object_record*& found) {
  // The early end needs ascending AT_OBJ among the controller's objects: with 3, 9, 5 in the table
  // a search for 5 ends at 9 and returns 0.
  return Search(
      key, start, modes, found,
      [&](const Object_record& o) {
        const int32_t own_sub = o.TUUP == Type_BO_TIQO ? o.k103_INF_NR : o.AT_VALJ_TUUP;
        return In_type_class(o.TUUP, type_class) && o.AT_OBJ == address && own_sub == sub;
      },
      [&](const Object_record& o) { return o.AT_OBJ > address; });
}

int32_t Find_field_object_bit(uint8_t type_a, uint8_t type_b, int16_t key, int32_t address, int32_t start,
                              const Field_modes& modes, Object_record*& found) {
  return Search(
      key, start, modes, found,
      [&](const Object_record& o) {
        // The tests against 0 keep an unused type argument from matching an object whose TUUP is
        // 0.
        const bool type = o.TUUP == Type_time || (type_a != 0 && o.TUUP == type_a) || (type_b != 0 && o.TUUP == type_b);
        return type && o.AT_OBJ == address;
      },
      [&](const Object_record& o) { return o.AT_OBJ > address; });
}

void Write_ralvo_analog(int station, int point, uint16_t word) {
  if (station < 1 || station > RLV_station_count || point < 1 || point > RLV_analog_points) return;
  // Stations index the image directly, points are shifted by one: point 64 lands in element 63.
  RLV_analog_image[station][point - 1] = word;
}

void Write_ralvo_status(int station, int point, int value) {
  if (station < 1 || station > RLV_station_count || point < 1 || point > RLV_status_byte_count * 8) return;
  // A cleared bit is the ON state.
  if (value == 2)
    Clear_status_bit(station, point, 0);
  else if (value == 1)
    Set_status_bit_no_event(station, point);
}

void Mimic_refresh(Object_record& o, uint8_t value, bool changed) {
  if (!Boards_enabled) return;
  // A change to 2 gives 0x32, a first value 2 gives 0x12. The state is written before the flag is
  // raised, so a thread that sees the flag finds it.
  o.Board_state = static_cast<uint8_t>(value | (changed ? 0x30 : 0x10));
  Mimic_refresh_flag = 1;
}

uint8_t Store_field_analog(Object_record& o, int32_t position, const Field_analog& v) {
  Acquired_value a;
  a.decoded = v.decoded;
  a.engineering = v.engineering;
  a.type_id = v.type_id;
  a.kind = v.kind;
  a.board_from_flags = false;
  uint8_t slot = 0;
  // A first value has nothing to be compared with and skips the dead band. Later ones are measured
  // against the last stored value, not the last one read, so slow drift adds up: with 100 stored
  // and a band of 5, 103 and 104 store nothing, 106 does.
  if (!o.Running) {
    a.first_value = true;
    slot = Store_acquired_value(o, position, a);
  } else if (Dead_band_passed(std::fabs(v.decoded - o.Object_value_ring.Get(o.Newest_slot).value), v.dead_band,
                              v.strict_dead_band)) {
    a.cause = Cause_spontaneous;
    slot = Store_acquired_value(o, position, a);
  }
  // Outside the dead band test, so the image follows each reading. 0 is a valid word, hence -1 for
  // none.
  if (Mode_toward_Ralvo(o.KONV_TUUP) && v.ralvo_word >= 0)
    Write_ralvo_analog(o.YT_KONTR_1, o.YT_OBJ, static_cast<uint16_t>(v.ralvo_word));
  o.Changed = 1;
  return slot;
}

uint8_t Store_field_digital(Object_record& o, int32_t position, int bit) {
  // Both sides become bool first, so any non-zero bit counts as set: bit 1 gives 2, with
  // INVERSIOON 1; bit 0 with INVERSIOON gives 2.
  const uint8_t value = static_cast<uint8_t>(1 + ((bit != 0) != (o.INVERSIOON != 0) ? 1 : 0));
  Acquired_value a;
  a.decoded = a.engineering = value;
  a.type_id = Type_single_point;
  a.kind = 'D';
  a.own_flags = true;
  a.board_from_flags = false;
  uint8_t slot = 0;
  if (!o.Running) {
    Mimic_refresh(o, value, false);
    a.first_value = true;
    slot = Store_acquired_value(o, position, a);
  } else if (o.Object_value_ring.Get(o.Newest_slot).value != value) {
    Mimic_refresh(o, value, true);
    a.cause = Cause_spontaneous;
    a.flags = Flags_spontaneous;
    slot = Store_acquired_value(o, position, a);
    if (Mode_toward_Ralvo(o.KONV_TUUP)) Write_ralvo_status(o.YT_KONTR_1, o.YT_OBJ, value);
  }
  o.Changed = 1;
  return slot;
}

void Mark_object_validity(Object_record& o, bool valid) {
  const bool analog = o.TUUP == Type_AI || o.TUUP == Type_II;
  const bool digital = o.TUUP == Type_BI || o.TUUP == Type_BI_F;
  if (!analog && !digital) return;
  int16_t flags = o.Quality_word;
  const uint8_t newest = o.Newest_slot;
  // A newest slot out of range reads slot 0 instead; the same test below keeps slot 0 from being
  // written.
  const int16_t slot_quality = o.Object_value_ring.Quality[newest >= 1 && newest <= Ring_slots ? newest : 0];
  if (valid) {
    flags = static_cast<int16_t>(flags & ~(Flags_spontaneous | Flags_invalid));
    if (newest >= 1 && newest <= Ring_slots)
      o.Object_value_ring.Quality[newest] = static_cast<int16_t>(slot_quality & ~Quality_not_topical);
  } else {
    // For both kinds the spontaneous bit ends off and the invalid bit on: 0x01 becomes 0x02, and a
    // later valid mark makes it 0x00.
    flags = static_cast<int16_t>((flags & ~(digital ? (Flags_spontaneous | Flags_invalid) : Flags_spontaneous)) |
                                 Flags_invalid);
    if (newest >= 1 && newest <= Ring_slots)
      o.Object_value_ring.Quality[newest] = static_cast<int16_t>(slot_quality | Quality_not_topical);
  }
  float value = static_cast<float>(digital ? o.Object_value_ring.Get(newest).value
                                           : o.Object_value_ring.Engineering_of(newest));
  // Only the value sent is zeroed, the ring keeps its own. With a limit of 0.5, 0.4 goes out as 0
  // with the zero-limit bit, 0.5 unchanged.
  if (analog && std::fabs(value) < o.NULLI_PIIR) {
    value = 0;
    flags = static_cast<int16_t>(flags | Flags_zero_limit);
  }
  Send_change_to_servers(analog ? 'A' : 'D', flags, o, value, 1);
  // Mark_object_at_exits reads the invalid bit kept here to learn whether the object stands
  // marked.
  o.Quality_word = flags;
  o.Changed = 1;
}

void Mark_object_at_exits(Object_record& o, int32_t position, bool valid) {
  // Repeats the type test of Mark_object_validity because the path through Mark_object_topicality
  // does not pass it.
  if (o.TUUP != Type_AI && o.TUUP != Type_II && o.TUUP != Type_BI && o.TUUP != Type_BI_F) return;
  const bool stands_marked = (o.Quality_word & Flags_invalid) != 0;
  if (o.Running && !Conf.without_not_topicals && (!valid || stands_marked))
    Mark_object_topicality(o, position, valid ? 'O' : 'E');
  else
    Mark_object_validity(o, valid);
}
