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

#include "core/Shared.h"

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

// A digital state as one stored number: IEC type in the high octet, the
// value's low octet below it (read back by Unpack_state).
int64_t Pack_state(double value, uint8_t type_id);
