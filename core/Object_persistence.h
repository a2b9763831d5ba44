// Object values written back to Objektid and read from Objektid_p.
//
// The values, change counters, quality words and counter-reset times outlive
// a restart and a reload by being written into the object's row of Objektid
// (found by MOOTMISE_ID). upd_obj_table writes every loaded object, in one
// transaction: after a crash or power loss in the middle every row is wholly
// old or wholly new. A row that the database refuses is logged and the save
// goes on with the next; a database that another process holds is logged and
// the save is asked for again (Object_save_request), so that nothing is lost
// in between. Main thread.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/Object_table.h"
#include "core/Shared.h"

class Config_database;

// Set by the command and authority paths (any thread) and by a save that
// could not be completed; the one-second tick clears it at the next change of
// minute and calls upd_obj_table.
extern Shared<uint8_t> Object_save_request;
// Tests: no save requested or written and nothing logged yet, as at program
// load.
void Reset_object_persistence_state();

enum class Save_result {
  saved,        // every object written (rows the database refused are logged)
  no_database,  // nothing to write to
  busy,         // the database is held by another process; asked for again
  failed,       // the save could not be completed; asked for again
  superseded,   // a save started while this one paused wrote everything first
};

// Writes every loaded object into Objektid. Paced (every caller's choice): the
// main thread's pending work runs before objects 11, 22, 33, ... while the
// values are gathered; no database work is open across those pauses. A save
// asked for during such a pause runs at once and makes the paused one stop.
Save_result upd_obj_table(bool paced = true);
// A save is gathering or writing values.
bool Object_save_running();

// The counter resets the operator asked for in the live object view: every
// row of StringGrid2 whose column-0 cell holds "0" resets MUUTUSI of the
// object drawn in that row (its Seq_no) to 0 and NULLIMISE_AEG to now, in memory and in
// Objektid, and the row shows the reset time and a counter of 0. Nothing
// while the view is hidden or a save runs. A reset the database cannot take
// now stays in memory and asks for a save. One-second tick.
void Save_object_counters();

// After a reload that replaced the configuration: the values of the previous
// object table Objektid_p go into the freshly loaded objects that have the
// same MOOTMISE_ID, control authority and controller states follow them, and
// Objektid_p is dropped. Nothing without Objektid_p. Runs right after
// Load_objects, while no worker thread runs.
void Read_prev_object_values();

// VAARTUS keeps only the protocol's coding of the newest value, which is
// not what the upper servers are given (the engineering value), nor does it
// say which IEC type the coding is in or when the value was measured. The
// save therefore writes each object's newest slot whole into a table beside
// the object table (Objektid_v beside Objektid, Objektid_p_v beside
// Objektid_p), and the load takes it from there wherever the row's VAARTUS
// is still the coding written beside it: a row edited or imported since,
// or a database of an older program without that table, restores VAARTUS
// as before, with a time marked invalid.
struct Kept_value {
  double coding = 0;  // VAARTUS as it was written beside it
  double engineering = 0;
  uint8_t type_id = 0;
  Slot_time time;
  // An analog object toward a Ralvo station: the word of its point in the
  // station image, which the Ralvo slaves answer from.
  std::optional<uint16_t> station_word;
};

class Kept_values {
 public:
  // The table beside an object table.
  static std::string Table_of(const std::string& objects_table);
  // The kept values beside the object table; none when the table is missing
  // or cannot be read (that is logged).
  static Kept_values Read(Config_database& db, const std::string& objects_table);
  // Completes a slot whose value was restored from the stored VAARTUS (null:
  // nothing stored): its type (unless the stored state carries its own) and
  // time as measured, and the engineering value, which the function returns.
  // Without a kept value of that coding the time is marked invalid and the
  // engineering value is the coding.
  double Restore(int32_t id, std::optional<double> stored, Ring_slot& s, bool coding_has_type) const;
  // An object toward a Ralvo station puts its restored value into the
  // station image, as its acquisition would: a digital state from the slot,
  // an analog word as it was kept (nothing when none was).
  void Restore_station_image(const Object_record& o) const;

 private:
  std::unordered_map<int32_t, Kept_value> values_;
};

// A slot time that says no time is known.
Slot_time Invalid_slot_time();

// A digital state as one stored number: IEC type in the high octet, the
// value's low octet below it (read back by Unpack_state).
int64_t Pack_state(double value, uint8_t type_id);
