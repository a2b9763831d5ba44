// The Ralvo RTU module's parameters: its five tables (the module database,
// SQLite, in rlv_contr_config/ of the working folder), the four module kinds
// with the geometry of their blocks, and every conversion between a table
// value and a parameter word of the module's memory (core/Tool_hand_over's
// Module_common_words and block tables, which the IEC master writes and
// reads). The module window (Ralvo_config.h) decides when they run.
//
// A block is a list of rows of 16 parameter addresses each, of which the
// first "fields" are used: row r field f (1-based) lies at
// base + (r - 1) 16 + f - 1. Fields are numbered by their position in the
// table, SEQ_NO being 0. Main thread only.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/Config_schema.h"
#include "core/Config_store.h"
#include "screens/Table_editor.h"

// ------------------------------------------------------------------ tables

inline constexpr const char* Module_db_alias = "Rlv_c_cfg";
// The folder of the tables under the working folder, and of the backups
// under it.
inline constexpr const char* Module_db_folder = "rlv_contr_config/";
inline constexpr const char* Module_backup_folder = "Pbf/";

// Com_conf, Ana_conf, Digi_conf, DForm_conf and Ctr_conf, fields in order.
const std::vector<Config_table>& Module_tables();
// The table of that name (any case); nullptr for another.
const Config_table* Find_module_table(const std::string& name);
// Whether have, a table's columns, holds name (any case).
bool Has_column(const std::vector<std::string>& have, const char* name);
// The row's value of the column as its kind reads; null when it has none.
Db_value Column_value(const Table_rows& r, const Config_column& c);

// The module database: the working folder's rlv_contr_config/ holds it. On
// the first open a folder of Paradox tables is imported once; tables still
// missing are created, Com_conf with its one row. nullptr (with the reason)
// when it cannot be opened.
std::unique_ptr<Config_database> Open_module_database(const std::string& folder, std::string& error);
// Creates the tables the database lacks (Com_conf with one row).
void Complete_module_tables(Config_database& db);

// The pick lists of the grids, by field name (empty: none).
const std::vector<std::string>& Module_pick_list(const std::string& table, const std::string& field);

// ------------------------------------------------------------------- kinds

enum class Module_kind : uint8_t { Analog, Digital, Control, Combined };

// The version word's module types.
enum Module_type_code_value : int32_t {
  Module_type_unknown = 0,
  Module_type_DI = 1,
  Module_type_AI = 2,
  Module_type_DO = 3,
  Module_type_CMB = 5,
};

// The eleven geometry values; rows 0 for a block the kind lacks.
struct Block_geometry {
  int32_t analog_base = 0, analog_fields = 0, analog_rows = 0;
  int32_t digital_base = 0, digital_fields = 0, digital_rows = 0;
  int32_t formula_fields = 0, formula_rows = 0;
  int32_t control_base = 0, control_fields = 0, control_rows = 0;
  // The formula block starts right after the digital block.
  int32_t Formula_base() const { return digital_base + digital_rows * 16; }
};
Block_geometry Kind_geometry(Module_kind kind);
// Puts the geometry into the hand-over, where the master reads it.
void Apply_geometry(const Block_geometry& g);
// The objects a read of the kind delivers: 256, 832, 192, 416.
int32_t Kind_read_object_count(Module_kind kind);
// The module type a kind expects of the version word.
int32_t Kind_module_type(Module_kind kind);
// The SEQ_NO of a block's row: the combined module numbers its rows across
// the blocks (control 1..4, analog 5..10, digital and formulas 11..22).
int32_t Row_seq_no(Module_kind kind, char block, int32_t row);

// The address of field f of row r of a block; of common word w.
int32_t Block_address(int32_t base, int32_t row, int32_t field);
int32_t Common_address(int32_t word);

// --------------------------------------------------------------- conversions

// The number a text starts with (an optional "-", then digits), not cut to
// 16 bits, so that a value too large for a word is seen as such; 0 without
// digits. Text_to_int16 of the same text is this number wrapped.
int64_t Leading_value(const std::string& text);
// A packed value fits a parameter word: -32768..65535.
inline bool Fits_word(int64_t v) { return v >= -32768 && v <= 65535; }

// What the module's word keeps of a field, as its coding and read-back
// take it: a number past it would be sent as another number, or read back
// as one. A signed word (smallints and reals, in hundredths) holds
// -32768..32767, a 32-bit column's word 0..65535; a value stored minus 1
// one more; word 9's GPS choice its 3 bits and each GPS switch its bit; a
// formula input its byte (-255..255, the sign inverting). For a text with
// a leading number (a list entry) the number. nullopt: the column's own
// range is the field's.
std::optional<Value_range> Module_field_range(const std::string& table, const std::string& field);

// The operator code of a formula's OP_k text: "&", "A", "a" 2; "O", "o",
// "V", "v" 1; "X", "x" 3; anything else 0.
int32_t Operator_code(const std::string& text);

// Type and version the last version word (or VER_NO text) gave.
extern int32_t Module_type_code;
extern int32_t Module_version;

// The read-back text of a word: block 'C' (common, field = word number),
// 'A', 'D', 'F' (formula operator fields), 'S' (control). A value outside
// its list gives its decimal digits, a field without a list "?", another
// block "-". 'C' field 14 sets Module_type_code and Module_version.
std::string Value_to_text(char block, int32_t field, uint16_t word);
// The version word's text: "AI 5.10" for 0x2510.
std::string Version_text(uint16_t word);
// Type and version from a VER_NO text ("AI 5.10": 2 and 5).
void Type_from_version_text(const std::string& text, int32_t& type, int32_t& version);

// ------------------------------------------------------- packing, unpacking

// What stopped a packing: the table, row and field of a value that does not
// fit a word. Empty when all was packed.
struct Pack_error {
  std::string table;
  int32_t row = 0;
  std::string field;
  double value = 0;
  bool Any() const { return !table.empty(); }
  std::string Text() const;
};

// Common words 1..11 from Com_conf's first row.
Pack_error Pack_common(Config_database& db);
// A block's rows from its table, record by record, at most the geometry's
// rows; rows beyond the table keep what the image held. A value that does
// not fit 16 bits after its encoding stops the packing.
Pack_error Pack_analog(Config_database& db, const Block_geometry& g);
Pack_error Pack_digital(Config_database& db, const Block_geometry& g);  // with the formulas
Pack_error Pack_control(Config_database& db, const Block_geometry& g);

// Common words that arrived into Com_conf's row (a missing one leaves its
// field); true when all 1..11, 14 and 15 arrived.
bool Unpack_common(Config_database& db);
// A block's table replaced by the rows of the image, each field whose word
// arrived; true when every word arrived. A digital module of version 4 has
// 20 digital and formula rows.
bool Unpack_analog(Config_database& db, Module_kind kind, const Block_geometry& g);
bool Unpack_digital(Config_database& db, Module_kind kind, const Block_geometry& g, int32_t version);
bool Unpack_control(Config_database& db, Module_kind kind, const Block_geometry& g);
