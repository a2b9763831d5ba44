/*
 * Holds the object records in a one-based array, fills it from the rows of Objektid and finds
 * records by id or by controller and address. Allocate_object_table sizes the block first, because
 * Load_objects never grows it to fit the rows. Load_objects turns each row into a record, sorts
 * the records by Sort_key, rebuilds both lookup indexes and last picks the measurement columns,
 * which are stored as positions and so depend on the finished order. Until the indexes are
 * rebuilt, a search by id walks the array and a search by address reports that it cannot answer.
 */
#include "core/Object_table.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "core/Channel_table.h"
#include "core/Code_tables.h"
#include "core/State_codes.h"
#include "core/Config_store.h"
#include "core/Control_authority.h"
#include "core/Object_persistence.h"
#include "core/Object_updates.h"
#include "core/Ralvo_images.h"
#include "core/Table_fields.h"
#include "platform/Clock.h"
#include "platform/Main_loop.h"

// Element 0 and the zero record at the end are both there from the start, so the capacity is 0
// until Allocate_object_table has run.
std::vector<Object_record> Object_table(2);
int32_t Object_count = 0;
uint8_t DARSO_USE_present = 0;
uint16_t Measurement_column_count = 0;
// Each entry is an object position less one; Measurement_log_columns adds the one back.
int32_t Measurement_columns[Measurement_column_max] = {};

namespace {

// (id, position) of every loaded object, ordered by id and then position, so
// that the first entry of an id is its lowest position. Built while no worker
// thread runs and only read afterwards.
std::vector<std::pair<int32_t, int32_t>> id_index;
// Covers both indexes: cleared before either is emptied, set only after both are sorted. The
// lookups also compare an index's size with Object_count, so a count changed without a rebuild is
// noticed.
std::atomic<bool> id_index_valid{false};
// (controller number and address, position) the same way, for the
// acquisition threads that look up every point they receive.
std::vector<std::pair<uint64_t, int32_t>> address_index;

// The controller fills the high 32 bits and the address the low 32. Going through uint32_t keeps a
// negative address from spreading its sign into the controller half: controller 2 with address -1
// gives 0x00000002FFFFFFFF.
uint64_t Address_key(int32_t kontr, int32_t address) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(kontr)) << 32) | static_cast<uint32_t>(address);
}

// A number cut to the width of its field: the low bits, as the table's own
// column type would keep them.
template <class T>
T Cut(int64_t v) {
  // For example 70000 cut to int16_t becomes 4464 (70000 - 65536).
  return static_cast<T>(static_cast<uint64_t>(v));
}

// A 64-bit float into a 32-bit field: beyond the field's range it becomes
// infinite instead of undefined.
float To_float(double d) {
  // NaN fails both range tests and is passed on as NaN.
  if (d > FLT_MAX) return std::numeric_limits<float>::infinity();
  if (d < -FLT_MAX) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

// A null cell gives 0.
float Float_column(const Table_rows& row, const char* column) {
  const std::optional<double> v = row.Float(column);
  return v ? To_float(*v) : 0.0f;
}

// The types whose stored state counts as current right after a load. Fill_record gives them
// quality 0, the running flag and the changed mark.
bool Is_kept_state(uint8_t type) {
  return type == Type_BI_NGI || type == Type_BI_RO_NG || type == Type_BI_SGL_R ||
         type == Type_BI_DBL_R;
}

// The IEC type a record starts with; a stored state or a kept value may replace it in Fill_record.
// The double types are tested before Is_digital_input_code, so they get 3 whatever that test says
// of them.
uint8_t Initial_type_id(uint8_t type) {
  if (type == Type_AI) return 9;
  // A double indication is answered as one before its device first reports.
  if (type == Type_BI_DBL || type == Type_BI_DBL_R) return 3;
  if (Is_digital_input_code(type)) return 1;
  if (type == Type_II) return 15;
  return 0;
}


// Fills one record from the current row. Columns that older tables may lack are caught here; any
// other exception goes up to Load_objects, which blanks the record and ends the load. Besides the
// record it marks served Ralvo stations and used board modules, and may set control authority and
// controller states.
void Fill_record(const Table_rows& row, Object_record& o, bool authority_from_table,
                 Date_time now, const Kept_values& kept) {
  const Row_context at{"Objektid", row.Int("MOOTMISE_ID").value_or(0)};
  o.MOOTMISE_ID = Int_field<int32_t>(row, "MOOTMISE_ID", at);
  o.AT_KONTR = Int_field<int16_t>(row, "AT_KONTR", at);
  int32_t at_obj = Int_field<int32_t>(row, "AT_OBJ", at);
  uint8_t type = Object_type_code(row.Text("TUUP").value_or(std::string()));
  // Folded into Type_AI plus a flag, so the type tests further down treat both alike.
  if (type == Type_AI_CLR) {
    type = Type_AI;
    o.AI_CLR_flag = 1;
  }
  o.TUUP = type;
  try {
    // For two output types the number is kept apart; for the others it becomes the upper part of
    // the address: AT_OBJ 5 with number 3 gives 5 + 256 * 3 = 773. The sum is made in 64 bits and
    // then cut, so a large number wraps instead of overflowing. Null leaves the address as read.
    if (const std::optional<int64_t> inf = row.Int("103_INF_NR")) {
      const int32_t n = Cut<int32_t>(*inf);
      if (type == Type_BO_TIQO || type == Type_AO_BOS)
        o.k103_INF_NR = n;
      else
        at_obj = Cut<int32_t>(static_cast<int64_t>(at_obj) + 256 * static_cast<int64_t>(n));
    }
  } catch (const Column_missing&) {
    // An older table without IEC 60870-5-103 numbers.
  }
  // Stored only after the folding above, because the sort key and the address index must see the
  // combined address.
  o.AT_OBJ = at_obj;

  o.AT_VALJ_TUUP = Output_type_code(row.Text("AT_VALJ_TUUP").value_or(std::string()));
  o.YT_KONTR_1 = Int_field<uint16_t>(row, "YT_KONTR_1", at);
  o.YT_KONTR_2 = Int_field<uint16_t>(row, "YT_KONTR_2", at);
  o.YT_KONTR_3 = Int_field<uint16_t>(row, "YT_KONTR_3", at);
  o.YT_KONTR_4 = Int_field<uint16_t>(row, "YT_KONTR_4", at);
  o.YT_KONTR_5 = Int_field<uint16_t>(row, "YT_KONTR_5", at);
  const std::optional<std::string> mode = row.Text("KONV_TUUP");
  o.KONV_TUUP = mode ? Conversion_mode_code(*mode) : uint8_t{Mode_none};
  // Held as a hundredth of the column: 250 becomes 2.5. Null keeps the record's initial value.
  if (const std::optional<double> loks = row.Float("LOKS")) o.LOKS = To_float(*loks / 100);
  o.YT_JUHT_KANAL = Int_field<uint8_t>(row, "YT_JUHT_KANAL", at);
  o.Ctrl_channel = o.YT_JUHT_KANAL;
  if ((o.KONV_TUUP == Mode_IEC_RLV || o.KONV_TUUP == Mode_COR_RLV) && o.YT_KONTR_1 >= 1 &&
      o.YT_KONTR_1 <= RLV_station_count)
    RLV_served_stations[o.YT_KONTR_1] = 1;

  o.YT_OBJ = Int_field<int32_t>(row, "YT_OBJ", at);
  o.MUUTUSI = Int_field<int32_t>(row, "MUUTUSI", at);
  o.GRUPI_ID = Int_field<int32_t>(row, "GRUPI_ID", at);
  int32_t tunnused = Int_field<int32_t>(row, "TUNNUSED", at);
  // Bit 0x1000 shares the column with the quality word but is held separately: 0x1005 gives a
  // subscribed object with quality word 0x0005.
  if (tunnused & 0x1000) {
    o.Server_subscribed = 1;
    tunnused &= ~0x1000;
  }
  o.Quality_word = Cut<int16_t>(tunnused);
  o.Saved_quality_word = o.Quality_word.load();

  o.YHIK = Text_field(row, "YHIK", 5);
  o.MIN_MAST_V = Float_column(row, "MIN_MAST_V");
  o.MAX_MAST_V = Float_column(row, "MAX_MAST_V");
  // KOHTI_PEALE_KOMA carries two numbers: 23 means a Decimal_shift of 2 and 3 Decimals. The
  // decimals are then taken off KOHTI, so 8 becomes 5. When KOHTI is smaller than the decimals, 10
  // is used, since the subtraction would wrap in an unsigned octet.
  uint8_t kohti = Int_field<uint8_t>(row, "KOHTI", at);
  const int16_t after_point = Int_field<int16_t>(row, "KOHTI_PEALE_KOMA", at);
  o.Decimal_shift = Cut<uint8_t>(after_point / 10);
  o.Decimals = Cut<uint8_t>(after_point % 10);
  if (o.Decimals != 0) kohti = kohti < o.Decimals ? 10 : static_cast<uint8_t>(kohti - o.Decimals);
  o.KOHTI = kohti;

  Date_time reset_time = row.Float("NULLIMISE_AEG").value_or(0.0);
  // Written as a negated test so that NaN is caught together with null, zero and negative times.
  if (!(reset_time > 0)) reset_time = now;
  o.NULLIMISE_AEG = reset_time;

  o.ALARMI_MIN = Float_column(row, "ALARMI_MIN");
  o.ALARMI_MAX = Float_column(row, "ALARMI_MAX");
  o.KRIITIL_ALARMI_MIN = Float_column(row, "KRIITIL_ALARMI_MIN");
  o.KRIITIL_ALARMI_MAX = Float_column(row, "KRIITIL_ALARMI_MAX");
  o.NULLI_PIIR = Float_column(row, "NULLI_PIIR");
  // Must follow the reading of LOKS and the four alarm limits, since it copies them as the
  // reference for Limits_changed.
  Remember_loaded_limits(o);

  o.KILBI_KONTR = Int_field<uint16_t>(row, "KILBI_KONTR", at);
  // KILBI_KONTR indexes the module array, so it is checked before use; 0 or a number past the last
  // slot marks no module.
  if (o.KILBI_KONTR >= 1 && o.KILBI_KONTR <= Controller_slots) {
    if ((Is_digital_input_code(type) || type == Type_B_PS) && Board_table[1].In_use)
      Board_table[1].Module[o.KILBI_KONTR].Board_module_used = 1;
    if (type >= 10 && type <= 19 && Board_table[2].In_use)
      Board_table[2].Module[o.KILBI_KONTR].Board_module_used = 1;
  }

  o.KK_VALJUND = Int_field<int16_t>(row, "KK_VALJUND", at);
  // A table without this column, or without DSIGN_ID below, still loads. Uncaught, the exception
  // would stop the load at the first row.
  try {
    o.INVERSIOON = Yes_field(row, "INVERSIOON");
  } catch (const Column_missing&) {
    o.INVERSIOON = 0;
  }
  try {
    o.DSIGN_ID = Int_field<int32_t>(row, "DSIGN_ID", at);
  } catch (const Column_missing&) {
    o.DSIGN_ID = 0;
  }
  o.NIMI = Text_field(row, "NIMI", 64);

  // Ring start: every reader has already seen slot 1.
  o.Newest_slot = 1;
  for (int u = 1; u <= Upper_marks; ++u) o.Upper_read_slot[u] = 1;
  for (int s = 1; s <= Server_marks; ++s) o.Server_sent_slot[s] = 1;
  o.Cour_bit_state = 255;
  o.Failure_latch = 0;

  Ring_slot slot;
  slot.type_id = Initial_type_id(type);
  std::optional<double> stored;
  // State types store type and value packed in one number, the others store the plain value. 770
  // is 0x0302: type 3, value 2. Null keeps the initial type and value.
  if (Is_kept_state(type) || Is_digital_input_code(type)) {
    if (const std::optional<int64_t> v = row.Int("VAARTUS")) {
      const Packed_state p = Unpack_state(*v);
      slot.value = p.value;
      slot.type_id = p.type_id;
      // The whole stored number, not the unpacked value: Restore compares it with the coding
      // written beside the kept value.
      stored = row.Float("VAARTUS");
    }
  } else if ((stored = row.Float("VAARTUS"))) {
    slot.value = *stored;
  }
  // The type, time and engineering value of the value measured last.
  const double engineering =
      kept.Restore(o.MOOTMISE_ID, stored, slot, Is_kept_state(type) || Is_digital_input_code(type));
  if (Is_kept_state(type)) {
    // The state outlives a restart: it is current at once.
    slot.quality = 0;
    // The ring takes a copy of the slot, so its quality has to be settled before this call.
    o.Object_value_ring.Set(1, slot, engineering);
    o.Cur_type_id = slot.type_id;
    Set_object_Running_flag(o, 1);
    o.Changed = 1;
  } else {
    // An internal object starts with quality 0 and marked changed, like the kept states, but
    // without the running flag. Type_B_PS gets quality 0 without the changed mark.
    if (o.KONV_TUUP == Mode_INTERNAL) {
      o.Changed = 1;
      slot.quality = 0;
    } else {
      slot.quality = type == Type_B_PS ? 0 : 0x40;  // not topical until the device answers
    }
    o.Object_value_ring.Set(1, slot, engineering);
    o.Cur_type_id = slot.type_id;
  }
  // After a reload that replaced the configuration the images hold the
  // running values, and the previous table's restore puts its own there.
  if (authority_from_table) kept.Restore_station_image(o);
  o.Saved_quality = slot.quality;

  // Objects in this id range carry control authority: value 2 in object 999950 switches authority
  // for 999850, and another value sets the status object itself to 0.
  if (authority_from_table && o.MOOTMISE_ID >= 999900 && o.MOOTMISE_ID <= 999999) {
    if (slot.value == 2)
      Switch_control_authority(o.MOOTMISE_ID - 100, 1);
    else
      Set_BI_status_object(o.MOOTMISE_ID, 0);
  }

  // Not limited to certain types; the match inside decides whether the object is a controller's
  // state object. Other values leave the controller states as they are.
  if (slot.value == 2) Controller_state_from_object(o);

  // Orders by address first and output type second: address 5 with output type 3 gives 5 * 256 + 3
  // = 1283. The shift keeps 24 bits of the address. Without a positive address the output type
  // alone is the key.
  o.Sort_key = o.AT_OBJ > 0 ? (static_cast<uint32_t>(o.AT_OBJ) << 8) +
                                  (static_cast<uint32_t>(o.AT_VALJ_TUUP) & 0xFF)
                            : static_cast<uint32_t>(o.AT_VALJ_TUUP);
}

// Takes objects in table order until the column list is full. Any later change of order makes the
// stored positions point at other objects.
void Choose_measurement_columns() {
  Measurement_column_count = 0;
  for (int32_t p = 1; p <= Object_count && Measurement_column_count < Measurement_column_max; ++p) {
    const Object_record& o = Object_table[static_cast<size_t>(p)];
    if (o.KILBI_KONTR == 0 && o.KK_VALJUND != 0)
      Measurement_columns[Measurement_column_count++] = p - 1;
  }
}

// Positions a load may fill: the block less element 0 and the zero record
// that follows the last object.
int32_t Block_capacity() {
  const size_t n = Object_table.size();
  // A block of 12 elements takes 10 objects, in positions 1 to 10.
  if (n < 2) return 0;
  return static_cast<int32_t>(std::min<size_t>(n - 2, std::numeric_limits<int32_t>::max()));
}

}  // namespace

// Marks as failed each controller in use whose state object matches this one by id or by YT_OBJ;
// more than one may match. Negative ids and addresses match nothing. It only sets the failed state
// and does not clear it.
void Controller_state_from_object(const Object_record& o) {
  for (int c = 1; c <= Channel_count; ++c) {
    Channel_record& ch = Channel_table[c];
    if (!ch.In_use) continue;
    for (int s = 1; s <= Controller_slots; ++s) {
      Controller_record& k = ch.Slot[s];
      // A slot with state object 0 has none: an object at upper address 0 is
      // not its state object.
      if (!k.In_use || k.Oleku_BI_IEC_S == 0) continue;
      if ((o.MOOTMISE_ID >= 0 && k.Oleku_BI_IEC_S == o.MOOTMISE_ID) ||
          (o.YT_OBJ >= 0 && k.Oleku_BI_IEC_S == o.YT_OBJ))
        k.Contr_state = State_failed;
    }
  }
}

// A slot number outside 1 to Ring_slots gives a default slot. The engineering value is not part of
// the result; Engineering_of returns it.
Ring_slot Object_value_ring::Get(int slot) const {
  Ring_slot v;
  if (slot < 1 || slot > Ring_slots) return v;
  v.value = Value[slot];
  v.time = Time[slot];
  v.quality = Quality[slot];
  v.type_id = Type_id[slot];
  v.cause = Cause[slot];
  return v;
}

// Without a separate engineering value the coding serves as both.
void Object_value_ring::Set(int slot, const Ring_slot& v) { Set(slot, v, v.value); }

// Writes the slot only; moving Newest_slot is left to the caller. A slot number out of range is
// ignored.
void Object_value_ring::Set(int slot, const Ring_slot& v, double engineering) {
  if (slot < 1 || slot > Ring_slots) return;
  Value[slot] = v.value;
  Engineering[slot] = engineering;
  Time[slot] = v.time;
  Quality[slot] = v.quality;
  Type_id[slot] = v.type_id;
  Cause[slot] = v.cause;
}

// Replaces value and engineering value together and leaves time, quality, type and cause as they
// were.
void Object_value_ring::Set_value(int slot, double v) {
  if (slot < 1 || slot > Ring_slots) return;
  Value[slot] = v;
  Engineering[slot] = v;
}

double Object_value_ring::Engineering_of(int slot) const {
  return slot >= 1 && slot <= Ring_slots ? Engineering[slot].load() : 0.0;
}

// Positions count from 1, and one outside the loaded range gives null. The pointer does not follow
// its object: a sort puts another record there, and Allocate_object_table frees the block.
Object_record* Object_at(int32_t position) {
  if (position < 1 || position > Object_count ||
      static_cast<size_t>(position) >= Object_table.size())
    return nullptr;
  return &Object_table[static_cast<size_t>(position)];
}

// Only the low 16 bits count. Time-tagged forms are reduced to the plain type: 7938 is 0x1F02,
// type 31 with value 2, and comes back as type 3 with value 2. A number without a type octet is
// read as type 1.
Packed_state Unpack_state(int64_t stored) {
  const uint16_t v = static_cast<uint16_t>(static_cast<uint64_t>(stored));
  Packed_state p;
  p.value = v & 0xFF;
  const uint8_t t = static_cast<uint8_t>(v >> 8);
  p.type_id = (t == 0 || t == 2 || t == 30) ? 1 : (t == 4 || t == 31) ? 3 : t;
  return p;
}

// Gives 0 both for an empty table and when the count cannot be had.
int32_t Object_table_row_count() {
  Config_database* db = Config_db();
  if (!db) return 0;
  try {
    const int64_t n = db->Row_count("Objektid");
    // The block holds one record more; the count must leave room for it.
    return static_cast<int32_t>(std::clamp<int64_t>(n, 0, std::numeric_limits<int32_t>::max() - 2));
  } catch (const std::exception&) {
    return 0;
  }
}

// Loading n rows takes n + 1 records here: 11 records make 12 elements, which hold 10 objects. The
// swap releases the old block at once, so pointers into it end here.
void Allocate_object_table(int32_t records) {
  id_index_valid = false;
  id_index.clear();
  address_index.clear();
  Object_count = 0;
  Measurement_column_count = 0;
  if (records < 1) records = 1;
  std::vector<Object_record>(static_cast<size_t>(records) + 1).swap(Object_table);
}

void Clear_DARSO_USE_present() { DARSO_USE_present = 0; }

// The order of the five values must stay the same as in Limits_changed, which compares them by
// index.
void Remember_loaded_limits(Object_record& o) {
  o.Loaded_limits[0] = o.LOKS;
  o.Loaded_limits[1] = o.ALARMI_MIN;
  o.Loaded_limits[2] = o.ALARMI_MAX;
  o.Loaded_limits[3] = o.KRIITIL_ALARMI_MIN;
  o.Loaded_limits[4] = o.KRIITIL_ALARMI_MAX;
}

// Compares exactly, without tolerance. A limit that is NaN counts as changed each time, as NaN
// differs from itself.
bool Limits_changed(const Object_record& o) {
  const float now[5] = {o.LOKS, o.ALARMI_MIN, o.ALARMI_MAX, o.KRIITIL_ALARMI_MIN, o.KRIITIL_ALARMI_MAX};
  for (int i = 0; i < 5; ++i)
    if (now[i] != o.Loaded_limits[i]) return true;
  return false;
}

// Replaces the contents of the existing block. Refusals are logged rather than thrown: without a
// database or table the object table stays empty, and an error between rows keeps the objects
// before it.
void Load_objects() {
  // Invalidated first because pending work runs during a long load, and its lookups must not use
  // positions of the previous contents.
  id_index_valid = false;
  id_index.clear();
  address_index.clear();
  // Only makes the later indexing valid; a block of this size still takes no rows.
  if (Object_table.size() < 2) Object_table.resize(2);
  std::fill(Object_table.begin(), Object_table.end(), Object_record{});
  Object_count = 0;
  Measurement_column_count = 0;
  Set_measurement_source(Measurement_log_columns);
  DARSO_USE_present = 0;

  Config_database* db = Config_db();
  if (!db) {
    Log_loader_refusal("Table Objektid not loaded: no configuration database");
    return;
  }
  std::unique_ptr<Table_rows> rows;
  bool authority_from_table = true;
  const Kept_values kept = Kept_values::Read(*db, "Objektid");
  try {
    rows = db->Read("Objektid", "MOOTMISE_ID");
    // After a reload that replaced the configuration the authority comes
    // from the previous table instead.
    authority_from_table = !db->Has_table("Objektid_p");
  } catch (const Table_missing&) {
    Log_loader_refusal("Table Objektid not loaded: the database has no such table");
    return;
  } catch (const std::exception& e) {
    Log_loader_refusal(std::string("Table Objektid not loaded: ") + e.what());
    return;
  }
  DARSO_USE_present = rows->Has_column("DARSO_USE") ? 1 : 0;

  const int32_t capacity = Block_capacity();
  const Date_time now = Time_record_to_date_time(Sys_clock().Local_now());
  int32_t row_no = 0;
  try {
    while (rows->Next()) {
      ++row_no;
      // Long loads keep the windows responsive.
      if (row_no % 101 == 0) Main_loop().Process_pending();
      if (Object_count >= capacity) {
        Log_loader_refusal("Table Objektid: more rows than the object table holds, rest not loaded",
                     capacity, 0);
        break;
      }
      // Counted before it is filled, so that a search by id made while Fill_record runs can
      // already reach it.
      ++Object_count;
      Object_record& o = Object_table[static_cast<size_t>(Object_count)];
      // The reading order. It moves with the record, so after the sort it can differ from the
      // position.
      o.Seq_no = Object_count;
      try {
        Fill_record(*rows, o, authority_from_table, now, kept);
      } catch (...) {
        // A half-filled record must not stay behind: blanking it keeps the loaded range complete
        // and the element after it zero.
        o = Object_record{};
        --Object_count;
        throw;
      }
    }
  } catch (const Column_missing& e) {
    Log_loader_refusal(std::string("Table Objektid: column ") + e.what() + " missing, load stopped");
  } catch (const std::exception& e) {
    // The objects read so far stay loaded and the program goes on.
    Log_loader_refusal(std::string("Table Objektid: ") + e.what() + ", load stopped", Object_count, 0);
  }
  rows.reset();

  // Sort_objects takes zero-based bounds and rebuilds the indexes itself; with fewer than two
  // objects only the rebuild is needed.
  if (Object_count > 1)
    Sort_objects(0, Object_count - 1);
  else
    Rebuild_object_index();
  Choose_measurement_columns();
}

// Bounds are zero-based and inclusive: 0 to 9 sorts elements 1 to 10. They are clamped to stay
// within the block, and an empty range still rebuilds the indexes.
void Sort_objects(int32_t first, int32_t last) {
  first = std::max(first, 0);
  last = std::min(last, Block_capacity());
  if (first < last) {
    // Sorting positions and then moving each record once keeps the cost of
    // the large records down.
    const size_t from = static_cast<size_t>(first) + 1;
    const size_t n = static_cast<size_t>(last - first) + 1;
    std::vector<size_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = from + i;
    // Stable, so objects with equal keys keep their relative order.
    std::stable_sort(order.begin(), order.end(), [](size_t a, size_t b) {
      return Object_table[a].Sort_key < Object_table[b].Sort_key;
    });
    // The records are gathered in a second vector first; moving them in place would overwrite some
    // before they were copied.
    std::vector<Object_record> sorted;
    sorted.reserve(n);
    for (size_t i : order) sorted.push_back(Object_table[i]);
    for (size_t i = 0; i < n; ++i) Object_table[from + i] = sorted[i];
  }
  Rebuild_object_index();
}

void Rebuild_object_index() {
  id_index_valid = false;
  id_index.clear();
  address_index.clear();
  // If Object_count exceeds the block, the indexes come out shorter than the count and the lookups
  // treat them as absent.
  const int32_t n = std::min(Object_count, Block_capacity() + 1);
  id_index.reserve(static_cast<size_t>(std::max(n, 0)));
  address_index.reserve(static_cast<size_t>(std::max(n, 0)));
  for (int32_t p = 1; p <= n; ++p) {
    const Object_record& o = Object_table[static_cast<size_t>(p)];
    id_index.emplace_back(o.MOOTMISE_ID, p);
    address_index.emplace_back(Address_key(o.AT_KONTR, o.AT_OBJ), p);
  }
  std::sort(id_index.begin(), id_index.end());
  std::sort(address_index.begin(), address_index.end());
  id_index_valid = true;
}

// Steps through the objects that share an address, starting with after = 0. With matches at 3 and
// 7 the calls return 3, then 7, then 0 for no more; -1 means that no index is available.
int32_t Next_object_at_address(int32_t kontr, int32_t address, int32_t after) {
  if (!id_index_valid || address_index.size() != static_cast<size_t>(std::max(Object_count, 0))) return -1;
  const uint64_t key = Address_key(kontr, address);
  const auto it = std::upper_bound(address_index.begin(), address_index.end(), std::make_pair(key, after));
  return it != address_index.end() && it->first == key ? it->second : 0;
}

int32_t Find_object_by_ID(int32_t id) {
  if (id_index_valid && id_index.size() == static_cast<size_t>(std::max(Object_count, 0))) {
    // The pair starts with the smallest int32_t as position, so the search lands on the lowest
    // position of a duplicated id.
    const auto it = std::lower_bound(id_index.begin(), id_index.end(),
                                     std::make_pair(id, std::numeric_limits<int32_t>::min()));
    return it != id_index.end() && it->first == id ? it->second : 0;
  }
  // No index for this table (being loaded, or filled by hand): the walk.
  const int32_t n = std::min(Object_count, Block_capacity() + 1);
  // Goes upward, so a duplicated id gives the same lowest position as the index.
  for (int32_t p = 1; p <= n; ++p)
    if (Object_table[static_cast<size_t>(p)].MOOTMISE_ID == id) return p;
  return 0;
}

// Columns whose position is no longer loaded are left out, so the result can be shorter than
// Measurement_column_count.
std::vector<Measurement_column> Measurement_log_columns() {
  std::vector<Measurement_column> columns;
  const int count = std::min<int>(Measurement_column_count, Measurement_column_max);
  for (int i = 0; i < count; ++i) {
    const Object_record* o = Object_at(Measurement_columns[i] + 1);
    if (!o) continue;
    // Read once, so that value and quality come from the same slot even if the newest slot moves
    // on meanwhile.
    int slot = o->Newest_slot;
    if (slot < 1 || slot > Ring_slots) slot = 1;
    columns.push_back(
        {o->NIMI, o->Object_value_ring.Value[slot], o->Object_value_ring.Quality[slot]});
  }
  return columns;
}
