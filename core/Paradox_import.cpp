/*
 * Copies Paradox tables from a folder into a newly made database file, as a whole or not at all.
 * Import_paradox_folder finds the table files, opens one transaction on a temporary file and has
 * Import_table create and fill each table in turn; only after the commit is the file put in the
 * target's place. Import_table reads through Paradox_file, which checks the file's structure
 * before pxlib sees it and then turns each record into one Db_value per field. Failures travel as
 * a false result with a reason in a string, and exceptions from the database calls are turned into
 * the same form.
 */
#include "core/Paradox_import.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unordered_set>

extern "C" {
#include <paradox.h>
}

#include "core/Config_store.h"
#include "platform/Files.h"

// The result keeps the order of the asked names and leaves out those without a file, so an empty
// result means that none was found. A table the configuration knows is given back under the
// configuration's own spelling, any other under the name asked for.
std::vector<std::pair<std::string, std::string>> Find_paradox_tables(
    const std::string& folder, const std::vector<std::string>& tables) {
  std::vector<std::pair<std::string, std::string>> v;
  for (const auto& t : tables) {
    const std::string path = Find_file_nocase(folder, t + ".db");
    if (path.empty()) continue;
    const Config_table* def = Find_config_table(t);
    v.emplace_back(def ? std::string(def->name) : t, path);
  }
  return v;
}

namespace {

// Low byte first: the bytes 34 12 (hex) give 0x1234. The caller must make sure that at + 1 lies
// inside b, as nothing is checked here.
uint16_t U16(const std::vector<unsigned char>& b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

// Fixed field lengths by type; 0: any length from 1 to 255; -1: unknown type.
int Field_length(int type) {
  switch (type) {
    case pxfAlpha:
    case pxfBytes:
    case pxfMemoBLOb:
    case pxfBLOb:
    case pxfFmtMemoBLOb:
    case pxfOLE:
    case pxfGraphic:
      return 0;
    case pxfDate:
    case pxfLong:
    case pxfTime:
    case pxfAutoInc:
      return 4;
    case pxfShort:
      return 2;
    case pxfCurrency:
    case pxfNumber:
    case pxfTimestamp:
      return 8;
    case pxfLogical:
      return 1;
    // For BCD the size byte in the header is not the length: the structure check allows up to 32
    // there and counts 17 bytes for the field whatever it says.
    case pxfBCD:
      return 17;
    default:
      return -1;
  }
}

// pxlib trusts the structure of the file: a block chain that runs in a circle
// keeps it reading for ever, a field length that does not fit its type makes
// it copy past its buffers, and an unterminated table name is read past its
// end. So the structure is checked here first, against the file's size.
bool Check_paradox_structure(File_reader& f, std::string& why) {
  const int64_t file_size = f.Size();
  // The form used throughout this file: the comma operator stores the reason first, and the value
  // returned is the false after it.
  if (file_size < 0) return why = "cannot be read", false;
  // Every fixed position read below up to the field table lies within these first 0x58 bytes, so
  // no further length check is needed for them.
  if (file_size < 0x58) return why = "too short for a Paradox table", false;
  std::vector<unsigned char> head(0x58);
  if (!f.Read_at(0, head.data(), head.size())) return why = "cannot be read", false;
  const int record_size = U16(head, 0x00);
  const int header_size = U16(head, 0x02);
  const int file_type = head[0x04];
  const int block_kb = head[0x05];
  // The top byte is widened to unsigned before the shift; as a plain int, a byte of 0x80 or more
  // would be shifted into the sign bit.
  const uint32_t records = head[0x06] | (head[0x07] << 8) | (head[0x08] << 16) |
                           (static_cast<uint32_t>(head[0x09]) << 24);
  const int file_blocks = U16(head, 0x0C);
  const int first_block = U16(head, 0x0E);
  const int fields = U16(head, 0x21);
  const int version = head[0x39];
  if (file_type != pxfFileTypIndexDB && file_type != pxfFileTypNonIndexDB)
    return why = "not a Paradox table (file type " + std::to_string(file_type) + ")", false;
  if (version < 3 || version > 12)
    return why = "unknown Paradox version " + std::to_string(version), false;
  if (block_kb < 1 || block_kb > 32)
    return why = "bad block size " + std::to_string(block_kb), false;
  if (record_size < 1) return why = "record size 0", false;
  if (fields < 1 || fields > 255) return why = "bad field count " + std::to_string(fields), false;
  // The lower bound also keeps the resize below from shrinking the buffer, and the length of the
  // second read, header_size - 0x58, from wrapping below zero.
  if (header_size < 0x58 || header_size > file_size) return why = "bad header size", false;
  head.resize(static_cast<size_t>(header_size));
  if (!f.Read_at(0x58, head.data() + 0x58, head.size() - 0x58))
    return why = "cannot be read", false;
  // pxlib decrypts an encrypted table as it reads, so its blocks could not be
  // checked here; the station's tables carry no password.
  auto u32 = [&](size_t at) {
    return head[at] | (head[at + 1] << 8) | (head[at + 2] << 16) |
           (static_cast<uint32_t>(head[at + 3]) << 24);
  };
  uint32_t encryption = u32(0x25);
  // With this marker the value that counts stands at 0x5C, which takes version 5 or later and a
  // header of at least 0x60 bytes to hold its four bytes. Where it cannot be there, 1 is put in so
  // that the table is refused as encrypted.
  if (encryption == 0xFF00FF00u) encryption = version >= 5 && header_size >= 0x60 ? u32(0x5C) : 1;
  if (encryption != 0) return why = "encrypted", false;

  // Two bytes per field (type, size) start here, then 4 bytes and 4 more per field are passed over
  // to reach the table name. For version 7 with 3 fields: the field table is at 120, the table
  // name at 120 + 6 + 4 + 12 = 142, and the field names start at 142 + 79 = 221.
  const size_t field_info = version >= 5 ? 0x78 : 0x58;
  const size_t table_name = field_info + 2 * fields + 4 + 4 * fields;
  const size_t name_length = version == 12 ? 261 : 79;
  size_t at = table_name + name_length;
  // Must come before the search for the terminator, which would otherwise read beyond the buffer.
  if (at > head.size()) return why = "header too short for its fields", false;
  if (!std::memchr(head.data() + table_name, 0, name_length))
    return why = "table name not terminated", false;
  for (int i = 0; i < fields; ++i) {
    // Each name must end inside the header; the next one starts just after its zero byte. A
    // position already at the end of the header counts as a missing name.
    const void* end = at < head.size() ? std::memchr(head.data() + at, 0, head.size() - at) : nullptr;
    if (!end) return why = "field names not terminated", false;
    at = static_cast<size_t>(static_cast<const unsigned char*>(end) - head.data()) + 1;
  }
  int sum = 0;
  for (int i = 0; i < fields; ++i) {
    const int type = head[field_info + 2 * i];
    const int size = head[field_info + 2 * i + 1];
    const int fixed = Field_length(type);
    if (fixed < 0)
      return why = "field " + std::to_string(i + 1) + " has unknown type " + std::to_string(type),
             false;
    // Three rules in one: a BCD size byte may be up to 32, a type of fixed length must have
    // exactly that length, and the others need at least one byte. The lengths must then add up to
    // the record: text of 20 and a long integer of 4 make a record of 24.
    if (type == pxfBCD ? size > 32 : fixed ? size != fixed : size < 1)
      return why = "field " + std::to_string(i + 1) + " has bad length " + std::to_string(size),
             false;
    sum += type == pxfBCD ? 17 : size;
  }
  if (sum != record_size) return why = "fields do not fill the record", false;

  const long block_size = block_kb * 1024L;
  // The first 6 bytes of a block are its own head, so only the rest can hold records.
  if (record_size > block_size - 6) return why = "record larger than a block", false;
  // Blocks count from 1 and 0 ends the chain, so entry 0 stays unused. Since a block met twice is
  // refused, the walk ends after at most file_blocks steps.
  std::vector<bool> seen(static_cast<size_t>(file_blocks) + 1, false);
  int64_t counted = 0;
  for (int block = first_block; block != 0;) {
    if (block > file_blocks || seen[static_cast<size_t>(block)])
      return why = "block chain broken at block " + std::to_string(block), false;
    seen[static_cast<size_t>(block)] = true;
    // Block 1 follows the header directly: with a header of 2048 bytes and blocks of 4096, block 3
    // starts at 2048 + 2 * 4096 = 10240.
    const long pos = header_size + (block - 1) * block_size;
    if (pos + block_size > file_size)
      return why = "truncated (block " + std::to_string(block) + ")", false;
    unsigned char b[6];
    if (!f.Read_at(pos, b, 6)) return why = "cannot be read", false;
    const int next = b[0] | (b[1] << 8);
    // The block stores the offset of its last record, not the bytes used, and the number is
    // signed. With records of 24 bytes, 48 means 72 bytes or 3 records, and -24 means an empty
    // block.
    const int used = static_cast<int16_t>(b[4] | (b[5] << 8)) + record_size;
    if (used < 0 || used % record_size != 0 || used > block_size - 6)
      return why = "block " + std::to_string(block) + " is damaged", false;
    counted += used / record_size;
    block = next;
  }
  // A chain that ends too early is well formed in itself; only this comparison shows that records
  // are missing or surplus.
  if (counted != records)
    return why = "holds " + std::to_string(counted) + " records in its blocks, its header " +
                 std::to_string(records),
           false;
  return true;
}

// The allocations of one pxlib document: what pxlib leaves behind on its error
// paths is freed with the document.
struct Px_memory {
  std::unordered_set<void*> blocks;
  std::string error;
};

// The set travels as the user data given to PX_new3. A call without a document gives nullptr, and
// its block is then not tracked.
Px_memory* Memory_of(pxdoc_t* p) {
  return p ? static_cast<Px_memory*>(p->errorhandler_user_data) : nullptr;
}

void* Px_alloc(pxdoc_t* p, size_t size, const char*) {
  // Zeroed memory, and at least one byte, so that a null result can only mean that memory ran out.
  void* m = std::calloc(1, size ? size : 1);
  if (m)
    if (Px_memory* pm = Memory_of(p)) pm->blocks.insert(m);
  return m;
}

void* Px_realloc(pxdoc_t* p, void* mem, size_t size, const char*) {
  Px_memory* pm = Memory_of(p);
  void* m = std::realloc(mem, size ? size : 1);
  if (m && pm) {
    // Erased before the insert because realloc may return the same address. When realloc fails the
    // old block is still valid and stays in the set.
    pm->blocks.erase(mem);
    pm->blocks.insert(m);
  }
  return m;
}

void Px_free(pxdoc_t* p, void* mem) {
  // Taken out of the set so that the destructor of Paradox_file does not free it a second time.
  if (Px_memory* pm = Memory_of(p)) pm->blocks.erase(mem);
  std::free(mem);
}

void Px_error(pxdoc_t*, int level, const char* msg, void* data) {
  auto* pm = static_cast<Px_memory*>(data);
  // Only the first message that is not a warning is kept, until Read clears it for the next
  // record.
  if (pm && level != PX_Warning && pm->error.empty() && msg) pm->error = msg;
}

// Date values count days from 0001-01-01 (day 1), timestamps milliseconds
// from the same origin; 693594 days lie between it and 1899-12-30.
constexpr double Date_value_offset = 693594.0;
constexpr double Ms_per_day = 86400000.0;

// One field as pxlib reports it, with its name in UTF-8. The length is the number of bytes it
// takes in the record, by which Read steps from field to field; decimals is used for BCD only.
struct Px_field {
  std::string name;
  int type;
  int length;
  int decimals;
};

// One open table together with everything pxlib allocates for it. Open must have succeeded before
// the other methods are used. It cannot be copied, since two copies would free the same document
// and blocks.
class Paradox_file {
 public:
  Paradox_file() = default;
  ~Paradox_file() {
    if (doc_) {
      PX_close(doc_);
      PX_delete(doc_);
    }
    // PX_delete has handed its blocks back through Px_free, which removes them from the set, so
    // only leftovers remain here. Run before PX_delete, this loop would free blocks that pxlib
    // still uses.
    for (void* m : memory_.blocks) std::free(m);
  }
  Paradox_file(const Paradox_file&) = delete;
  Paradox_file& operator=(const Paradox_file&) = delete;

  // For one call per object: the field list and the record size are added to, not reset. The order
  // matters, as pxlib gets the stream only after the structure check has passed.
  bool Open(const std::string& path, std::string& why) {
    if (!file_.Open(path, why)) return false;
    if (!Check_paradox_structure(file_, why)) return false;
    doc_ = PX_new3(Px_error, Px_alloc, Px_realloc, Px_free, &memory_);
    if (!doc_) return why = "out of memory", false;
    if (PX_open_fp(doc_, file_.Stream_at_start()) < 0)
      return why = Px_reason("cannot be opened"), false;
    const int n = PX_get_num_fields(doc_);
    pxfield_t* f = PX_get_fields(doc_);
    if (n < 1 || !f) return why = "has no fields", false;
    for (int i = 0; i < n; ++i) {
      Px_field fd{Cp1257_to_utf8(f[i].px_fname ? f[i].px_fname : ""),
                  static_cast<unsigned char>(f[i].px_ftype), f[i].px_flen, f[i].px_fdc};
      if (fd.name.empty()) return why = "field " + std::to_string(i + 1) + " has no name", false;
      record_size_ += fd.length;
      fields_.push_back(fd);
    }
    // Read walks the record buffer by the field lengths, so a sum that differs from pxlib's record
    // size could lead it past the end.
    if (record_size_ != PX_get_recordsize(doc_)) return why = "fields do not fill the record", false;
    key_fields_ = std::clamp(doc_->px_head ? doc_->px_head->px_primarykeyfields : 0, 0, n);
    return true;
  }
  const std::vector<Px_field>& Fields() const { return fields_; }
  int Record_count() { return PX_get_num_records(doc_); }
  int Key_fields() const { return key_fields_; }

  // The values of one record, one per field.
  bool Read(int recno, std::vector<Db_value>& values, std::string& why) {
    // Records count from 0 here and from 1 in the messages. The old error text is cleared first so
    // that a failure does not quote an earlier record's message.
    record_.assign(static_cast<size_t>(record_size_), 0);
    memory_.error.clear();
    if (!PX_get_record(doc_, recno, record_.data()))
      return why = Px_reason("record " + std::to_string(recno + 1) + " cannot be read"), false;
    values.clear();
    size_t at = 0;
    for (const Px_field& f : fields_) {
      char* p = record_.data() + at;
      at += static_cast<size_t>(f.length);
      // What the pxlib getters return: above 0 a value, 0 none, so v stays null, and below 0 a
      // failure, which ends the read after the switch.
      int got = 0;
      Db_value v;
      // A blank field is all zero bytes, whatever its type; pxlib reads a
      // blank long integer or date as the lowest number instead.
      if (std::all_of(p, p + f.length, [](char c) { return c == 0; })) {
        // A stored zero does not fall in here: Paradox keeps numbers with the top bit turned over,
        // so a short 0 is the bytes 80 00.
        values.push_back(std::move(v));
        continue;
      }
      switch (f.type) {
        case pxfAlpha: {
          char* s = nullptr;
          got = PX_get_data_alpha(doc_, p, f.length, &s);
          // Text shorter than its field ends at the first zero byte, text that fills the field at
          // its length. The buffer goes back through the document's own free, which keeps the set
          // of blocks right.
          if (got > 0 && s) v = Cp1257_to_utf8(std::string(s, strnlen(s, static_cast<size_t>(f.length))));
          if (s) doc_->free(doc_, s);
          break;
        }
        case pxfShort: {
          short n = 0;
          got = PX_get_data_short(doc_, p, f.length, &n);
          if (got > 0) v = static_cast<int64_t>(n);
          break;
        }
        case pxfLong:
        case pxfAutoInc:
        case pxfDate:
        case pxfTime: {
          long n = 0;
          got = PX_get_data_long(doc_, p, f.length, &n);
          // Dates become days from 1899-12-30 and times fractions of a day: date 693596 gives 2.0,
          // which is 1900-01-01, and time 21600000 gives 0.25, six in the morning.
          if (got > 0) {
            if (f.type == pxfDate)
              v = static_cast<double>(n) - Date_value_offset;
            else if (f.type == pxfTime)
              v = static_cast<double>(n) / Ms_per_day;
            else
              v = static_cast<int64_t>(n);
          }
          break;
        }
        case pxfNumber:
        case pxfCurrency:
        case pxfTimestamp: {
          double d = 0;
          got = PX_get_data_double(doc_, p, f.length, &d);
          // Milliseconds become days before the origin is moved: a stamp of 693596.5 days gives
          // 2.5, noon on 1900-01-01.
          if (got > 0) v = f.type == pxfTimestamp ? d / Ms_per_day - Date_value_offset : d;
          break;
        }
        case pxfLogical: {
          char c = 0;
          got = PX_get_data_byte(doc_, p, f.length, &c);
          if (got > 0) v = static_cast<int64_t>(c != 0);
          break;
        }
        case pxfBCD: {
          char* s = nullptr;
          got = PX_get_data_bcd(doc_, reinterpret_cast<unsigned char*>(p), f.decimals, &s);
          if (got > 0 && s) {
            char* end = nullptr;
            const double d = std::strtod(s, &end);
            // A number only when strtod uses up the whole text: "125" becomes 125.0, while "12x"
            // or an empty text is kept as text.
            v = end && *end == '\0' && end != s ? Db_value(d) : Db_value(std::string(s));
          }
          if (s) doc_->free(doc_, s);
          break;
        }
        default:
          // Bytes, memos and other large objects hold nothing the
          // configuration uses; they stay null.
          break;
      }
      if (got < 0)
        return why = Px_reason("field " + f.name + " of record " + std::to_string(recno + 1) +
                               " cannot be read"),
               false;
      values.push_back(std::move(v));
    }
    return true;
  }

 private:
  std::string Px_reason(const std::string& what) const {
    return memory_.error.empty() ? what : what + " (" + memory_.error + ")";
  }
  // Closed as a member, after the destructor has closed the document.
  File_reader file_;
  pxdoc_t* doc_ = nullptr;
  Px_memory memory_;
  std::vector<Px_field> fields_;
  std::vector<char> record_;
  int record_size_ = 0;
  int key_fields_ = 0;
};

// The types match what Read delivers: dates, times and timestamps are REAL because they arrive as
// fractional days, BCD is NUMERIC because it may arrive as a number or as text, and the BLOB
// fields arrive as null.
const char* Sql_type_of_field(int type) {
  switch (type) {
    case pxfAlpha:
      return "TEXT";
    case pxfShort:
    case pxfLong:
    case pxfAutoInc:
    case pxfLogical:
      return "INTEGER";
    case pxfNumber:
    case pxfCurrency:
    case pxfDate:
    case pxfTime:
    case pxfTimestamp:
      return "REAL";
    case pxfBCD:
      return "NUMERIC";
    default:
      return "BLOB";
  }
}

// Writes one Paradox table into the database; the caller's transaction keeps
// a failed table from leaving anything behind.
bool Import_table(Config_database& db, const std::string& table, const std::string& path,
                  int64_t& rows, std::string& error) {
  rows = 0;
  Paradox_file px;
  std::string why;
  if (!px.Open(path, why)) return error = path + ": " + why, false;
  try {
    const Config_table* def = Find_config_table(table);
    std::vector<std::string> columns;
    std::vector<size_t> keys;  // positions of the key fields, which may not be null
    if (def) {
      // Only the columns the file has: an older table stays an older table,
      // so the loaders' checks for newer columns still see what it lacks.
      auto in_file = [&](const char* column) {
        return std::any_of(px.Fields().begin(), px.Fields().end(),
                           [&](const Px_field& f) { return Same_name(column, f.name); });
      };
      // A cut-down definition for this file alone, holding the configured columns and indexes that
      // the file has fields for. The shared definition itself is left as it is.
      Config_table present{def->name, def->key, {}, {}};
      for (const Config_column& c : def->columns)
        if (in_file(c.name)) present.columns.push_back(c);
      for (const char* column : def->indexes)
        if (in_file(column)) present.indexes.push_back(column);
      if (!in_file(def->key)) return error = path + ": no field " + def->key, false;
      db.Exec(Config_table_sql(present));
      // One entry goes into columns for each field, in the file's order, because Read delivers the
      // values in that order. A field the configuration does not know gets a column of its own, so
      // its data is not lost.
      for (const Px_field& f : px.Fields()) {
        auto c = std::find_if(def->columns.begin(), def->columns.end(),
                              [&](const Config_column& c) { return Same_name(c.name, f.name); });
        if (c == def->columns.end()) {
          db.Exec("ALTER TABLE " + Sql_name(def->name) + " ADD COLUMN " + Sql_name(f.name) + " " +
                  Sql_type_of_field(f.type));
          columns.push_back(f.name);
        } else {
          columns.push_back(c->name);
        }
        if (Same_name(f.name, def->key)) keys.push_back(columns.size() - 1);
      }
      if (keys.empty()) return error = path + ": no field " + def->key, false;
    } else {
      // A table unknown to the configuration is taken over as it stands. Paradox puts the key
      // fields first, so with 2 key fields among A, B and C the key becomes PRIMARY KEY (A, B).
      std::string sql = "CREATE TABLE " + Sql_name(table) + " (";
      std::string key;
      for (size_t i = 0; i < px.Fields().size(); ++i) {
        const Px_field& f = px.Fields()[i];
        sql += (i ? ", " : "") + Sql_name(f.name) + " " + Sql_type_of_field(f.type);
        columns.push_back(f.name);
        if (static_cast<int>(i) < px.Key_fields()) {
          key += (key.empty() ? "" : ", ") + Sql_name(f.name);
          keys.push_back(i);
        }
      }
      if (!key.empty()) sql += ", PRIMARY KEY (" + key + ")";
      db.Exec(sql + ")");
    }
    // Made only now because it names every column, including those added by ALTER TABLE above.
    Row_insert insert(db, def ? std::string(def->name) : table, columns);
    std::vector<Db_value> values;
    const int n = px.Record_count();
    for (int r = 0; r < n; ++r) {
      if (!px.Read(r, values, why)) return error = path + ": " + why, false;
      // An integer key left null would be given the next free number.
      for (size_t k : keys)
        if (std::holds_alternative<std::monostate>(values[k]))
          return error = path + ": record " + std::to_string(r + 1) + " has no " + columns[k],
                 false;
      insert.Run(values);
      ++rows;
    }
  } catch (const std::exception& e) {
    return error = path + ": " + e.what(), false;
  }
  return true;
}

}  // namespace

bool Import_paradox_folder(const std::string& folder, const std::string& target_db_path,
                           std::string& error, std::vector<Imported_table>* imported,
                           const std::vector<std::string>& tables) {
  error.clear();
  // Emptied at the start and filled only at the very end, so after a failure the caller finds an
  // empty list and not the tables done so far.
  if (imported) imported->clear();
  const auto files = Find_paradox_tables(folder, tables);
  if (files.empty()) return error = "no Paradox tables in " + folder, false;
  if (File_exists(target_db_path)) return error = target_db_path + " exists", false;
  // The temporary file lies in the target's folder under a longer name, so an unfinished import
  // never stands under the target's own name.
  std::string temp = target_db_path + ".import-XXXXXX";
  if (!Create_unique_file(temp, error)) return false;
  std::vector<Imported_table> done;
  bool ok = true;
  try {
    auto db = Config_database::Open_file(temp, false);
    // One transaction spans all the tables: if the third of five fails, the first two are rolled
    // back as well.
    db->Begin();
    for (const auto& [table, path] : files) {
      Imported_table t{table, 0};
      if (!Import_table(*db, table, path, t.rows, error)) {
        ok = false;
        break;
      }
      done.push_back(t);
    }
    if (ok)
      db->Commit();
    else
      db->Rollback();
  } catch (const std::exception& e) {
    ok = false;
    // A reason already given by Import_table is kept, for instance when the rollback after it
    // throws too.
    if (error.empty()) error = temp + ": " + e.what();
  }
  // Never over an existing file: a database that appeared meanwhile stays.
  if (ok) ok = Install_file(temp, target_db_path, /*replace=*/false, error);
  if (!ok) {
    // Also reached when the import went well but the file could not be installed.
    File_delete(temp);
    File_delete(temp + "-journal");
    return false;
  }
  if (imported) *imported = std::move(done);
  return true;
}
