#include "core/Object_persistence.h"

#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/Channel_table.h"
#include "core/Code_tables.h"
#include "core/Config_store.h"
#include "core/Control_authority.h"
#include "core/Reload.h"
#include "core/Logs.h"
#include "core/Object_table.h"
#include "core/Object_updates.h"
#include "core/Ralvo_images.h"
#include "platform/Clock.h"
#include "platform/Main_loop.h"
#include "core/Windows.h"

Shared<uint8_t> Object_save_request;

namespace {

// Saves running: the outer one and, inside one of its pauses, at most one
// more (which runs unpaced).
int save_depth = 0;
// Completed write phases; a paused save that sees it move knows a newer save
// has written everything.
uint32_t saves_written = 0;
bool no_database_logged = false;
bool no_table_logged = false;
// A save that could not be completed is logged once until one succeeds again
// (a database held for hours would otherwise log every minute).
bool save_trouble_logged = false;
// The same for the table of measured values beside Objektid.
bool kept_trouble_logged = false;

struct Depth_guard {
  Depth_guard() { ++save_depth; }
  ~Depth_guard() { --save_depth; }
  Depth_guard(const Depth_guard&) = delete;
  Depth_guard& operator=(const Depth_guard&) = delete;
};

// A statement of the program's own text on the raw connection, so that each
// step's result code is seen (a busy database is not a refused row).
class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql) {
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s_, nullptr) != SQLITE_OK) {
      sqlite3_finalize(s_);
      s_ = nullptr;
    }
  }
  ~Statement() { sqlite3_finalize(s_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  bool Ok() const { return s_ != nullptr; }
  sqlite3_stmt* Get() { return s_; }
  void Bind(int i, const Db_value& v) {
    if (std::holds_alternative<std::monostate>(v))
      sqlite3_bind_null(s_, i);
    else if (const auto* n = std::get_if<int64_t>(&v))
      sqlite3_bind_int64(s_, i, *n);
    else if (const auto* d = std::get_if<double>(&v))
      sqlite3_bind_double(s_, i, *d);
    else
      sqlite3_bind_text(s_, i, std::get<std::string>(v).c_str(), -1, SQLITE_TRANSIENT);
  }
  // Runs the statement to its end and makes it ready for the next values.
  // The step's result code; the message of a failure goes to error.
  int Run(std::string* error = nullptr) {
    const int rc = sqlite3_step(s_);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW && error)
      *error = sqlite3_errmsg(sqlite3_db_handle(s_));
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
    return rc;
  }

 private:
  sqlite3_stmt* s_ = nullptr;
};

int Exec(sqlite3* db, const char* sql, std::string* error = nullptr) {
  char* msg = nullptr;
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &msg);
  if (rc != SQLITE_OK && error) *error = msg ? msg : sqlite3_errstr(rc);
  sqlite3_free(msg);
  return rc;
}

bool Is_busy(int rc) {
  const int primary = rc & 0xFF;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// Failures of the database as a whole rather than of one row: the save
// cannot go on with the next row.
bool Is_database_failure(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_NOMEM:
    case SQLITE_READONLY:
    case SQLITE_INTERRUPT:
    case SQLITE_IOERR:
    case SQLITE_CORRUPT:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_NOTADB:
      return true;
    default:
      return false;
  }
}

std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The columns of Objektid as the database holds them.
struct Table_layout {
  std::vector<std::string> names;  // upper case, in field order
  // Field index 17 is the integer column TUNNUSED, the one place the
  // subscription bit 0x1000 may be stored in.
  bool subscription_field = false;
  bool Has(const std::string& column) const {
    for (const auto& n : names)
      if (n == column) return true;
    return false;
  }
};

std::optional<Table_layout> Read_layout(sqlite3* db, const std::string& table) {
  Statement st(db, "PRAGMA table_info(" + Sql_name(table) + ")");
  if (!st.Ok()) return std::nullopt;
  Table_layout layout;
  while (sqlite3_step(st.Get()) == SQLITE_ROW) {
    const auto* name = sqlite3_column_text(st.Get(), 1);
    const auto* type = sqlite3_column_text(st.Get(), 2);
    const std::string n = Upper(name ? reinterpret_cast<const char*>(name) : "");
    // A declared type holding "INT" gives the column integer affinity.
    const bool integer =
        Upper(type ? reinterpret_cast<const char*>(type) : "").find("INT") != std::string::npos;
    if (layout.names.size() == 17 && n == "TUNNUSED" && integer) layout.subscription_field = true;
    layout.names.push_back(n);
  }
  if (layout.names.empty()) return std::nullopt;  // no such table
  return layout;
}

int Newest(const Object_record& o) {
  const int slot = o.Newest_slot;
  return slot >= 1 && slot <= Ring_slots ? slot : 1;
}

// A 32-bit float as the 64-bit column value with the same shortest decimal
// text, so that 12.3 is stored as 12.3 and reads back as the same float.
double Column_value(float f) {
  if (!std::isfinite(f)) return f;
  char buf[32];
  const auto end = std::to_chars(buf, buf + sizeof buf, f).ptr;
  double d = f;
  std::from_chars(buf, end, d);
  return d;
}

Db_value Real(double d) { return std::isnan(d) ? Db_value{} : Db_value{d}; }

// The point of an analog object toward a Ralvo station in the station
// image; nullptr for other objects.
Shared<uint16_t>* Station_word(const Object_record& o) {
  if (!Mode_toward_Ralvo(o.KONV_TUUP) || o.TUUP != Type_AI) return nullptr;
  if (o.YT_KONTR_1 < 1 || o.YT_KONTR_1 > RLV_station_count || o.YT_OBJ < 1 || o.YT_OBJ > RLV_analog_points)
    return nullptr;
  return &RLV_analog_image[o.YT_KONTR_1][o.YT_OBJ - 1];
}

// A slot time as one stored integer: the octets in their order from the
// lowest.
int64_t Pack_time(const Slot_time& t) {
  const uint8_t octets[8] = {static_cast<uint8_t>(t.Milliseconds & 0xFF),
                             static_cast<uint8_t>(t.Milliseconds >> 8),
                             t.Minute, t.Hour, t.Day, t.Month, t.Year, t.Source};
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | octets[i];
  return static_cast<int64_t>(v);
}

Slot_time Unpack_time(int64_t stored) {
  const auto v = static_cast<uint64_t>(stored);
  auto octet = [v](int i) { return static_cast<uint8_t>(v >> (8 * i)); };
  Slot_time t;
  t.Milliseconds = static_cast<uint16_t>(octet(0) | (octet(1) << 8));
  t.Minute = octet(2);
  t.Hour = octet(3);
  t.Day = octet(4);
  t.Month = octet(5);
  t.Year = octet(6);
  t.Source = octet(7);
  return t;
}

// A stored time that names no moment a clock could show is no time.
bool Plausible(const Slot_time& t) {
  return t.Milliseconds < 60000 && (t.Minute & 0x3F) < 60 && t.Hour < 24 && t.Day >= 1 && t.Day <= 31 &&
         t.Month >= 1 && t.Month <= 12 && t.Year < 100 && t.Source <= Slot_source_own_clock;
}

// The columns of the table beside an object table.
std::string Kept_table_sql(const std::string& objects_table) {
  return "CREATE TABLE " + Sql_name(Kept_values::Table_of(objects_table)) + " (" +
         Sql_name("MOOTMISE_ID") + " INTEGER NOT NULL PRIMARY KEY, " + Sql_name("VAARTUS") + " REAL, " +
         Sql_name("INS_VAARTUS") + " REAL, " + Sql_name("IEC_TUUP") + " INTEGER, " + Sql_name("AEG") +
         " INTEGER, " + Sql_name("RLV_SONA") + " INTEGER)";
}

// What one object puts into its row.
struct Row_values {
  int32_t position = 0;
  int32_t id = 0;
  bool analog = false;  // type code 10: limits and dead band too
  Db_value vaartus;
  // The newest slot as the acquisition stored it, kept beside the row.
  Db_value engineering;
  int64_t type_id = 0;
  int64_t time = 0;
  Db_value station_word;
  int64_t muutusi = 0;
  int64_t tunnused = 0;
  bool subscribed = false;  // adds 0x1000 to tunnused where the table keeps it
  Db_value reset_time;
  double limits[4] = {};
  double loks = 0;
};

Row_values Gather(const Object_record& o, int32_t position) {
  Row_values r;
  r.position = position;
  r.id = o.MOOTMISE_ID;
  const uint8_t type = o.TUUP;
  const int slot = Newest(o);
  const double value = o.Object_value_ring.Value[slot];
  if (Is_digital_input_code(type))
    r.vaartus = Pack_state(value, o.Object_value_ring.Type_id[slot]);
  else
    r.vaartus = Real(value);
  r.engineering = Real(o.Object_value_ring.Engineering_of(slot));
  r.type_id = o.Object_value_ring.Type_id[slot];
  r.time = Pack_time(o.Object_value_ring.Time[slot]);
  if (const Shared<uint16_t>* word = Station_word(o)) r.station_word = int64_t{word->load()};
  r.muutusi = o.MUUTUSI;
  if (Is_digital_output_code(type)) {
    // A command object keeps its controlling upper channel here instead.
    r.tunnused = o.Ctrl_channel;
  } else {
    r.tunnused = static_cast<uint16_t>(o.Quality_word.load());
    r.subscribed = o.Server_subscribed != 0;
  }
  r.reset_time = Real(o.NULLIMISE_AEG);
  if (type == Type_AI && Limits_changed(o)) {
    r.analog = true;
    r.limits[0] = Column_value(o.ALARMI_MIN);
    r.limits[1] = Column_value(o.ALARMI_MAX);
    r.limits[2] = Column_value(o.KRIITIL_ALARMI_MIN);
    r.limits[3] = Column_value(o.KRIITIL_ALARMI_MAX);
    // Scaled as a float, as the value was kept: 0.02 gives 2, not 1.9999999.
    r.loks = Column_value(o.LOKS * 100.0f);
  }
  return r;
}

enum class Field {
  vaartus,
  muutusi,
  tunnused,
  nullimise_aeg,
  alarmi_min,
  alarmi_max,
  kriitil_min,
  kriitil_max,
  loks
};

struct Field_column {
  Field field;
  const char* column;
  bool analog_only;
};

const Field_column written_columns[] = {
    {Field::vaartus, "VAARTUS", false},
    {Field::muutusi, "MUUTUSI", false},
    {Field::tunnused, "TUNNUSED", false},
    {Field::nullimise_aeg, "NULLIMISE_AEG", false},
    {Field::alarmi_min, "ALARMI_MIN", true},
    {Field::alarmi_max, "ALARMI_MAX", true},
    {Field::kriitil_min, "KRIITIL_ALARMI_MIN", true},
    {Field::kriitil_max, "KRIITIL_ALARMI_MAX", true},
    {Field::loks, "LOKS", true},
};

// The UPDATE of one row: the written columns the table has (an older table
// may lack some), bound in that order, then the key.
struct Row_update {
  Row_update(sqlite3* db, const Table_layout& layout, bool analog) {
    std::string sql = "UPDATE " + Sql_name("Objektid") + " SET ";
    for (const Field_column& c : written_columns) {
      if ((c.analog_only && !analog) || !layout.Has(c.column)) continue;
      sql += std::string(fields.empty() ? "" : ", ") + Sql_name(c.column) + "=?";
      fields.push_back(c.field);
    }
    sql += " WHERE " + Sql_name("MOOTMISE_ID") + "=?";
    subscription_field = layout.subscription_field;
    if (!fields.empty()) statement.emplace(db, sql);
  }
  bool Ok() const { return fields.empty() || (statement && statement->Ok()); }
  int Run(const Row_values& r, std::string* error) {
    if (fields.empty()) return SQLITE_DONE;
    Statement& st = *statement;
    int i = 1;
    for (Field f : fields) {
      switch (f) {
        case Field::vaartus:
          st.Bind(i, r.vaartus);
          break;
        case Field::muutusi:
          st.Bind(i, r.muutusi);
          break;
        case Field::tunnused:
          st.Bind(i, r.subscribed && subscription_field ? (r.tunnused | 0x1000) : r.tunnused);
          break;
        case Field::nullimise_aeg:
          st.Bind(i, r.reset_time);
          break;
        case Field::alarmi_min:
          st.Bind(i, r.limits[0]);
          break;
        case Field::alarmi_max:
          st.Bind(i, r.limits[1]);
          break;
        case Field::kriitil_min:
          st.Bind(i, r.limits[2]);
          break;
        case Field::kriitil_max:
          st.Bind(i, r.limits[3]);
          break;
        case Field::loks:
          st.Bind(i, r.loks);
          break;
      }
      ++i;
    }
    st.Bind(i, int64_t{r.id});
    return st.Run(error);
  }
  std::vector<Field> fields;
  bool subscription_field = false;
  std::optional<Statement> statement;
};

// Logged once until a save succeeds again.
void Log_save_trouble(const std::string& text) {
  if (save_trouble_logged) return;
  save_trouble_logged = true;
  Write_cs_log(text);
}

// Ends a save that could not be completed: nothing of it stays, and the next
// change of minute tries again.
Save_result Give_up(sqlite3* db, bool own_transaction, Save_result result,
                    const std::string& text) {
  if (own_transaction && !sqlite3_get_autocommit(db)) Exec(db, "ROLLBACK");
  Object_save_request = 1;
  Log_save_trouble(text);
  return result;
}

Save_result Write_rows(Config_database& database, const std::vector<Row_values>& rows) {
  sqlite3* db = database.Handle();
  const std::optional<Table_layout> layout = Read_layout(db, "Objektid");
  if (!layout || !layout->Has("MOOTMISE_ID")) {
    if (!no_table_logged) Write_cs_log("upd_obj_table: no table Objektid, object values not saved");
    no_table_logged = true;
    return Save_result::no_database;
  }
  no_table_logged = false;
  Row_update plain(db, *layout, false);
  Row_update analog(db, *layout, true);
  Statement mark(db, "SAVEPOINT pxr_object_row");
  Statement keep(db, "RELEASE pxr_object_row");
  Statement undo(db, "ROLLBACK TO pxr_object_row");
  if (!plain.Ok() || !analog.Ok() || !mark.Ok() || !keep.Ok() || !undo.Ok())
    return Give_up(db, false, Save_result::failed,
                   std::string("upd_obj_table: object values not saved: ") + sqlite3_errmsg(db));

  std::string error;
  // One transaction for all rows: a save cut off anywhere leaves the table
  // as it was before it.
  const int begin = Exec(db, "BEGIN IMMEDIATE", &error);
  if (begin != SQLITE_OK)
    return Give_up(db, false, Is_busy(begin) ? Save_result::busy : Save_result::failed,
                   Is_busy(begin) ? "upd_obj_table: database busy, object values saved later"
                                  : "upd_obj_table: object values not saved: " + error);

  // The newest slots beside the rows, written whole each time: a value of an
  // object no longer in the table is not kept, and a table of another shape
  // (an older program's, or edited) is replaced rather than refuse every save.
  std::optional<Statement> kept;
  int rc = Exec(db, ("DROP TABLE IF EXISTS " + Sql_name(Kept_values::Table_of("Objektid"))).c_str(), &error);
  if (rc == SQLITE_OK) rc = Exec(db, Kept_table_sql("Objektid").c_str(), &error);
  if (rc == SQLITE_OK) {
    kept.emplace(db, "INSERT OR REPLACE INTO " + Sql_name(Kept_values::Table_of("Objektid")) +
                         " VALUES (?, ?, ?, ?, ?, ?)");
    if (!kept->Ok()) {
      error = sqlite3_errmsg(db);
      kept.reset();
    }
  }
  if (!kept) {
    if (sqlite3_get_autocommit(db) || Is_database_failure(rc))
      return Give_up(db, true, Is_busy(rc) ? Save_result::busy : Save_result::failed,
                     Is_busy(rc) ? "upd_obj_table: database busy, object values saved later"
                                 : "upd_obj_table: object values not saved: " + error);
    // The rows still take what they can: the next load restores their
    // coding with a time marked invalid.
    if (!kept_trouble_logged)
      Write_cs_log("upd_obj_table: measured values not kept beside Objektid: " + error);
    kept_trouble_logged = true;
  } else {
    kept_trouble_logged = false;
  }

  for (const Row_values& r : rows) {
    // Each row in a savepoint of its own: a row the database refuses is left
    // wholly as it was, and the save goes on with the next.
    rc = mark.Run(&error);
    if (rc == SQLITE_DONE) rc = (r.analog ? analog : plain).Run(r, &error);
    if (rc == SQLITE_DONE && kept && !std::holds_alternative<std::monostate>(r.vaartus)) {
      kept->Bind(1, int64_t{r.id});
      kept->Bind(2, r.vaartus);
      kept->Bind(3, r.engineering);
      kept->Bind(4, r.type_id);
      kept->Bind(5, r.time);
      kept->Bind(6, r.station_word);
      rc = kept->Run(&error);
    }
    if (rc == SQLITE_DONE) rc = keep.Run(&error);
    if (rc == SQLITE_DONE) continue;
    if (sqlite3_get_autocommit(db) || Is_database_failure(rc))
      return Give_up(db, true, Is_busy(rc) ? Save_result::busy : Save_result::failed,
                     Is_busy(rc) ? "upd_obj_table: database busy, object values saved later"
                                 : "upd_obj_table: object values not saved: " + error);
    std::string ignored;
    undo.Run(&ignored);
    keep.Run(&ignored);
    Write_cs_log("upd_obj_table try-except", 4, r.position);
    Write_cs_log("upd_obj_table: object " + std::to_string(r.id) + " not written: " + error);
  }

  const int commit = Exec(db, "COMMIT", &error);
  if (commit != SQLITE_OK)
    return Give_up(db, true, Is_busy(commit) ? Save_result::busy : Save_result::failed,
                   Is_busy(commit) ? "upd_obj_table: database busy, object values saved later"
                                   : "upd_obj_table: object values not saved: " + error);
  ++saves_written;
  save_trouble_logged = false;
  return Save_result::saved;
}

bool Is_kept_state(uint8_t type) {
  return type == Type_BI_NGI || type == Type_BI_RO_NG || type == Type_BI_SGL_R ||
         type == Type_BI_DBL_R;
}

// A column of the previous table; an older table without it reads as null.
std::optional<int64_t> Int_of(const Table_rows& row, const char* column) {
  try {
    return row.Int(column);
  } catch (const Column_missing&) {
    return std::nullopt;
  }
}

std::optional<double> Float_of(const Table_rows& row, const char* column) {
  try {
    return row.Float(column);
  } catch (const Column_missing&) {
    return std::nullopt;
  }
}

template <class T>
T Cut(int64_t v) {
  return static_cast<T>(static_cast<uint64_t>(v));
}


void Restore_object(Object_record& o, const Table_rows& row, Date_time now, const Kept_values& kept) {
  const int slot = Newest(o);
  Ring_slot s = o.Object_value_ring.Get(slot);
  double engineering = o.Object_value_ring.Engineering_of(slot);
  const uint8_t type = o.TUUP;
  const std::optional<int64_t> state = Int_of(row, "VAARTUS");
  const std::optional<double> stored = Float_of(row, "VAARTUS");
  if (Is_kept_state(type) || Is_digital_input_code(type)) {
    if (state) {
      const Packed_state p = Unpack_state(*state);
      s.value = p.value;
      s.type_id = p.type_id;
    }
  } else if (stored) {
    s.value = *stored;
  }
  if (stored) {
    engineering = kept.Restore(o.MOOTMISE_ID, stored, s, Is_kept_state(type) || Is_digital_input_code(type));
    o.Cur_type_id = s.type_id;
  }
  if (Is_kept_state(type)) {
    s.quality = 0;
    o.Object_value_ring.Set(slot, s, engineering);
    Set_object_Running_flag(o, 1);
    o.Changed = 1;
  } else {
    if (o.KONV_TUUP == Mode_INTERNAL)
      o.Changed = 1;
    else if (type != Type_B_PS)
      s.quality = 0x40;  // not topical until the device answers
    o.Object_value_ring.Set(slot, s, engineering);
  }
  o.Saved_quality = s.quality;
  o.MUUTUSI = Cut<int32_t>(Int_of(row, "MUUTUSI").value_or(0));
  int64_t tunnused = Int_of(row, "TUNNUSED").value_or(0);
  if (tunnused & 0x1000) {
    o.Server_subscribed = 1;
    tunnused &= ~int64_t{0x1000};
  }
  o.Quality_word = Cut<int16_t>(tunnused);
  o.Saved_quality_word = o.Quality_word.load();
  const Date_time reset = Float_of(row, "NULLIMISE_AEG").value_or(0.0);
  o.NULLIMISE_AEG = reset > 0 ? reset : now;

  kept.Restore_station_image(o);

  if (o.MOOTMISE_ID >= Authority_status_first && o.MOOTMISE_ID <= Authority_status_last) {
    if (s.value == 2)
      Switch_control_authority(o.MOOTMISE_ID - 100, 1);
    else
      Set_BI_status_object(o.MOOTMISE_ID, 0);
  }
  if (s.value == 2) Controller_state_from_object(o);
}

}  // namespace

std::string Kept_values::Table_of(const std::string& objects_table) { return objects_table + "_v"; }

Kept_values Kept_values::Read(Config_database& db, const std::string& objects_table) {
  Kept_values k;
  const std::string table = Table_of(objects_table);
  try {
    if (!db.Has_table(table)) return k;
    std::unique_ptr<Table_rows> rows = db.Read(table, "MOOTMISE_ID");
    while (rows->Next()) {
      const std::optional<int64_t> id = Int_of(*rows, "MOOTMISE_ID");
      const std::optional<double> coding = Float_of(*rows, "VAARTUS");
      const std::optional<double> engineering = Float_of(*rows, "INS_VAARTUS");
      const std::optional<int64_t> type_id = Int_of(*rows, "IEC_TUUP");
      const std::optional<int64_t> time = Int_of(*rows, "AEG");
      if (!id || !coding || !engineering || !std::isfinite(*engineering) || !type_id || !time ||
          *id < std::numeric_limits<int32_t>::min() ||
          *id > std::numeric_limits<int32_t>::max() || *type_id < 0 || *type_id > 255)
        continue;
      Kept_value v;
      v.coding = *coding;
      v.engineering = *engineering;
      v.type_id = static_cast<uint8_t>(*type_id);
      v.time = Unpack_time(*time);
      if (!Plausible(v.time)) v.time = Invalid_slot_time();
      const std::optional<int64_t> word = Int_of(*rows, "RLV_SONA");
      if (word && *word >= 0 && *word <= 0xFFFF) v.station_word = static_cast<uint16_t>(*word);
      k.values_[static_cast<int32_t>(*id)] = v;
    }
  } catch (const std::exception& e) {
    // The object rows still load: their values come back with a time marked
    // invalid.
    Write_cs_log(table + ": measured values not read: " + e.what());
    k.values_.clear();
  }
  return k;
}

double Kept_values::Restore(int32_t id, std::optional<double> stored, Ring_slot& s,
                            bool coding_has_type) const {
  const auto it = values_.find(id);
  if (!stored || it == values_.end() || it->second.coding != *stored) {
    s.time = Invalid_slot_time();
    return s.value;
  }
  if (!coding_has_type) s.type_id = it->second.type_id;
  s.time = it->second.time;
  return it->second.engineering;
}

void Kept_values::Restore_station_image(const Object_record& o) const {
  if (!Mode_toward_Ralvo(o.KONV_TUUP)) return;
  if (Is_digital_input_code(o.TUUP)) {
    const int station = o.YT_KONTR_1;
    const int point = o.YT_OBJ;
    if (station < 1 || station > RLV_station_count || point < 1 || point > RLV_status_byte_count * 8) return;
    // A cleared bit is the ON state; no event: the state is not new.
    const double value = o.Object_value_ring.Value[Newest(o)];
    if (value == 2)
      Clear_status_bit(station, point, 0);
    else if (value == 1)
      Set_status_bit_no_event(station, point);
    return;
  }
  Shared<uint16_t>* word = Station_word(o);
  const auto it = values_.find(o.MOOTMISE_ID);
  if (!word || it == values_.end() || !it->second.station_word) return;
  // Only where the object's coding is still the one kept beside it.
  if (it->second.coding != o.Object_value_ring.Value[Newest(o)]) return;
  *word = *it->second.station_word;
}

Slot_time Invalid_slot_time() {
  Slot_time t;
  t.Minute = 0x80;
  t.Source = Slot_source_invalid;
  return t;
}

int64_t Pack_state(double value, uint8_t type_id) {
  int64_t v = 0;
  if (std::isfinite(value) && std::fabs(value) < 1e15) v = std::llround(value);
  return (int64_t{type_id} << 8) | (v & 0xFF);
}

bool Object_save_running() { return save_depth > 0; }

Save_result upd_obj_table(bool paced) {
  const bool nested = save_depth > 0;
  Depth_guard depth;
  if (!Config_db()) {
    if (!no_database_logged)
      Write_cs_log("upd_obj_table: no configuration database, object values not saved");
    no_database_logged = true;
    return Save_result::no_database;
  }

  // A window's import or export holds the database file through a
  // connection of its own: the save would wait out the busy time-out on the
  // window's thread, to no avail while an import's transaction is open. It
  // is asked for again, as when another process holds the file.
  if (Database_held_by_window_work) {
    Object_save_request = 1;
    return Save_result::busy;
  }

  // The values are gathered first, pausing for the main thread's work as the
  // walk goes; the database is touched only afterwards, in one go, so that
  // nothing done in a pause (a reload, the database closed) meets a save
  // half-way through the table.
  const uint32_t written_before = saves_written;
  const Object_record* block = Object_table.data();
  const size_t block_size = Object_table.size();
  const int32_t count = Object_count;
  std::vector<Row_values> rows;
  rows.reserve(static_cast<size_t>(std::max(count, 0)));
  for (int32_t p = 1; p <= count; ++p) {
    if (paced && !nested && p % 11 == 0) {
      Main_loop().Process_pending();
      if (saves_written != written_before) return Save_result::superseded;
      if (Object_table.data() != block || Object_table.size() != block_size ||
          Object_count != count) {
        // The objects were loaded again meanwhile: save the new ones soon.
        Object_save_request = 1;
        return Save_result::failed;
      }
    }
    const Object_record* o = Object_at(p);
    if (!o) break;
    rows.push_back(Gather(*o, p));
  }

  Config_database* db = Config_db();
  if (!db) {
    if (!no_database_logged)
      Write_cs_log("upd_obj_table: no configuration database, object values not saved");
    no_database_logged = true;
    return Save_result::no_database;
  }
  no_database_logged = false;
  return Write_rows(*db, rows);
}

void Save_object_counters() {
  Form_model* view = Window("TForm3_IEC_objects");
  if (!view || !view->visible || Object_save_running()) return;
  Ui_grid& resets = view->Grid("StringGrid2");
  std::vector<int32_t> asked;
  for (int32_t p = 1; p <= Object_count; ++p)
    if (resets.Cell(0, static_cast<size_t>(p)) == "0") asked.push_back(p);
  if (asked.empty()) return;

  Ui_grid& objects = view->Grid("StringGrid1");
  const Time_record now_record = Sys_clock().Local_now();
  const Date_time now = Time_record_to_date_time(now_record);
  const std::string now_text = Date_time_text(now_record);

  Config_database* database = Config_db();
  sqlite3* db = database ? database->Handle() : nullptr;
  std::optional<Statement> update;
  bool all_written = db != nullptr;
  bool in_transaction = false;
  std::string error;
  if (db) {
    const int begin = Exec(db, "BEGIN IMMEDIATE", &error);
    if (begin == SQLITE_OK) {
      in_transaction = true;
      update.emplace(db, "UPDATE " + Sql_name("Objektid") + " SET " + Sql_name("NULLIMISE_AEG") +
                             "=?, " + Sql_name("MUUTUSI") + "=0 WHERE " + Sql_name("MOOTMISE_ID") +
                             "=?");
      if (!update->Ok()) {
        Write_cs_log(std::string("Save_object_counters: counters not written: ") +
                     sqlite3_errmsg(db));
        update.reset();
        all_written = false;
      }
    } else {
      Write_cs_log("Save_object_counters: counters not written now: " + error);
      all_written = false;
    }
  }

  // The view draws each object in the row of its Seq_no, not of its place
  // in the sorted table.
  std::vector<Object_record*> by_row(static_cast<size_t>(Object_count) + 1, nullptr);
  for (int32_t p = 1; p <= Object_count; ++p) {
    Object_record* o = Object_at(p);
    if (o && o->Seq_no >= 1 && o->Seq_no <= Object_count) by_row[static_cast<size_t>(o->Seq_no)] = o;
  }
  for (int32_t p : asked) {
    Object_record* o = by_row[static_cast<size_t>(p)];
    if (!o) continue;
    // The reset holds in memory whatever the database does; a full save
    // carries it there later when the row cannot be written now.
    o->NULLIMISE_AEG = now;
    o->MUUTUSI = 0;
    resets.Set_cell(0, static_cast<size_t>(p), now_text);
    objects.Set_cell(11, static_cast<size_t>(p), "0");
    if (!update) continue;
    update->Bind(1, now);
    update->Bind(2, int64_t{o->MOOTMISE_ID});
    const int rc = update->Run(&error);
    if (rc == SQLITE_DONE) continue;
    all_written = false;
    Write_cs_log("Save_object_counters: object " + std::to_string(o->MOOTMISE_ID) +
                 " not written: " + error);
    if (sqlite3_get_autocommit(db) || Is_database_failure(rc)) update.reset();
  }

  if (in_transaction && !sqlite3_get_autocommit(db)) {
    update.reset();
    if (Exec(db, "COMMIT", &error) != SQLITE_OK) {
      Write_cs_log("Save_object_counters: counters not written now: " + error);
      Exec(db, "ROLLBACK");
      all_written = false;
    }
  }
  if (!all_written) Object_save_request = 1;
}

void Read_prev_object_values() {
  Config_database* db = Config_db();
  if (!db || !Has_objektid_p()) return;
  const Date_time now = Time_record_to_date_time(Sys_clock().Local_now());
  try {
    const Kept_values kept = Kept_values::Read(*db, "Objektid_p");
    std::unique_ptr<Table_rows> rows = db->Read("Objektid_p", "MOOTMISE_ID");
    while (rows->Next()) {
      const std::optional<int64_t> id = Int_of(*rows, "MOOTMISE_ID");
      if (!id || *id < std::numeric_limits<int32_t>::min() ||
          *id > std::numeric_limits<int32_t>::max())
        continue;
      Object_record* o = Object_at(Find_object_by_ID(static_cast<int32_t>(*id)));
      if (o) Restore_object(*o, *rows, now, kept);
    }
  } catch (const std::exception& e) {
    // Kept: a read cut short must not cost the values it did not reach; the
    // next load tries them again.
    Write_cs_log(std::string("Objektid_p: previous object values not read: ") + e.what());
    return;
  }
  // Consumed: the next load must not take these values again.
  try {
    db->Drop_table(Kept_values::Table_of("Objektid_p"));
    db->Drop_table("Objektid_p");
  } catch (const std::exception& e) {
    Write_cs_log(std::string("Objektid_p not deleted: ") + e.what());
  }
  Main_loop().Process_pending();
  Delay_ms(300);
}

void Reset_object_persistence_state() {
  Object_save_request = 0;
  saves_written = 0;
  no_database_logged = false;
  no_table_logged = false;
  save_trouble_logged = false;
  kept_trouble_logged = false;
}
