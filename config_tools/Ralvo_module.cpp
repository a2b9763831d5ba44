#include "config_tools/Ralvo_module.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "core/Common.h"
#include "core/Paradox_import.h"
#include "core/Tool_hand_over.h"
#include "platform/Files.h"

int32_t Module_type_code = 0;
int32_t Module_version = 0;

namespace {
constexpr Column_kind I = Column_kind::integer, T = Column_kind::text, R = Column_kind::real;

std::vector<Config_table> Make_tables() {
  std::vector<Config_table> v;
  v.push_back({"Com_conf",
               "COMM_SPEED",
               {{"COMM_SPEED", T, 16},
                {"CONTR_ADDR", I, 0, 16},
                {"ASDU_ADDR", I, 0, 16},
                {"OBJ_BASE_ADDR", I, 0},
                {"ASDU_LEN", I, 0, 16},
                {"OBJ_LEN", I, 0, 16},
                {"RTS_DCD", T, 16},
                {"PER_REQ_MODE", T, 16},
                {"GPS_ENABLED", T, 16},
                {"REF_VOLT_CORR", I, 0, 16},
                {"VER_NO", T, 16},
                {"SP_BUFF_LEN", I, 0, 16},
                {"PARITY_STOPB", T, 16},
                {"GPS_SHORT_TIME", I, 0, 16},
                {"GPS_DISAB_PROT_SYNC", I, 0, 16}},
               {}});
  v.push_back({"Ana_conf",
               "SEQ_NO",
               {{"SEQ_NO", I, 0, 16},
                {"IN_USE", T, 16},
                {"RANGE", T, 16},
                {"FILTR_COEFF", I, 0},
                {"ZERO_DEAD_ZN", R, 0},
                {"DEADBAND_1", R, 0},
                {"MIN_INTERVAL", I, 0},
                {"DEADBAND_2", R, 0},
                {"DEADB2_TIME", I, 0},
                {"PER_REC_INTERVAL", I, 0},
                {"MIN_ALM", R, 0},
                {"MAX_ALM", R, 0},
                {"MAX_PER_RECS", I, 0, 16}},
               {"SEQ_NO"}});
  v.push_back({"Digi_conf",
               "SEQ_NO",
               {{"SEQ_NO", I, 0, 16},
                {"IN_USE", T, 16},
                {"SGN_TYPE", T, 16},
                {"TIME_TAGGED", T, 8},
                {"DEBOUNCE_TOLERANT", I, 0, 16},
                {"DEBOUNCE_INTOLERANT", I, 0, 16},
                {"CHATTER_TIMES", I, 0, 16},
                {"CHATTER_BASE_TIME", I, 0, 16},
                {"CHATTER_LOCK_OUT_P", I, 0, 16},
                {"COUNTER_DEADB", I, 0, 16}},
               {"SEQ_NO"}});
  Config_table f{"DForm_conf", "SEQ_NO", {{"SEQ_NO", I, 0, 16}, {"LENGTH", I, 0, 16}, {"INP_1", I, 0, 16}}, {"SEQ_NO"}};
  static const char* const ops[] = {"OP_2",  "OP_3",  "OP_4",  "OP_5",  "OP_6",  "OP_7",  "OP_8",
                                    "OP_9",  "OP_10", "OP_11", "OP_12", "OP_13", "OP_14", "OP_15"};
  static const char* const inps[] = {"INP_2",  "INP_3",  "INP_4",  "INP_5",  "INP_6",  "INP_7",  "INP_8",
                                     "INP_9",  "INP_10", "INP_11", "INP_12", "INP_13", "INP_14", "INP_15"};
  for (int k = 0; k < 14; ++k) {
    f.columns.push_back({ops[k], T, 10});
    f.columns.push_back({inps[k], I, 0, 16});
  }
  v.push_back(f);
  v.push_back({"Ctr_conf",
               "SEQ_NO",
               {{"SEQ_NO", I, 0, 16},
                {"IN_USE", T, 16},
                {"DIRECT_EXEC", T, 16},
                {"SHORT_P_TIME", I, 0},
                {"SHORT_PULSES", I, 0, 16},
                {"LONG_P_TIME", I, 0},
                {"LONG_PULSES", I, 0, 16}},
               {"SEQ_NO"}});
  return v;
}

using List = std::vector<std::string>;
const List Speed_picks = {"0 (9600)", "1 (200)",  "2 (300)",  "3 (600)",   "4 (1200)",
                          "5 (2400)", "6 (4800)", "7 (9600)", "8 (19200)", "9 (38400)"};
const List Rts_picks = {"0 - Online", "1 - Online RTS/CTS", "2 - Offline RTS"};
const List Per_req_picks = {"0 - Req. per.", "1 - Spont. per."};
const List Gps_picks = {"0 - No", "1 - RLV-GPS", "2 - Hopf 6870"};
const List Parity_picks = {"0 - No", "1 - Odd", "2 - Even", "16 - No; 2 SB", "17 - Odd; 2 SB", "18 - Even; 2 SB"};
const List Input_use_picks = {"0 - In use", "1 - Removed", "2 - In use"};
const List Range_picks = {"0 - +- 5 mA",   "1 - 0...5 mA",  "2 - +- 10 mA",  "3 - 0...10 mA",
                          "4 - +- 20 mA", "5 - 0...20 mA", "6 - 4...20 mA", "7 - +- 10 V"};
const List Signal_picks = {"0 - Single", "1 - Double", "2 - Counter", "3 - Counter(double)"};
const List Tagged_picks = {"0 - Yes", "1 - No"};
const List Control_use_picks = {"0 - Removed", "1 - Removed", "2 - In use"};
const List Direct_picks = {"0 - No", "1 - Yes"};
const List Operator_picks = {"OR", "AND", "XOR", " "};
const List No_picks;

// The read-back texts of a list by value; the speed list reads back in the
// " - " form.
struct Text_of_value {
  int32_t value;
  const char* text;
};
const std::vector<Text_of_value> Speed_texts = {{0, "0 - 9600"}, {1, "1 - 200"},  {2, "2 - 300"},  {3, "3 - 600"},
                                                {4, "4 - 1200"}, {5, "5 - 2400"}, {6, "6 - 4800"}, {7, "7 - 9600"},
                                                {8, "8 - 19200"}, {9, "9 - 38400"}};
const std::vector<Text_of_value> Per_req_texts = {{0, "0 - Req.per."}, {1, "1 - Spont.per"}};

std::string From_list(const List& picks, int32_t value) {
  for (const std::string& p : picks)
    if (Text_to_int16(p) == value) return p;
  return std::to_string(value);
}
std::string From_texts(const std::vector<Text_of_value>& texts, int32_t value) {
  for (const Text_of_value& t : texts)
    if (t.value == value) return t.text;
  return std::to_string(value);
}

// How a field becomes a word and back.
enum class Coding : uint8_t {
  Leading,         // the number a pick-list text starts with; back: its text
  Value,           // the value; back: the word
  Hundredths,      // value x 100 rounded; back: word / 100
  Minus_one,       // value - 1; back: word + 1
  Positive,        // the value, 0 when not positive; back: the word
  Positive_minus,  // value - 1, 0 when not positive; back: word + 1
};
struct Field_coding {
  const char* field;
  Coding coding;
};
const std::vector<Field_coding> Analog_fields = {
    {"IN_USE", Coding::Leading},         {"RANGE", Coding::Leading},      {"FILTR_COEFF", Coding::Value},
    {"ZERO_DEAD_ZN", Coding::Hundredths}, {"DEADBAND_1", Coding::Hundredths}, {"MIN_INTERVAL", Coding::Value},
    {"DEADBAND_2", Coding::Hundredths},   {"DEADB2_TIME", Coding::Value},  {"PER_REC_INTERVAL", Coding::Value},
    {"MIN_ALM", Coding::Hundredths},      {"MAX_ALM", Coding::Hundredths}};
const std::vector<Field_coding> Digital_fields = {
    {"IN_USE", Coding::Leading},          {"SGN_TYPE", Coding::Leading},          {"TIME_TAGGED", Coding::Leading},
    {"DEBOUNCE_TOLERANT", Coding::Value}, {"DEBOUNCE_INTOLERANT", Coding::Value}, {"CHATTER_TIMES", Coding::Value},
    {"CHATTER_BASE_TIME", Coding::Value}, {"CHATTER_LOCK_OUT_P", Coding::Value},  {"COUNTER_DEADB", Coding::Value}};
const std::vector<Field_coding> Control_fields = {
    {"IN_USE", Coding::Leading},        {"DIRECT_EXEC", Coding::Leading}, {"SHORT_P_TIME", Coding::Positive},
    {"SHORT_PULSES", Coding::Positive_minus}, {"LONG_P_TIME", Coding::Positive}, {"LONG_PULSES", Coding::Positive_minus}};
// Common words 1..11 (nullptr: a word the window does not set).
const Field_coding Common_fields[12] = {
    {nullptr, Coding::Value},          {"COMM_SPEED", Coding::Leading},  {"CONTR_ADDR", Coding::Minus_one},
    {"ASDU_ADDR", Coding::Minus_one},  {"OBJ_BASE_ADDR", Coding::Value}, {"ASDU_LEN", Coding::Minus_one},
    {"OBJ_LEN", Coding::Minus_one},    {"RTS_DCD", Coding::Leading},     {"PER_REQ_MODE", Coding::Leading},
    {"GPS_ENABLED", Coding::Leading},  {"REF_VOLT_CORR", Coding::Value}, {"PARITY_STOPB", Coding::Leading}};

std::string Text_field(const Table_rows& r, const char* field) {
  if (!r.Has_column(field)) return "";
  return r.Text(field).value_or("");
}
double Number_field(const Table_rows& r, const char* field) {
  if (!r.Has_column(field)) return 0;
  return r.Float(field).value_or(0);
}

// The word of a field before its check: 64 bits, so that a value past a
// word is seen as such.
int64_t Encode(const Table_rows& r, const Field_coding& c) {
  if (c.coding == Coding::Leading) return Leading_value(Text_field(r, c.field));
  const double v = Number_field(r, c.field);
  if (!std::isfinite(v) || std::fabs(v) > 1e12) return INT64_MAX;
  switch (c.coding) {
    case Coding::Hundredths: return std::llround(v * 100);
    case Coding::Minus_one: return std::llround(v) - 1;
    case Coding::Positive: return v > 0 ? std::llround(v) : 0;
    case Coding::Positive_minus: return v > 0 ? std::llround(v) - 1 : 0;
    default: return std::llround(v);
  }
}

const Config_column* Column_of(const std::string& table, const std::string& field) {
  const Config_table* t = Find_module_table(table);
  if (!t) return nullptr;
  for (const Config_column& c : t->columns)
    if (Same_name(c.name, field)) return &c;
  return nullptr;
}

// A word read back into a field's value: a list text, or a number (signed
// for smallints and reals, as the module keeps them; a 32-bit column takes
// the word as it came, 0..65535).
Db_value Decode(const std::string& table, char block, int32_t field, const Field_coding& c, uint16_t word) {
  const auto s = static_cast<int16_t>(word);
  const Config_column* col = Column_of(table, c.field);
  const bool wide = col && col->kind == Column_kind::integer && col->bits == 32;
  switch (c.coding) {
    case Coding::Leading: return Value_to_text(block, field, word);
    case Coding::Hundredths: return s / 100.0;
    case Coding::Minus_one:
    case Coding::Positive_minus: return int64_t{wide ? word : s} + 1;
    default: return int64_t{wide ? word : s};
  }
}

Pack_error Too_large(const char* table, int32_t row, const char* field, int64_t v) {
  Pack_error e;
  e.table = table;
  e.row = row;
  e.field = field;
  e.value = static_cast<double>(v);
  return e;
}

Pack_error Pack_block(Config_database& db, const char* table, const std::vector<Field_coding>& codings,
                      Tool_word* words, int32_t fields, int32_t rows) {
  if (rows <= 0 || !db.Has_table(table)) return {};
  auto r = db.Read(table, "SEQ_NO");
  const int32_t used = std::min<int32_t>(fields, static_cast<int32_t>(codings.size()));
  for (int32_t row = 1; row <= rows && r->Next(); ++row) {
    for (int32_t f = 1; f <= used; ++f) {
      const int64_t v = Encode(*r, codings[f - 1]);
      if (!Fits_word(v)) return Too_large(table, row, codings[f - 1].field, v);
      if (Tool_word* w = Module_block_word(words, row, f)) w->Value = static_cast<uint16_t>(v);
    }
  }
  return {};
}

// A formula operand: low byte abs(input) - 1, bit 15 for an inverted input.
uint16_t Operand_word(int64_t input) {
  const int64_t a = input < 0 ? -input : input;
  return static_cast<uint16_t>(((a - 1) & 0xFF) | (input < 0 ? 0x8000 : 0));
}
int64_t Operand_input(uint16_t word) {
  const int64_t n = ((word & 0xFF) + 1) & 0xFF;
  return (word & 0x8000) ? -n : n;
}
std::string Operator_text(uint16_t code) {
  switch (code) {
    case 1: return "OR";
    case 2: return "AND";
    case 3: return "XOR";
    case 0: return "";
    default: return std::to_string(code);
  }
}

std::string Op_name(int k) { return "OP_" + std::to_string(k); }
std::string Inp_name(int k) { return "INP_" + std::to_string(k); }

Pack_error Pack_formulas(Config_database& db, const Block_geometry& g) {
  if (g.formula_rows <= 0 || !db.Has_table("DForm_conf")) return {};
  auto r = db.Read("DForm_conf", "SEQ_NO");
  for (int32_t row = 1; row <= g.formula_rows && r->Next(); ++row) {
    const int64_t length = std::llround(Number_field(*r, "LENGTH"));
    if (!Fits_word(length)) return Too_large("DForm_conf", row, "LENGTH", length);
    auto put = [&](int32_t field, uint16_t v) {
      if (Tool_word* w = Module_block_word(Module_formula_table, row, field)) w->Value = v;
    };
    put(1, static_cast<uint16_t>(length));
    put(2, Operand_word(std::llround(Number_field(*r, "INP_1"))));
    for (int k = 2; k <= 15; ++k) {
      const auto op = static_cast<uint16_t>(Operator_code(Text_field(*r, Op_name(k).c_str())) << 8);
      put(k + 1, static_cast<uint16_t>(op | Operand_word(std::llround(Number_field(*r, Inp_name(k).c_str())))));
    }
  }
  return {};
}

// A block's table in place of its rows: SEQ_NO and each field whose word
// arrived. True when every word arrived.
bool Unpack_block(Config_database& db, const char* table, char block, const std::vector<Field_coding>& codings,
                  Tool_word* words, int32_t fields, int32_t rows, Module_kind kind) {
  if (!db.Has_table(table)) Complete_module_tables(db);
  bool complete = true;
  const int32_t used = std::min<int32_t>(fields, static_cast<int32_t>(codings.size()));
  db.Begin();
  try {
    db.Delete_all(table);
    for (int32_t row = 1; row <= rows; ++row) {
      std::vector<std::string> columns{"SEQ_NO"};
      std::vector<Db_value> values{int64_t{Row_seq_no(kind, block, row)}};
      for (int32_t f = 1; f <= used; ++f) {
        const Tool_word* w = Module_block_word(words, row, f);
        if (!w || !w->Confirmed) {
          complete = false;
          continue;
        }
        columns.push_back(codings[f - 1].field);
        values.push_back(Decode(table, block, f, codings[f - 1], w->Value));
      }
      db.Insert(table, columns, values);
    }
    db.Commit();
  } catch (...) {
    db.Rollback();
    throw;
  }
  return complete;
}
}  // namespace

std::optional<Value_range> Module_field_range(const std::string& table, const std::string& field) {
  const Config_column* col = Column_of(table, field);
  if (!col) return std::nullopt;
  const std::vector<Field_coding>* codings = nullptr;
  if (Same_name(table, "Com_conf")) {
    if (Same_name(field, "GPS_ENABLED")) return Value_range{0, 7, 0};
    if (Same_name(field, "GPS_SHORT_TIME") || Same_name(field, "GPS_DISAB_PROT_SYNC")) return Value_range{0, 1, 0};
    // The module's IEC 60870-5-101 link: addresses from 1 (the word holds
    // the address less one) up to what the smallint column keeps, an ASDU
    // address of 1 or 2 octets, an object address of 1 to 3.
    if (Same_name(field, "CONTR_ADDR") || Same_name(field, "ASDU_ADDR")) return Value_range{1, 32767, 0};
    if (Same_name(field, "ASDU_LEN")) return Value_range{1, 2, 0};
    if (Same_name(field, "OBJ_LEN")) return Value_range{1, 3, 0};
  } else if (Same_name(table, "Ana_conf")) {
    codings = &Analog_fields;
  } else if (Same_name(table, "Digi_conf")) {
    codings = &Digital_fields;
  } else if (Same_name(table, "Ctr_conf")) {
    codings = &Control_fields;
  } else if (Same_name(table, "DForm_conf")) {
    if (Same_name(field.substr(0, 4), "INP_")) return Value_range{-255, 255, 0};
    return std::nullopt;
  }
  const Field_coding* coding = nullptr;
  if (codings) {
    for (const Field_coding& c : *codings)
      if (Same_name(c.field, field)) coding = &c;
  } else {
    for (const Field_coding& c : Common_fields)
      if (c.field && Same_name(c.field, field)) coding = &c;
  }
  if (!coding) return std::nullopt;
  const bool wide = col->kind == Column_kind::integer && col->bits == 32;
  const double least = wide ? 0 : -32768, greatest = wide ? 65535 : 32767;
  // A smallint column holds no more than its word's value plus 1.
  const double column_greatest = col->kind == Column_kind::integer && !wide ? 32767 : greatest + 1;
  switch (coding->coding) {
    case Coding::Leading:
    case Coding::Value: return Value_range{least, greatest, 0};
    case Coding::Hundredths: return Value_range{least / 100, greatest / 100, 2};
    case Coding::Minus_one: return Value_range{least + 1, std::min(greatest + 1, column_greatest), 0};
    case Coding::Positive: return Value_range{0, greatest, 0};
    case Coding::Positive_minus: return Value_range{0, std::min(greatest + 1, column_greatest), 0};
  }
  return std::nullopt;
}

int64_t Leading_value(const std::string& text) {
  size_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) i = 1;
  int64_t acc = 0;
  // Large numbers stop growing past what any word holds, and stay too large.
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    if (acc < 1000000000) acc = acc * 10 + (text[i] - '0');
  return negative ? -acc : acc;
}

const std::vector<Config_table>& Module_tables() {
  static const std::vector<Config_table> tables = Make_tables();
  return tables;
}

Db_value Column_value(const Table_rows& r, const Config_column& c) {
  switch (c.kind) {
    case Column_kind::text:
      if (auto v = r.Text(c.name)) return *v;
      return {};
    case Column_kind::integer:
      if (auto v = r.Int(c.name)) return *v;
      return {};
    default:
      if (auto v = r.Float(c.name)) return *v;
      return {};
  }
}

bool Has_column(const std::vector<std::string>& have, const char* name) {
  for (const std::string& h : have)
    if (Same_name(h, name)) return true;
  return false;
}

const Config_table* Find_module_table(const std::string& name) {
  for (const Config_table& t : Module_tables())
    if (Same_name(t.name, name)) return &t;
  return nullptr;
}

void Complete_module_tables(Config_database& db) {
  for (const Config_table& t : Module_tables()) {
    if (db.Has_table(t.name)) continue;
    db.Exec(Config_table_sql(t));
    if (std::string(t.name) == "Com_conf")
      db.Insert("Com_conf", {"COMM_SPEED", "CONTR_ADDR", "ASDU_ADDR", "OBJ_BASE_ADDR", "ASDU_LEN", "OBJ_LEN",
                             "RTS_DCD", "PER_REQ_MODE", "GPS_ENABLED", "REF_VOLT_CORR", "PARITY_STOPB",
                             "GPS_SHORT_TIME", "GPS_DISAB_PROT_SYNC"},
                {std::string("7 (9600)"), int64_t{1}, int64_t{1}, int64_t{0}, int64_t{1}, int64_t{1},
                 std::string("0 - Online"), std::string("0 - Req. per."), std::string("0 - No"), int64_t{0},
                 std::string("2 - Even"), int64_t{0}, int64_t{0}});
  }
}

std::unique_ptr<Config_database> Open_module_database(const std::string& folder, std::string& error) {
  std::vector<std::string> names;
  for (const Config_table& t : Module_tables()) names.push_back(t.name);
  try {
    if (!File_exists(folder)) Make_folder(folder);
    const std::string path = Database_file(folder, Module_db_alias);
    if (!File_exists(path) && !Find_paradox_tables(folder, names).empty() &&
        !Import_paradox_folder(folder, path, error, nullptr, names))
      return nullptr;
    auto db = Config_database::Open_file(path);
    Complete_module_tables(*db);
    return db;
  } catch (const std::exception& e) {
    error = e.what();
    return nullptr;
  }
}

const std::vector<std::string>& Module_pick_list(const std::string& table, const std::string& field) {
  const std::string t = table, f = field;
  if (Same_name(t, "Com_conf")) {
    if (Same_name(f, "COMM_SPEED")) return Speed_picks;
    if (Same_name(f, "RTS_DCD")) return Rts_picks;
    if (Same_name(f, "PER_REQ_MODE")) return Per_req_picks;
    if (Same_name(f, "GPS_ENABLED")) return Gps_picks;
    if (Same_name(f, "PARITY_STOPB")) return Parity_picks;
  } else if (Same_name(t, "Ana_conf") || Same_name(t, "Digi_conf")) {
    if (Same_name(f, "IN_USE")) return Input_use_picks;
    if (Same_name(f, "RANGE")) return Range_picks;
    if (Same_name(f, "SGN_TYPE")) return Signal_picks;
    if (Same_name(f, "TIME_TAGGED")) return Tagged_picks;
  } else if (Same_name(t, "Ctr_conf")) {
    if (Same_name(f, "IN_USE")) return Control_use_picks;
    if (Same_name(f, "DIRECT_EXEC")) return Direct_picks;
  } else if (Same_name(t, "DForm_conf") && f.rfind("OP_", 0) == 0) {
    return Operator_picks;
  }
  return No_picks;
}

Block_geometry Kind_geometry(Module_kind kind) {
  Block_geometry g;
  switch (kind) {
    case Module_kind::Analog:
      g.analog_base = 0xFC40, g.analog_rows = 12, g.analog_fields = 9;
      break;
    case Module_kind::Digital:
      g.digital_base = 0xFC40, g.digital_rows = 24, g.digital_fields = 9;
      g.formula_rows = 24, g.formula_fields = 16;
      break;
    case Module_kind::Control:
      g.control_base = 0xFC40, g.control_rows = 10, g.control_fields = 6;
      break;
    case Module_kind::Combined:
      g.analog_base = 0xFC40, g.analog_rows = 6, g.analog_fields = 11;
      g.digital_base = 0xFCA0, g.digital_rows = 12, g.digital_fields = 9;
      g.formula_rows = 12, g.formula_fields = 16;
      g.control_base = 0xFE20, g.control_rows = 4, g.control_fields = 6;
      break;
  }
  return g;
}

void Apply_geometry(const Block_geometry& g) {
  Module_analog_base = g.analog_base, Module_analog_fields = g.analog_fields, Module_analog_rows = g.analog_rows;
  Module_digital_base = g.digital_base, Module_digital_fields = g.digital_fields;
  Module_digital_rows = g.digital_rows;
  Module_formula_fields = g.formula_fields, Module_formula_rows = g.formula_rows;
  Module_control_base = g.control_base, Module_control_fields = g.control_fields;
  Module_control_rows = g.control_rows;
}

int32_t Kind_read_object_count(Module_kind kind) {
  switch (kind) {
    case Module_kind::Analog: return 256;
    case Module_kind::Digital: return 832;
    case Module_kind::Control: return 192;
    case Module_kind::Combined: return 416;
  }
  return 0;
}

int32_t Kind_module_type(Module_kind kind) {
  switch (kind) {
    case Module_kind::Analog: return Module_type_AI;
    case Module_kind::Digital: return Module_type_DI;
    case Module_kind::Control: return Module_type_DO;
    case Module_kind::Combined: return Module_type_CMB;
  }
  return Module_type_unknown;
}

int32_t Row_seq_no(Module_kind kind, char block, int32_t row) {
  if (kind != Module_kind::Combined) return row;
  switch (block) {
    case 'A': return 4 + row;
    case 'D': case 'F': return 10 + row;
    default: return row;
  }
}

int32_t Block_address(int32_t base, int32_t row, int32_t field) { return base + (row - 1) * 16 + (field - 1); }
int32_t Common_address(int32_t word) { return Module_common_ioa + word - 1; }

int32_t Operator_code(const std::string& text) {
  if (text.empty()) return 0;
  switch (text[0]) {
    case '&': case 'A': case 'a': return 2;
    case 'O': case 'o': case 'V': case 'v': return 1;
    case 'X': case 'x': return 3;
    default: return 0;
  }
}

std::string Version_text(uint16_t word) {
  std::string type;
  switch (word >> 12) {
    case Module_type_DI: type = "DI"; break;
    case Module_type_AI: type = "AI"; break;
    case Module_type_DO: type = "DO"; break;
    case Module_type_CMB: type = "CMB"; break;
    default: type = " ?"; break;
  }
  const std::string digits = Byte_to_hex2(static_cast<uint8_t>(word >> 8)) + "." +
                             Byte_to_hex2(static_cast<uint8_t>(word & 0xFF));
  return type + " " + digits.substr(1);
}

void Type_from_version_text(const std::string& text, int32_t& type, int32_t& version) {
  const size_t blank = text.find(' ');
  const std::string name = text.substr(0, blank);
  type = name == "DI" ? Module_type_DI : name == "AI" ? Module_type_AI : name == "DO" ? Module_type_DO
       : name == "CMB" ? Module_type_CMB : Module_type_unknown;
  version = 0;
  if (blank != std::string::npos && blank + 1 < text.size() && text[blank + 1] >= '0' && text[blank + 1] <= '9')
    version = text[blank + 1] - '0';
}

std::string Value_to_text(char block, int32_t field, uint16_t word) {
  const int32_t v = static_cast<int16_t>(word);
  switch (block) {
    case 'C':
      switch (field) {
        case 1: return From_texts(Speed_texts, v);
        case 7: return From_list(Rts_picks, v);
        case 8: return From_texts(Per_req_texts, v);
        case 9: return From_list(Gps_picks, v);
        case 11: return From_list(Parity_picks, v);
        case 14: {
          const int32_t type = word >> 12;
          const bool known = type == Module_type_DI || type == Module_type_AI || type == Module_type_DO ||
                             type == Module_type_CMB;
          Module_type_code = known ? type : Module_type_unknown;
          Module_version = (word >> 8) & 0x0F;
          return Version_text(word);
        }
        default: return "?";
      }
    case 'A':
      if (field == 1) return From_list(Input_use_picks, v);
      if (field == 2) return From_list(Range_picks, v);
      return "?";
    case 'D':
      if (field == 1) return From_list(Input_use_picks, v);
      if (field == 2) return From_list(Signal_picks, v);
      if (field == 3) return From_list(Tagged_picks, v);
      return "?";
    case 'S':
      if (field == 1) return From_list(Control_use_picks, v);
      if (field == 2) return From_list(Direct_picks, v);
      return "?";
    case 'F':
      return Operator_text(static_cast<uint16_t>(word & 0x7F));
    default:
      return "-";
  }
}

std::string Pack_error::Text() const {
  char number[32];
  std::snprintf(number, sizeof number, "%g", value);
  return table + " row " + std::to_string(row) + ", " + field + ": " + number + " does not fit a parameter word";
}

Pack_error Pack_common(Config_database& db) {
  if (!db.Has_table("Com_conf")) return {};
  auto r = db.Read("Com_conf", "COMM_SPEED");
  if (!r->Next()) return {};
  for (int w = 1; w <= 11; ++w) {
    int64_t v = Encode(*r, Common_fields[w]);
    if (w == 9) {
      if (Number_field(*r, "GPS_SHORT_TIME") != 0) v |= 8;
      if (Number_field(*r, "GPS_DISAB_PROT_SYNC") != 0) v |= 0x10;
    }
    if (!Fits_word(v)) return Too_large("Com_conf", 1, Common_fields[w].field, v);
    Module_common_words[w].Value = static_cast<uint16_t>(v);
  }
  return {};
}

Pack_error Pack_analog(Config_database& db, const Block_geometry& g) {
  return Pack_block(db, "Ana_conf", Analog_fields, Module_analog_table, g.analog_fields, g.analog_rows);
}

Pack_error Pack_digital(Config_database& db, const Block_geometry& g) {
  Pack_error e = Pack_block(db, "Digi_conf", Digital_fields, Module_digital_table, g.digital_fields, g.digital_rows);
  if (e.Any()) return e;
  return Pack_formulas(db, g);
}

Pack_error Pack_control(Config_database& db, const Block_geometry& g) {
  return Pack_block(db, "Ctr_conf", Control_fields, Module_control_table, g.control_fields, g.control_rows);
}

bool Unpack_common(Config_database& db) {
  if (!db.Has_table("Com_conf")) Complete_module_tables(db);
  const Config_table& t = *Find_module_table("Com_conf");
  // The one row as it is, changed by the words that arrived, written back
  // whole: the row has no key of its own.
  std::vector<std::string> columns;
  std::vector<Db_value> values;
  const std::vector<std::string> have = db.Columns("Com_conf");
  auto r = db.Read("Com_conf", "COMM_SPEED");
  const bool row = r->Next();
  for (const Config_column& c : t.columns) {
    if (!Has_column(have, c.name)) continue;
    columns.push_back(c.name);
    values.push_back(row ? Column_value(*r, c) : Db_value{});
  }
  auto set = [&](const std::string& field, Db_value v) {
    for (size_t i = 0; i < columns.size(); ++i)
      if (Same_name(columns[i], field)) values[i] = std::move(v);
  };
  bool complete = true;
  auto arrived = [&](int w) {
    if (!Module_common_words[w].Confirmed) complete = false;
    return Module_common_words[w].Confirmed != 0;
  };
  for (int w = 1; w <= 11; ++w) {
    if (!arrived(w)) continue;
    const uint16_t word = Module_common_words[w].Value;
    if (w == 9) {
      set("GPS_ENABLED", Value_to_text('C', 9, word & 7));
      set("GPS_SHORT_TIME", int64_t{(word & 8) ? 1 : 0});
      set("GPS_DISAB_PROT_SYNC", int64_t{(word & 0x10) ? 1 : 0});
    } else {
      set(Common_fields[w].field, Decode("Com_conf", 'C', w, Common_fields[w], word));
    }
  }
  if (arrived(14)) set("VER_NO", Value_to_text('C', 14, Module_common_words[14].Value));
  if (arrived(15)) set("SP_BUFF_LEN", int64_t{static_cast<int16_t>(Module_common_words[15].Value)});
  r.reset();
  db.Begin();
  try {
    db.Delete_all("Com_conf");
    db.Insert("Com_conf", columns, values);
    db.Commit();
  } catch (...) {
    db.Rollback();
    throw;
  }
  return complete;
}

bool Unpack_analog(Config_database& db, Module_kind kind, const Block_geometry& g) {
  return Unpack_block(db, "Ana_conf", 'A', Analog_fields, Module_analog_table, g.analog_fields, g.analog_rows, kind);
}

bool Unpack_digital(Config_database& db, Module_kind kind, const Block_geometry& g, int32_t version) {
  const bool v4 = kind == Module_kind::Digital && version == 4;
  const int32_t rows = v4 ? 20 : g.digital_rows, formula_rows = v4 ? 20 : g.formula_rows;
  bool complete =
      Unpack_block(db, "Digi_conf", 'D', Digital_fields, Module_digital_table, g.digital_fields, rows, kind);
  if (!db.Has_table("DForm_conf")) Complete_module_tables(db);
  db.Begin();
  try {
    db.Delete_all("DForm_conf");
    for (int32_t row = 1; row <= formula_rows; ++row) {
      std::vector<std::string> columns{"SEQ_NO"};
      std::vector<Db_value> values{int64_t{Row_seq_no(kind, 'F', row)}};
      auto word = [&](int32_t field) -> const Tool_word* {
        const Tool_word* w = Module_block_word(Module_formula_table, row, field);
        if (!w || !w->Confirmed) {
          complete = false;
          return nullptr;
        }
        return w;
      };
      if (const Tool_word* w = word(1)) columns.push_back("LENGTH"), values.push_back(int64_t{int16_t(w->Value)});
      if (const Tool_word* w = word(2)) columns.push_back("INP_1"), values.push_back(Operand_input(w->Value));
      for (int k = 2; k <= 15; ++k) {
        const Tool_word* w = word(k + 1);
        if (!w) continue;
        columns.push_back(Op_name(k));
        values.push_back(Value_to_text('F', k + 1, static_cast<uint16_t>((w->Value >> 8) & 0x7F)));
        columns.push_back(Inp_name(k));
        values.push_back(Operand_input(w->Value));
      }
      db.Insert("DForm_conf", columns, values);
    }
    db.Commit();
  } catch (...) {
    db.Rollback();
    throw;
  }
  return complete;
}

bool Unpack_control(Config_database& db, Module_kind kind, const Block_geometry& g) {
  return Unpack_block(db, "Ctr_conf", 'S', Control_fields, Module_control_table, g.control_fields, g.control_rows,
                      kind);
}
