#include "screens/Show_evn.h"

#include <map>
#include <set>
#include <tuple>

#include "core/Channel_table.h"
#include "core/Common.h"
#include "core/Globals.h"
#include "core/Hand_over.h"
#include "core/Object_table.h"
#include "core/Settings_file.h"
#include "core/UI_terms.h"
#include "platform/Files.h"
#include "screens/Dialogs.h"

namespace {
constexpr const char* Events_grid = "StringGrid1";
constexpr int Columns = 7;
constexpr uint8_t Kind_72_inputs = 7;
enum Text_term : int {
  Term_input = 191,   // "TS "
  Term_output = 192,  // "TJ "
  Term_on = 193,      // "sisse"
  Term_off = 194,     // "välja"
  Term_power_back = 195,
  Term_power_lost = 196,
  Term_reset = 197,
};

// One BCD byte as its two digits; a nibble past 9 shows as the character
// after '9' it reaches, as the stations' own tools show it.
std::string Digits(uint8_t b) {
  return {static_cast<char>('0' + (b >> 4)), static_cast<char>('0' + (b & 0x0F))};
}

std::string Point_text(int term, int n, bool on) {
  return UI_text(term) + std::to_string(n) + "  " + UI_text(on ? Term_on : Term_off);
}

// Where the stations' events resolve to, taken once per listing: the
// controllers of each station in slot order, and the first object of each
// controller, object kind and address.
class Resolver {
 public:
  Resolver() {
    empty_ = Object_count <= 0;
    for (int c = 1; c <= Channel_count; ++c)
      for (int k = 1; k <= Controller_slots; ++k) {
        const Controller_record& s = Channel_table[c].Slot[k];
        station_kontr_[s.Retr_aadr].push_back(s.Kontr);
      }
    for (int32_t p = 1; p <= Object_count; ++p) {
      const Object_record* o = Object_at(p);
      if (o) objects_.emplace(std::make_tuple(o->AT_KONTR, o->TUUP / 10, o->AT_OBJ), o->NIMI);
    }
  }
  // The controller and object name of an event.
  std::pair<int, std::string> Resolve(uint16_t station, const Evn_meaning& m) const {
    if (empty_) return {0, ""};
    const auto it = station_kontr_.find(station);
    if (it == station_kontr_.end()) return {0, ""};
    for (int16_t kontr : it->second) {
      const auto o = objects_.find(std::make_tuple(kontr, m.object_kind / 10, m.input));
      if (o != objects_.end()) return {kontr, o->second};
    }
    return {it->second.back(), ""};
  }

 private:
  bool empty_ = true;
  std::map<int32_t, std::vector<int16_t>> station_kontr_;
  std::map<std::tuple<int32_t, int, int32_t>, std::string> objects_;  // the first of each stays
};
}  // namespace

std::vector<Evn_record> Parse_evn(const std::string& bytes) {
  std::vector<Evn_record> out;
  for (size_t at = 0; at + Evn_record_size <= bytes.size(); at += Evn_record_size) {
    const auto* b = reinterpret_cast<const uint8_t*>(bytes.data() + at);
    Evn_record r;
    r.station = static_cast<uint16_t>(b[0] | b[1] << 8);
    r.code = b[2];
    r.year = b[3];
    r.month = b[4];
    r.day = b[5];
    r.hour = b[6];
    r.minute = b[7];
    r.second = b[8];
    r.hundredths = b[9];
    r.thousandths = b[10];
    r.sequence = b[11];
    r.spare = b[12];
    r.device_kind = b[13];
    out.push_back(r);
  }
  return out;
}

Evn_meaning Evn_event_meaning(const Evn_record& r) {
  const int c = r.code;
  if (r.device_kind == Kind_72_inputs) {
    if (c <= 71) return {Point_text(Term_input, c + 1, true), 20, c + 1};
    if (c <= 143) return {Point_text(Term_input, c - 71, false), 20, c - 71};
  } else {
    if (c <= 31) return {Point_text(Term_input, c + 1, true), 20, c + 1};
    if (c >= 32 && c <= 63) return {Point_text(Term_input, c - 31, false), 20, c - 31};
    if (c >= 65 && c <= 82) return {Point_text(Term_output, c - 65, true), 30, c - 65};
    if (c >= 83 && c <= 100) return {Point_text(Term_output, c - 83, false), 30, c - 83};
  }
  if (c == 192) return {UI_text(Term_power_back), 0, 0};
  if (c == 193) return {UI_text(Term_power_lost), 0, 0};
  if (c == 194) return {UI_text(Term_reset), 0, 0};
  return {"XXX", 0, 0, false};
}

std::string Evn_date_text(const Evn_record& r) {
  return Digits(r.day) + "." + Digits(r.month) + "." + Digits(r.year);
}

std::string Evn_time_text(const Evn_record& r) {
  return Digits(r.hour) + ":" + Digits(r.minute) + ":" + Digits(r.second) + "." + Digits(r.hundredths) +
         static_cast<char>('0' + (r.thousandths & 0x0F));
}

std::vector<Evn_row> List_evn(const std::vector<Evn_record>& records) {
  // Every station number the file holds, not only those the rings know.
  std::set<uint16_t> stations;
  for (const Evn_record& r : records) stations.insert(r.station);
  const Resolver resolver;
  std::vector<Evn_row> rows;
  rows.reserve(records.size());
  for (uint16_t s : stations)
    for (const Evn_record& r : records) {
      if (r.station != s) continue;
      const Evn_meaning m = Evn_event_meaning(r);
      const auto [kontr, name] = resolver.Resolve(s, m);
      Evn_row row;
      row.cells[0] = std::to_string(kontr);
      row.cells[1] = std::to_string(r.station);
      row.cells[2] = std::to_string(r.sequence);
      row.cells[3] = m.dated ? Evn_date_text(r) : "";
      row.cells[4] = m.dated ? Evn_time_text(r) : "";
      row.cells[5] = m.text;
      row.cells[6] = name;
      rows.push_back(std::move(row));
    }
  return rows;
}

std::string Evn_export_text(const std::vector<std::string>& header, const std::vector<Evn_row>& rows) {
  std::string text;
  text.reserve(64 * (rows.size() + 1));
  for (const std::string& h : header) text += h + "; ";
  text += "\r\n";
  for (const Evn_row& row : rows) {
    for (const std::string& cell : row.cells) {
      text += cell;
      text += "; ";
    }
    text += "\r\n";
  }
  return text;
}

TForm6_ralvo_events::TForm6_ralvo_events() : Screen_model("TForm6_ralvo_events", "RALVO sündmused") {
  Comp("Button1").text = "Ava";
  Comp("Button2").text = "Salvesta";
  Comp("Label1").text = "";
  layout_.labels = {"Label1"};
  layout_.grids = {{Events_grid, {45, 45, 45, 60, 80, 110, 150}, false, ""}};
  layout_.buttons = {"Button1", "Button2"};
}

void TForm6_ralvo_events::Show() {
  Screen_model::Show();
  Open_button();
}

void TForm6_ralvo_events::Activated() { Form_hide_minutes = 0; }

void TForm6_ralvo_events::Hide() {
  open_file_.clear();
  Screen_model::Hide();
}

void TForm6_ralvo_events::Fill_grid() {
  Ui_grid& g = Grid(Events_grid);
  g.cells.clear();
  Set_row_count(Events_grid, rows_.size());
  for (size_t r = 0; r < rows_.size(); ++r)
    for (int c = 0; c < Columns; ++c) g.Set_cell(static_cast<size_t>(c), r + 1, rows_[r].cells[c]);
  Changed_something();
}

bool TForm6_ralvo_events::List_file(const std::string& path) {
  std::string bytes;
  const bool read = Read_binary_file(path, bytes);
  const std::vector<Evn_record> records = read ? Parse_evn(bytes) : std::vector<Evn_record>{};
  // A file that gives nothing must not leave another day's events on show
  // under its name.
  rows_ = List_evn(records);
  open_file_ = read ? path : std::string();
  if (!read)
    Comp("Label1").text = "Faili ei saa avada: " + path;
  else if (records.empty())
    Comp("Label1").text = "Failis pole sündmusi: " + path;
  else
    Comp("Label1").text = path;
  Fill_grid();
  return read && !records.empty();
}

void TForm6_ralvo_events::Open_button() {
  File_question q;
  q.filter = "*.ev?|*.ev?";
  q.default_extension = "evn";
  q.folder = Conf.data_path;
  q.file_name = Date_to_yyyymmdd(Current_time_record.Get()) + ".evn";
  q.ask_overwrite = false;
  const auto path = Dialogs().Open_file_name(q);
  if (path) List_file(*path);
}

void TForm6_ralvo_events::Export_button() {
  File_question q;
  q.filter = "CSV|*.csv";
  q.default_extension = "csv";
  q.folder = Conf.data_path;
  q.file_name = "evn_" + Date_to_yyyymmdd(Current_time_record.Get()) + ".csv";
  const auto path = Dialogs().Save_file_name(q);
  if (!path) return;
  if (!open_file_.empty()) List_file(open_file_);
  const Ui_grid& g = Grid(Events_grid);
  std::vector<std::string> header;
  for (int c = 0; c < Columns; ++c) header.push_back(g.Cell(static_cast<size_t>(c), 0));
  const std::string text = Evn_export_text(header, rows_);
  std::string error;
  if (!Replace_file(*path, Utf8_to_cp1257(text), error))
    Dialogs().Message((Window_retitled_by_terms(Class_name()) ? "The file cannot be written: " : "Faili ei saa kirjutada: ") +
                      *path);
}

bool TForm6_ralvo_events::Handle(const std::string& h) {
  if (h == "Button1")
    Open_button();
  else if (h == "Button2")
    Export_button();
  else
    return false;
  return true;
}
