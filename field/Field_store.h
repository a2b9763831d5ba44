// Storing field values: finding the object a device point maps to, the
// analog and digital stores with their change records, the Ralvo station
// image of the image modes, the mimic refresh and the block marking of
// objects invalid and valid again.
//
// The stores go through the core's Store_acquired_value (slot, time, pending
// flags, quality word, change record, event) with the field options; a
// protocol's decoder computes the value and chooses the dead band.
//
// Threads: an object is written only by the thread of its source channel.
#pragma once
#include <cstdint>

struct Object_record;

// The conversion modes a class serves: odd toward the event ring, even
// toward the Ralvo station image (Modbus 9 and 8, Courier-type 5 and 4,
// DNP3 7 and 6).
struct Field_modes {
  uint8_t to_iec = 9;
  uint8_t to_ralvo = 8;
  bool Has(uint8_t mode) const { return mode == to_iec || mode == to_ralvo; }
};

// Any address (for Find_field_object).
constexpr int32_t Any_address = -1;

// The first object from position start + 1 on (0: from the start) of type
// class (30 stands for 30..39, 80 for 80 and 81), controller key and address
// (or Any_address) with one of the modes; its position (0 none) and found.
int32_t Find_field_object(int type_class, int16_t controller_key, int32_t address, int32_t start,
                          const Field_modes& modes, Object_record*& found);
// The same with a sub-address (AT_VALJ_TUUP; 103_INF_NR for BO_TIQO); stops
// at the first object whose AT_OBJ is above the address.
int32_t Find_field_object_sub(int type_class, int16_t controller_key, int32_t address, int32_t sub, int32_t start,
                              const Field_modes& modes, Object_record*& found);
// For points by register and bit: one of the types a or b (0 none) or TIME;
// stops early as the second form.
int32_t Find_field_object_bit(uint8_t type_a, uint8_t type_b, int16_t controller_key, int32_t address, int32_t start,
                              const Field_modes& modes, Object_record*& found);

struct Field_analog {
  double decoded = 0;       // the value the ring keeps
  double engineering = 0;   // the value the servers and the limits see
  double dead_band = 0;     // a change below it stores nothing
  uint8_t type_id = 13;     // 13 float, 9 normalised, 15 integrated total
  char kind = 'A';          // 'A', or 'I' for integrated totals
  int32_t ralvo_word = -1;  // the image word of the image mode; -1 none
  // A change must exceed the dead band; otherwise reaching it is enough.
  bool strict_dead_band = false;
};

// Returns the slot written, 0 when nothing was stored.
uint8_t Store_field_analog(Object_record& object, int32_t position, const Field_analog& v);
// bit: the point's state before INVERSIOON; stores 1 (off) or 2 (on).
uint8_t Store_field_digital(Object_record& object, int32_t position, int bit);

// The Ralvo image writes of the image modes; a station outside 1..48, a
// point outside 1..64 (analog) or 1..80 (status) writes nothing.
void Write_ralvo_analog(int station, int point, uint16_t word);
void Write_ralvo_status(int station, int point, int value);

// Only while Boards_enabled: Board_state := value | 0x30 for a change,
// value | 0x10 for a first value; raises Mimic_refresh_flag.
void Mimic_refresh(Object_record& object, uint8_t value, bool changed);

// The objects of a block cannot be read (invalid) or are read again: the
// Quality_word and the newest slot's not-topical bit change and a change
// record goes out; the ring does not move and no event is queued. Only the
// types AI, II, BI and BI_F are marked.
void Mark_object_validity(Object_record& object, bool valid);

// The same for a thread that marks a part of a device (a Modbus block) or
// its objects one by one (a Courier unit), so that a centre watching
// spontaneous data learns it at once: a running object is marked at every
// exit, the centres' event ring too, by the core's mark (not topical, cause
// 1), and valid again with the quality it had while it stands marked. One
// without a value yet, one a fresh value has cleared meanwhile, and every one
// with without_not_topicals is marked as above, toward the upper servers.
void Mark_object_at_exits(Object_record& object, int32_t position, bool valid);
