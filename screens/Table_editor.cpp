#include "screens/Table_editor.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "core/UI_terms.h"
#include "screens/Dialogs.h"
#include "screens/Field_text.h"

namespace {
const Config_column* Find_column(const Config_table& t, const std::string& field) {
  for (const Config_column& c : t.columns)
    if (Same_name(c.name, field)) return &c;
  return nullptr;
}

const std::vector<std::string> no_picks;

// The whole number a text begins with ("2 - Even"), nullopt without one.
std::optional<double> Leading_number(const std::string& text) {
  size_t i = !text.empty() && text[0] == '-' ? 1 : 0;
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
  double v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) v = v * 10 + (text[i] - '0');
  return text[0] == '-' ? -v : v;
}

std::string Range_end(double v, int decimals) {
  char text[48];
  std::snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}
}  // namespace

Editor_texts Window_editor_texts(const std::string& window) {
  return Window_retitled_by_terms(window) ? English_editor_texts : Editor_texts{};
}

std::string Range_refusal(const std::string& name, const Value_range& range, const Editor_texts& texts) {
  const Cell_texts& t = texts.cell;
  // The cell texts speak of whole numbers; a range with decimals says "a number".
  const std::string from = range.decimals == 0                              ? t.whole_from
                           : texts.language == Window_language::estonian ? ": oodatakse arvu vahemikus "
                                                                          : ": a number from ";
  return name + from + Range_end(range.least, range.decimals) + t.whole_to + Range_end(range.greatest, range.decimals) +
         t.whole_end;
}

bool Check_range(double v, const std::string& name, const Value_range& range, const Editor_texts& texts) {
  if (v >= range.least && v <= range.greatest) return true;
  Dialogs().Message(Range_refusal(name, range, texts));
  return false;
}

Table_editor::Table_editor(std::string table, std::vector<Editor_column> columns)
    : table_(std::move(table)), definition_(Find_config_table(table_)), columns_(std::move(columns)) {
  if (!definition_) throw std::logic_error("not a configuration table: " + table_);
  Find_columns();
}

Table_editor::Table_editor(const Config_table& definition, std::vector<Editor_column> columns,
                           std::function<Config_database*()> database)
    : table_(definition.name), definition_(&definition), columns_(std::move(columns)),
      database_(std::move(database)) {
  Find_columns();
}

void Table_editor::Find_columns() {
  for (size_t i = 0; i < columns_.size(); ++i) {
    defs_.push_back(Find_column(*definition_, columns_[i].field));
    if (!defs_.back()) throw std::logic_error("not a column of " + table_ + ": " + columns_[i].field);
    if (Same_name(columns_[i].field, definition_->key)) key_index_ = i;
  }
  present_.assign(columns_.size(), false);
  Columns_changed();
}

void Table_editor::Columns_changed() {
  visible_.clear();
  for (size_t i = 0; i < columns_.size(); ++i)
    if (columns_[i].visible) visible_.push_back(i);
  Touch_all();
}

void Table_editor::Set_title(size_t i, const std::string& title) {
  if (i < columns_.size() && columns_[i].title != title) {
    columns_[i].title = title;
    Touch_all();
  }
}

const Config_column* Table_editor::Column_definition(size_t i) const { return defs_[i]; }

void Table_editor::Report(const std::string& text) { Dialogs().Message(text); }

std::string Table_editor::Taken_key_text(const std::string& error) const {
  std::string text;
  for (const std::string& column : Unique_failure_columns(error))
    for (size_t i = 0; i < columns_.size(); ++i)
      if (Same_name(columns_[i].field, column)) {
        const std::string title = columns_[i].title.empty() ? columns_[i].field : columns_[i].title;
        text += (text.empty() ? "" : ", ") + title + " " + Field_text(*defs_[i], rows_[current_].values[i], separator_);
      }
  if (text.empty()) return error;
  return texts_.key_taken_before + text + texts_.key_taken_after;
}

void Table_editor::Open() {
  rows_.clear();
  current_ = 0;
  state_ = Edit_state::browse;
  changed_.clear();
  extra_.clear();
  open_ = true;
  Touch_all();
  Config_database* db = Database();
  if (!db) return;
  try {
    if (!db->Has_table(table_)) return;
    const std::vector<std::string> have = db->Columns(table_);
    for (size_t i = 0; i < columns_.size(); ++i)
      present_[i] = std::any_of(have.begin(), have.end(),
                                [&](const std::string& n) { return Same_name(n, columns_[i].field); });
    auto rows = db->Read(table_, definition_->key);
    while (rows->Next()) {
      Row r;
      r.values.resize(columns_.size());
      for (size_t i = 0; i < columns_.size(); ++i) {
        if (!present_[i]) continue;
        switch (defs_[i]->kind) {
          case Column_kind::text:
            if (auto v = rows->Text(columns_[i].field)) r.values[i] = *v;
            break;
          case Column_kind::integer:
            if (auto v = rows->Int(columns_[i].field)) r.values[i] = *v;
            break;
          default:
            if (auto v = rows->Float(columns_[i].field)) r.values[i] = *v;
            break;
        }
      }
      rows_.push_back(std::move(r));
    }
  } catch (const std::exception& e) {
    Report(e.what());
  }
}

void Table_editor::Close() {
  if (!open_) return;
  Post();
  // A row that could not be posted is given up: the window closes.
  Cancel();
  rows_.clear();
  current_ = 0;
  open_ = false;
  Touch_all();
}

bool Table_editor::Leave(std::initializer_list<Table_editor*> editors) {
  for (Table_editor* e : editors)
    if (e->open_ && !e->Post() && e->Database()) return false;
  for (Table_editor* e : editors) e->Close();
  return true;
}

std::string Table_editor::Title(size_t c) const { return c < visible_.size() ? columns_[visible_[c]].title : ""; }

std::string Table_editor::Cell(size_t row, size_t c) const {
  if (row >= rows_.size() || c >= visible_.size()) return "";
  const size_t i = visible_[c];
  return Field_text(*defs_[i], rows_[row].values[i], separator_);
}

int Table_editor::Min_width(size_t c) const { return c < visible_.size() ? columns_[visible_[c]].width : 0; }

bool Table_editor::Read_only(size_t c) const {
  return c >= visible_.size() || columns_[visible_[c]].read_only || !present_[visible_[c]];
}

const std::vector<std::string>& Table_editor::Pick_list(size_t c) const {
  return c < visible_.size() ? columns_[visible_[c]].pick_list : no_picks;
}

std::string Table_editor::Row_mark(size_t row) const {
  if (row != current_ || rows_.empty()) return "";
  return state_ == Edit_state::edit ? "I" : state_ == Edit_state::insert ? "*" : ">";
}

bool Table_editor::Set_value(size_t row, size_t i, const std::string& text) {
  if (row >= rows_.size()) return false;
  if (row != current_ && !Select_row(row)) return false;
  if (columns_[i].range_of_row)
    if (const std::optional<Value_range> r = columns_[i].range_of_row(*this, row))
      if (const std::optional<int64_t> v = Whole_number(text))
        if (!Check_range(static_cast<double>(*v), columns_[i].field, *r, texts_)) return false;
  const Checked_cell checked = Check_cell(*defs_[i], text, texts_.cell);
  if (!checked.error.empty()) {
    Report(checked.error);
    return false;
  }
  if (const std::optional<Value_range>& range = columns_[i].range) {
    const Db_value& v = checked.value;
    std::optional<double> number;
    if (std::holds_alternative<int64_t>(v)) number = static_cast<double>(std::get<int64_t>(v));
    if (std::holds_alternative<double>(v)) number = std::get<double>(v);
    if (std::holds_alternative<std::string>(v)) number = Leading_number(std::get<std::string>(v));
    if (number && !Check_range(*number, columns_[i].field, *range, texts_)) return false;
  }
  // In the export's words: a text the table's CSV file could not carry.
  if (defs_[i]->kind == Column_kind::text)
    if (const std::string trouble = Csv_cell_trouble(text, texts_.cell); !trouble.empty()) {
      Report(texts_.record + std::to_string(row + 1) + texts_.field + columns_[i].field + " " + trouble);
      return false;
    }
  if (state_ == Edit_state::browse) {
    original_ = rows_[current_];
    state_ = Edit_state::edit;
  }
  rows_[current_].values[i] = checked.value;
  changed_.insert(i);
  Touch(current_);
  return true;
}

bool Table_editor::Set_cell(size_t row, size_t c, const std::string& text) {
  if (Read_only(c)) return false;
  return Set_value(row, visible_[c], text);
}

bool Table_editor::Set_field(const std::string& field, const std::string& text) {
  for (size_t i = 0; i < columns_.size(); ++i)
    if (Same_name(columns_[i].field, field) && present_[i]) return Set_value(current_, i, text);
  return false;
}

bool Table_editor::Post() {
  if (state_ == Edit_state::browse) return true;
  if (state_ == Edit_state::insert && changed_.empty() && extra_.empty()) {
    // A new row the operator never typed into is not a record.
    Cancel();
    return true;
  }
  Config_database* db = Database();
  if (!db) return false;
  Row& row = rows_[current_];
  const std::string key_name = columns_[key_index_].field;
  if (std::holds_alternative<std::monostate>(row.values[key_index_])) {
    Report(key_name + texts_.key_missing);
    return false;
  }
  try {
    if (state_ == Edit_state::insert) {
      std::vector<std::string> names;
      std::vector<Db_value> values;
      for (size_t i = 0; i < columns_.size(); ++i) {
        if (!present_[i] || std::holds_alternative<std::monostate>(row.values[i])) continue;
        names.push_back(columns_[i].field);
        values.push_back(row.values[i]);
      }
      const std::vector<std::string> have = db->Columns(table_);
      for (const auto& field : extra_) {
        if (std::holds_alternative<std::monostate>(field.second)) continue;
        if (std::none_of(have.begin(), have.end(), [&](const std::string& n) { return Same_name(n, field.first); }))
          continue;
        names.push_back(field.first);
        values.push_back(field.second);
      }
      db->Insert(table_, names, values);
    } else {
      db->Begin();
      try {
        // The key last: the other cells are found by the key the row had.
        const Db_value old_key = original_.values[key_index_];
        for (size_t i : changed_)
          if (i != key_index_) db->Update(table_, key_name, old_key, columns_[i].field, row.values[i]);
        if (changed_.count(key_index_)) db->Update(table_, key_name, old_key, key_name, row.values[key_index_]);
        db->Commit();
      } catch (...) {
        db->Rollback();
        throw;
      }
    }
  } catch (const std::exception& e) {
    Report(Taken_key_text(e.what()));
    return false;
  }
  state_ = Edit_state::browse;
  changed_.clear();
  extra_.clear();
  Touch(current_);
  return true;
}

void Table_editor::Cancel() {
  if (state_ == Edit_state::edit) {
    rows_[current_] = original_;
    Touch(current_);
  } else if (state_ == Edit_state::insert) {
    rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(current_));
    if (current_ >= rows_.size() && current_ > 0) --current_;
  }
  state_ = Edit_state::browse;
  changed_.clear();
  extra_.clear();
  Touch_all();
}

bool Table_editor::Select_row(size_t row) {
  if (row >= rows_.size() || row == current_) return row < rows_.size();
  if (state_ == Edit_state::insert && changed_.empty() && extra_.empty()) {
    const size_t dropped = current_;
    Cancel();
    if (row > dropped) --row;  // the dropped row was above it
    if (row >= rows_.size()) return false;
  } else if (!Post()) {
    return false;
  }
  Touch(current_);
  current_ = row;
  Touch(current_);
  return true;
}

bool Table_editor::Insert() { return Insert_with({}); }

bool Table_editor::Insert_with(const std::vector<std::pair<std::string, Db_value>>& values) {
  if (!open_ || !Post()) return false;
  Row r;
  r.values.resize(columns_.size());
  std::vector<std::pair<std::string, Db_value>> extra;
  for (const auto& [name, value] : values) {
    bool shown = false;
    for (size_t i = 0; i < columns_.size(); ++i)
      if (Same_name(columns_[i].field, name)) {
        r.values[i] = value;
        if (!std::holds_alternative<std::monostate>(value)) changed_.insert(i);
        shown = true;
      }
    if (!shown) extra.push_back({name, value});
  }
  const size_t at = rows_.empty() ? 0 : current_;
  rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(at), std::move(r));
  current_ = at;
  state_ = Edit_state::insert;
  extra_ = std::move(extra);
  Touch_all();
  return true;
}

bool Table_editor::Delete() {
  if (rows_.empty()) return false;
  if (state_ == Edit_state::insert) {
    Cancel();
    return true;
  }
  if (!Dialogs().Confirm("Delete record?")) return false;
  if (state_ == Edit_state::edit) Cancel();
  Config_database* db = Database();
  if (!db) return false;
  try {
    db->Delete(table_, columns_[key_index_].field, rows_[current_].values[key_index_]);
  } catch (const std::exception& e) {
    Report(e.what());
    return false;
  }
  rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(current_));
  if (current_ >= rows_.size() && current_ > 0) --current_;
  Touch_all();
  return true;
}

bool Table_editor::Navigate(const std::string& b) {
  if (b == "first") return Select_row(0);
  if (b == "prior") return current_ > 0 && Select_row(current_ - 1);
  if (b == "next") return Select_row(current_ + 1);
  if (b == "last") return !rows_.empty() && Select_row(rows_.size() - 1);
  if (b == "insert") return Insert();
  if (b == "delete") return Delete();
  if (b == "post") return Post();
  if (b == "cancel") {
    Cancel();
    return true;
  }
  return false;
}

std::optional<Db_value> Table_editor::Value(size_t row, const std::string& field) const {
  if (row >= rows_.size()) return std::nullopt;
  for (size_t i = 0; i < columns_.size(); ++i)
    if (Same_name(columns_[i].field, field)) return rows_[row].values[i];
  return std::nullopt;
}

std::optional<Db_value> Table_editor::Current_key() const { return Value(current_, columns_[key_index_].field); }

void Table_editor::Touch(size_t row) {
  ++revision_;
  if (!changed_rows_.any) {
    changed_rows_.any = true;
    changed_rows_.first = changed_rows_.last = row;
  } else {
    changed_rows_.first = std::min(changed_rows_.first, row);
    changed_rows_.last = std::max(changed_rows_.last, row);
  }
}

void Table_editor::Touch_all() {
  ++revision_;
  changed_rows_.any = true;
  changed_rows_.all = true;
}

Row_range Table_editor::Take_changed_rows() {
  const Row_range r = changed_rows_;
  changed_rows_ = {};
  return r;
}
