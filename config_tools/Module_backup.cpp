#include "config_tools/Module_backup.h"

#include <sqlite3.h>
#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "config_tools/Ralvo_module.h"
#include "core/Paradox_import.h"
#include "platform/Files.h"

namespace {

struct Zip_closer {
  void operator()(zip_t* z) const { zip_discard(z); }
};
using Zip = std::unique_ptr<zip_t, Zip_closer>;

// The files of an older backup of the Paradox tables.
const char* const Paradox_entries[] = {"com_conf.db",   "Ana_conf.db",  "Ana_conf.px",   "Ana_conf.val",
                                       "Digi_conf.db",  "Digi_conf.px", "Digi_conf.val", "DForm_conf.db",
                                       "DForm_conf.px", "DForm_conf.val", "Ctr_conf.db",  "Ctr_conf.px",
                                       "Ctr_conf.val"};

// The largest page of an SQLite database; a Paradox block is at most 32 KiB.
constexpr int64_t Largest_page = 65536;
// A table's pages beside its rows: its root or header, its index and its
// validity file.
constexpr int64_t Pages_of_a_table = 4;
// What a zip adds to an entry at most: its two headers with name and extras,
// and a data descriptor; and to the archive, its end record with a comment.
constexpr int64_t Zip_entry_overhead = 4096;
constexpr int64_t Zip_end_overhead = 22 + 65535;

// Copies the rows of a module table from one database into another whose
// table is empty, the columns both have.
void Copy_rows(Config_database& from, Config_database& to, const Config_table& t) {
  const std::vector<std::string> in = from.Columns(t.name), out = to.Columns(t.name);
  std::vector<const Config_column*> cols;
  std::vector<std::string> names;
  for (const Config_column& c : t.columns)
    if (Has_column(in, c.name) && Has_column(out, c.name)) cols.push_back(&c), names.push_back(c.name);
  if (names.empty()) return;
  Row_insert insert(to, t.name, names);
  auto rows = from.Read(t.name, Has_column(in, t.key) ? t.key : names.front());
  while (rows->Next()) {
    std::vector<Db_value> values;
    for (const Config_column* c : cols) values.push_back(Column_value(*rows, *c));
    insert.Run(values);
  }
}

std::unique_ptr<Config_database> Database_from_bytes(const std::string& bytes) {
  auto db = Config_database::Open_memory(false);
  auto* buffer = static_cast<unsigned char*>(sqlite3_malloc64(bytes.size() ? bytes.size() : 1));
  if (!buffer) throw Database_error("out of memory");
  std::memcpy(buffer, bytes.data(), bytes.size());
  const int rc = sqlite3_deserialize(db->Handle(), "main", buffer, static_cast<sqlite3_int64>(bytes.size()),
                                     static_cast<sqlite3_int64>(bytes.size()),
                                     SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE);
  if (rc != SQLITE_OK) throw Database_error("not a database");
  return db;
}

// The rows a table of the module may hold: what the kind's block has, the
// most any kind's block has for a table the kind has no block for (a
// combined module's backup in the window of another kind), one for
// Com_conf.
int64_t Table_row_limit(const Config_table& t, Module_kind kind) {
  const auto rows = [&t](const Block_geometry& g) -> int64_t {
    const std::string name = t.name;
    if (Same_name(name, "Ana_conf")) return g.analog_rows;
    if (Same_name(name, "Digi_conf")) return g.digital_rows;
    if (Same_name(name, "DForm_conf")) return g.formula_rows;
    if (Same_name(name, "Ctr_conf")) return g.control_rows;
    return 1;
  };
  if (const int64_t n = rows(Kind_geometry(kind)); n > 0) return n;
  int64_t most = 0;
  for (Module_kind k : {Module_kind::Analog, Module_kind::Digital, Module_kind::Control, Module_kind::Combined})
    most = std::max(most, rows(Kind_geometry(k)));
  return most;
}

const char* Kind_name(Module_kind kind) {
  switch (kind) {
    case Module_kind::Analog: return "an analog module";
    case Module_kind::Digital: return "a digital module";
    case Module_kind::Control: return "a control module";
    case Module_kind::Combined: return "a combined module";
  }
  return "the module";
}

// The backup's tables are the module's, whole and readable: every column
// the table has here (a column missing would come in as nulls over the
// operator's values) and no more rows than the module holds.
void Check_backup(Config_database& b, Module_kind kind, std::vector<std::string>& tables) {
  sqlite3_stmt* st = nullptr;
  bool ok = sqlite3_prepare_v2(b.Handle(), "PRAGMA quick_check", -1, &st, nullptr) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0) &&
            std::strcmp(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "ok") == 0;
  sqlite3_finalize(st);
  if (!ok) throw Database_error("the database is damaged");
  for (const Config_table& t : Module_tables()) {
    if (!b.Has_table(t.name)) continue;
    const std::vector<std::string> have = b.Columns(t.name);
    std::string missing;
    for (const Config_column& c : t.columns)
      if (!Has_column(have, c.name)) missing += (missing.empty() ? "" : ", ") + std::string(c.name);
    if (!missing.empty()) throw Database_error(std::string(t.name) + " lacks " + missing);
    const int64_t rows = b.Row_count(t.name), limit = Table_row_limit(t, kind);
    if (rows > limit)
      throw Database_error(std::string(t.name) + " holds " + std::to_string(rows) + " rows, " + Kind_name(kind) +
                           " at most " + std::to_string(limit));
    tables.push_back(t.name);
    // Every row readable.
    auto read = b.Read(t.name, t.key);
    while (read->Next()) {
    }
  }
  if (tables.empty()) throw Database_error("no table of the module");
}

// The bytes of the entry at index; false (nothing read past the bound)
// when it is larger than max_bytes; throws when it cannot be read.
bool Entry_bytes(zip_t* z, zip_int64_t index, int64_t max_bytes, std::string& out) {
  out.clear();
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(z, static_cast<zip_uint64_t>(index), 0, &st) != 0) throw Database_error("unreadable entry");
  if ((st.valid & ZIP_STAT_SIZE) && st.size > static_cast<zip_uint64_t>(max_bytes)) return false;
  zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(index), 0);
  if (!f) throw Database_error(zip_strerror(z));
  // The size the zip claims may be false: at most one byte more than
  // allowed is inflated.
  char buffer[65536];
  zip_int64_t n;
  for (;;) {
    const auto want = static_cast<zip_uint64_t>(
        std::min<int64_t>(sizeof buffer, max_bytes + 1 - static_cast<int64_t>(out.size())));
    n = zip_fread(f, buffer, want);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
    if (static_cast<int64_t>(out.size()) > max_bytes) break;
  }
  zip_fclose(f);
  if (static_cast<int64_t>(out.size()) > max_bytes) return out.clear(), false;
  if (n < 0) throw Database_error("unreadable entry");
  return true;
}

// The index of an entry named so, whatever the case of its letters; -1 for
// none. Names with a folder never match.
zip_int64_t Find_entry(zip_t* z, const std::string& name) {
  const zip_int64_t n = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* e = zip_get_name(z, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (e && Same_name(e, name)) return i;
  }
  return -1;
}

// The tables of an older backup, through the importer, into a database in
// memory.
std::unique_ptr<Config_database> Paradox_backup(zip_t* z, const std::string& work_folder) {
  std::string folder = work_folder + "restore_XXXXXX", error;
  if (!Make_unique_folder(folder, error)) throw Database_error(error);
  folder += "/";
  std::vector<std::string> written;
  auto clean = [&] {
    for (const std::string& f : written) File_delete(f);
    Remove_empty_folder(folder);
  };
  std::unique_ptr<Config_database> out;
  try {
    // The files together hold the tables: what one takes, the next may not.
    int64_t room = Module_backup_max_bytes();
    for (const char* name : Paradox_entries) {
      const zip_int64_t i = Find_entry(z, name);
      if (i < 0) continue;
      std::string bytes;
      if (!Entry_bytes(z, i, room, bytes))
        throw Database_error("the tables' files up to " + std::string(name) + " are larger than " +
                             std::to_string(Module_backup_max_bytes()) + " bytes");
      room -= static_cast<int64_t>(bytes.size());
      const std::string path = folder + name;
      if (!Replace_file(path, bytes, error)) throw Database_error(error);
      written.push_back(path);
    }
    if (written.empty()) throw Database_error("no table of the module");
    std::vector<std::string> names;
    for (const Config_table& t : Module_tables()) names.push_back(t.name);
    const std::string target = folder + "imported.sqlite";
    if (!Import_paradox_folder(folder, target, error, nullptr, names)) throw Database_error(error);
    written.push_back(target);
    std::string bytes;
    if (!Read_binary_file(target, bytes, Module_backup_max_bytes(), error)) throw Database_error(error);
    out = Database_from_bytes(bytes);
  } catch (...) {
    clean();
    throw;
  }
  clean();
  return out;
}

}  // namespace

int64_t Module_backup_max_bytes() {
  int64_t rows = 1;  // Com_conf's
  int32_t analog = 0, digital = 0, formula = 0, control = 0;
  for (Module_kind k : {Module_kind::Analog, Module_kind::Digital, Module_kind::Control, Module_kind::Combined}) {
    const Block_geometry g = Kind_geometry(k);
    analog = std::max(analog, g.analog_rows), digital = std::max(digital, g.digital_rows);
    formula = std::max(formula, g.formula_rows), control = std::max(control, g.control_rows);
  }
  rows += analog + digital + formula + control;
  const auto tables = static_cast<int64_t>(Module_tables().size());
  return (rows + tables * Pages_of_a_table) * Largest_page;
}

int64_t Module_backup_archive_max_bytes() {
  const int64_t tables = Module_backup_max_bytes();
  // Deflate adds far less than 1/64 to what it cannot shrink.
  return tables + tables / 64 + static_cast<int64_t>(std::size(Paradox_entries)) * Zip_entry_overhead +
         Zip_end_overhead;
}

bool Make_module_backup(Config_database& live, const std::vector<std::string>& tables, std::string& zip,
                        std::string& error) {
  try {
    auto b = Config_database::Open_memory(false);
    for (const std::string& name : tables) {
      const Config_table* t = Find_module_table(name);
      if (!t || !live.Has_table(t->name)) continue;
      b->Exec(Config_table_sql(*t));
      Copy_rows(live, *b, *t);
    }
    sqlite3_int64 size = 0;
    unsigned char* data = sqlite3_serialize(b->Handle(), "main", &size, 0);
    if (!data) throw Database_error("cannot serialise the backup");
    const std::string bytes(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
    sqlite3_free(data);

    zip_error_t ze;
    zip_error_init(&ze);
    zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &ze);
    if (!out) throw Database_error(zip_error_strerror(&ze));
    zip_source_keep(out);
    zip_t* z = zip_open_from_source(out, ZIP_TRUNCATE, &ze);
    if (!z) {
      zip_source_free(out);
      throw Database_error(zip_error_strerror(&ze));
    }
    zip_source_t* entry = zip_source_buffer(z, bytes.data(), bytes.size(), 0);
    if (!entry || zip_file_add(z, Module_backup_entry, entry, ZIP_FL_OVERWRITE) < 0) {
      if (entry) zip_source_free(entry);
      const std::string why = zip_strerror(z);
      zip_discard(z);
      zip_source_free(out);
      throw Database_error(why);
    }
    if (zip_close(z) != 0) {
      const std::string why = zip_strerror(z);
      zip_discard(z);
      zip_source_free(out);
      throw Database_error(why);
    }
    zip.clear();
    bool ok = zip_source_open(out) == 0;
    if (ok) {
      char buffer[65536];
      zip_int64_t n;
      while ((n = zip_source_read(out, buffer, sizeof buffer)) > 0) zip.append(buffer, static_cast<size_t>(n));
      ok = n == 0;
      zip_source_close(out);
    }
    zip_source_free(out);
    if (!ok) throw Database_error("cannot read the zip made");
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

bool Write_module_backup(Config_database& live, const std::vector<std::string>& tables, const std::string& path,
                         std::string& error) {
  std::string zip;
  return Make_module_backup(live, tables, zip, error) && Replace_file(path, zip, error);
}

bool Restore_module_backup(const std::string& bytes, Config_database& live, Module_kind kind,
                           const std::string& work_folder, std::string& error, std::vector<std::string>* restored) {
  try {
    zip_error_t ze;
    zip_error_init(&ze);
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &ze);
    if (!src) throw Database_error(zip_error_strerror(&ze));
    zip_t* raw = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &ze);
    if (!raw) {
      zip_source_free(src);
      throw Database_error("not a zip file: " + std::string(zip_error_strerror(&ze)));
    }
    Zip z(raw);
    std::unique_ptr<Config_database> b;
    const zip_int64_t ours = Find_entry(z.get(), Module_backup_entry);
    if (ours >= 0) {
      std::string entry;
      if (!Entry_bytes(z.get(), ours, Module_backup_max_bytes(), entry))
        throw Database_error("the entry " + std::string(Module_backup_entry) + " is larger than " +
                             std::to_string(Module_backup_max_bytes()) + " bytes");
      b = Database_from_bytes(entry);
    } else {
      b = Paradox_backup(z.get(), work_folder);
    }
    std::vector<std::string> tables;
    Check_backup(*b, kind, tables);
    Complete_module_tables(live);
    live.Begin();
    try {
      for (const std::string& name : tables) {
        const Config_table& t = *Find_module_table(name);
        live.Delete_all(t.name);
        Copy_rows(*b, live, t);
      }
      live.Commit();
    } catch (...) {
      live.Rollback();
      throw;
    }
    if (restored) *restored = tables;
    return true;
  } catch (const std::exception& e) {
    error = e.what();
    return false;
  }
}

bool Read_module_backup(const std::string& path, Config_database& live, Module_kind kind,
                        const std::string& work_folder, std::string& error, std::vector<std::string>* restored) {
  std::string bytes;
  if (!Read_binary_file(path, bytes, Module_backup_archive_max_bytes(), error)) return false;
  if (Restore_module_backup(bytes, live, kind, work_folder, error, restored)) return true;
  error = path + ": " + error;
  return false;
}
