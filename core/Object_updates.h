// Stores of object values in the one order every writer follows, and the
// concentrator's own status objects: internal analog objects (the
// controllers' statistics, the clock object), internal digital indications
// (channel, controller, upper-channel and control-authority states) and the
// latched failure indications BI_F and BI_ACK.
//
// The order of a store, which the upper-channel threads and the server link
// rely on:
//   1. the next value-ring slot is taken (readers a full ring behind are
//      pushed) and filled: value, IEC quality, type, cause;
//   2. its time is stamped (device time, or the clock with source marker 2),
//      and only then is the slot published as Newest_slot;
//   3. Upper_pending is set for every IEC upper channel;
//   4. MUUTUSI counts the change and Quality_word is set;
//   5. the change record goes to the server link (Send_value_to_servers);
//   6. the object is queued in the event ring (Store_event), unless every
//      IEC reader of the ring was pushed and the newest ring entry already
//      holds this object.
// So a reader that sees an event or a pending flag finds the value and its
// time in the newest slot.
//
// Threads: an object has one writer at a time. Store_object_value runs on
// the thread that serves the object's source and takes no lock. The
// status-object setters below may run on any thread (acquisition threads,
// upper-channel threads, the server link, the main thread's timers and
// windows); they hold one lock of their own for each store, so two of them
// never write one object at once.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "core/Slot_time.h"

struct Object_record;

// One value from a device into the object at `position` (which must be the
// object's own position in Object_table; any other position queues no
// event). For the acquisition threads.
//
// - value: the value to keep, in the units the object's limits are given in
//   (engineering units); digital states as their numbers (1 off, 2 on for
//   double points).
// - quality: the IEC quality descriptor (0x80 invalid, 0x40 not topical, 0x20
//   substituted, 0x10 blocked, 0x01 overflow), kept in the slot.
// - type_id, cause: the IEC type identification and cause of transmission;
//   Cur_type_id becomes type_id.
// - device_time: the device's time tag (its Source marker as the caller
//   sets it: 0 from the device, 1 marked invalid); nullptr stamps the slot
//   from Current_time_record with source marker 2.
// - kind: the change-record kind, 'A' analog, 'I' integrated total, 'D'
//   digital indication, 'C' command object.
//
// Quality_word: for kind 'A' the limit bits of Limit_flags; for the other
// kinds 0x01 when the cause is 3, 11 or 12; then the bits of
// Quality_to_server_flags. For kind 'A' a value whose magnitude is below
// NULLI_PIIR is kept and sent as 0 with bit 0x10. MUUTUSI counts the store
// when the value differs from the previous newest one. Board_state follows
// the flags for kind 'A' (Board_state_from_quality); digital board states
// are the caller's, by its protocol. The event is queued only for the
// conversion modes toward IEC and INTERNAL; a mode toward Ralvo writes the
// station image instead, which is the caller's. Afterwards Running and
// Changed are 1; Board_state and Numeric_refresh_flag are set after Running,
// so that a board told of the object finds its value.
//
// Returns the slot written (1..20), 0 when nothing was stored (no object).
uint8_t Store_object_value(Object_record& object, int32_t position, double value, int16_t quality,
                           uint8_t type_id, uint8_t cause, const Slot_time* device_time, char kind);

// A value decoded by a field thread (IEC master and the other acquisition
// protocols). Unlike Store_object_value, the handler has already decoded,
// scaled and dead-banded the value: the slot keeps `decoded` (the protocol's
// own coding), the servers get `engineering`.
struct Acquired_value {
  double decoded = 0;
  double engineering = 0;
  int16_t quality = 0;  // the IEC quality octet kept in the slot
  uint8_t type_id = 0;
  uint8_t cause = 0;
  const Slot_time* device_time = nullptr;  // nullptr: the own clock, source marker 2
  char kind = 'A';                         // change-record kind 'A', 'I', 'D' or 'C'
  // The handler's own flags before the quality bits; otherwise Limit_flags
  // (kind 'A') or the spontaneous bit for causes 3, 11 and 12.
  bool own_flags = false;
  int16_t flags = 0;
  // A confirmation while a command runs replaces the newest value instead of
  // adding one to the history.
  bool overwrite_newest = false;
  bool forward = true;  // send the change record to the servers
  // Flags a device's variant adds to whatever the flags came to.
  int16_t extra_flags = 0;
  // When MUUTUSI counts the store: the protocols count by cause, not only
  // by a differing value.
  enum class Count { When_differs, Always, Never };
  Count count = Count::When_differs;
  // The object's first value since it was not Running (field threads): it
  // replaces the newest value and sets no pending flag, counts no change
  // and queues no event.
  bool first_value = false;
  // Board_state follows the flags of kind 'A' and 'I' (and raises
  // Numeric_refresh_flag); the field threads leave the numeric board alone.
  bool board_from_flags = true;
  // The event is queued whatever the object's conversion mode (protocols
  // whose objects are found by their controller and address alone).
  bool any_mode = false;
};

// Stores an acquired value in the order of the core (slot, time, pending
// flags, quality word, change record, event). The limit flags and the zero
// limit are applied here once, on the engineering value of kind 'A'.
// Conversion mode IEC->IEC (and the other modes toward IEC) queue the event;
// modes toward Ralvo never enter the event ring. Returns the slot written.
uint8_t Store_acquired_value(Object_record& object, int32_t position, const Acquired_value& v);

// The internal analog object (type AI, conversion mode INTERNAL) with the id
// as YT_OBJ or MOOTMISE_ID gets the value as a short floating point (type 13,
// cause 3, quality 0). Only with the setting comm_errors_management. The first
// value after the object was not Running overwrites the newest slot and goes
// out with Quality_word 0; later values move the ring with Quality_word 1.
void Set_AI_status_object(int32_t object_id, double value);

// Sets every fault-location value (AI_CLR objects) that is not 0 to 0 and
// sends it to the connected upper servers (the server link's command and
// the control window).
void Clear_all_103_Failure_location_measurements();
// The same for a time (a date-time value): the value is n, the low 32 bits
// of the milliseconds from Statistics_base_time to the time, carried as the
// 32-bit float whose bit pattern is n; Quality_word has 0x0C00 added. The
// ring always moves. A time that is not a finite number, or lies beyond the
// 64-bit range of milliseconds, gives n = 0.
void Set_AI_time_object(int32_t object_id, double date_time);

// Declared with the value-ring primitives in core/Common.h; here for the
// callers that set the flag while loading objects.
void Set_object_Running_flag(Object_record& object, uint8_t value);

// The digital object (types 20..29, B_PS, BI_ACK) with the id as YT_OBJ or
// MOOTMISE_ID gets state off (0) or on (any other state): 1 off, 2 on,
// swapped by INVERSIOON. Works whatever comm_errors_management says. The ring
// always moves and a change record goes out; a state equal to the newest one
// goes with cause 1 and Quality_word 0 and is not counted, as is the first
// state after the object was not Running.
void Set_BI_status_object(int32_t object_id, uint8_t state);

// Tests: the requests of the three status setters above, as
// "Set_BI_status_object <id> <state>", "Set_AI_status_object <id> <value>"
// (two decimals) and "Set_AI_time_object <id> <date-time>" (six), in the
// order asked and whether or not the object exists. Recorded only while
// watched (the tests' main watches; the program does not), at most 10000.
void Watch_status_object_requests(bool on);
std::vector<std::string> Status_object_requests();
void Clear_status_object_requests();

// A controller's statistics to zero: Request_count and Error_count 0,
// Error_reset_time the time of Current_time_record; with
// comm_errors_management also its statistics objects N + 2 (reset time),
// N + 1 (failures) and N + 3 (requests), N its Oleku_BI_IEC_S. A channel
// outside 1..150 or a slot outside 1..32 changes nothing.
void Reset_controller_statistics(int channel, int slot);
// Channel and slot 0: every in-use slot of every in-use channel; otherwise
// the one slot given, in use or not. Then raises Channel_status_changed and
// Status_view_rebuild_flag.
void Reset_slot_statistics(int channel, int slot);

// Clears every latched failure indication: a latched BI_ACK object only for
// kind 71 (it is reset to off), a latched BI_F object for every kind (toward
// Ralvo, modes IEC->RLV and COR->RLV: its Ralvo status bit YT_OBJ of station
// YT_KONTR_1 is set without an event; modes RLV->IEC, IEC->IEC and COR->IEC:
// it is reset to off; other modes only lose the latch).
void Reset_BI_failure_objects(uint8_t kind);
// Resets the object at the position to off: double point (value 1, type 3)
// when its newest slot is a double point (type 3 or 4), otherwise single
// point (value 0, type 1); cause 1, quality 0, Quality_word 1.
void Reset_BI_failure_object(int32_t position);

// The type without time tag of an IEC type (2 -> 1, ..., 16 -> 15, 30 -> 1,
// ..., 37 -> 15); other types are their own.
uint8_t Untimed_type(uint8_t type_id);

// Marks the objects of a controller (AT_KONTR = kontr) not topical ('E') or
// valid again ('O') in a new ring slot: the newest value and its type
// without time tag, cause 1, the clock's time; 'E' saves the Quality_word
// and the slot quality and adds 0x40 (word: bit 0x1 off, 0x2 on), 'O' puts
// the saved ones back. A not topical the object already shows by a mark of
// the station's own (word bit 0x2, as a field thread marks a reply kind
// that failed) is not saved: what comes back is the device's own quality.
// Only Running objects, command objects (30..39) left out; nothing when the
// table is empty, with without_not_topicals, or with
// gsm_without_not_topicals on a channel of dialled_code that has a phone
// number.
//
// Every mark is reported as a stored change is, whatever the object's
// mode, so that a centre watching spontaneous data learns of a lost device
// without asking: the mimic board's state (with
// mimic_board_led_off_on_error), the change record ('A' for AI and II, the
// zero limit applied to AI; 'D' for 20..29), Board_value and the numeric
// board's state, and the event ring.
// The thread that stores the objects' values (an acquisition thread, or the
// main thread for it), so that a mark is never interleaved with a store.
struct Validity_mark {
  char kind = 'E';
  int channel = 0;
  int16_t kontr = 0;
  uint8_t dialled_code = 0;
};
void Mark_objects_validity(const Validity_mark& m);
// The same mark of one object (at its table position), for a thread that
// marks a part of a controller's objects (a Ralvo reply kind, the items of
// an OPC server); nothing with without_not_topicals.
void Mark_object_topicality(Object_record& object, int32_t position, char kind);
