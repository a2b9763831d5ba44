// What the spreadsheet exchange's tests share: the KV8 window as the
// exchange sees it (recorded, its edits refused while a transfer runs), a
// progress bar that can press "Cancel" at a given step, an image with
// devices of every kind, and openpyxl as the independent reader and writer
// of the workbooks.
#pragma once
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "config_tools/KV8ToExcel.h"
#include "config_tools/KV8_class.h"
#include "platform/Main_loop.h"
#include "tests/Python_peer.h"

class Excel_host : public KV8_excel_host {
 public:
  bool running = false;
  int runs = 0, refreshed = 0, filled = 0, closed = 0;
  int32_t refresh_mode = -1, filled_device = -2, filled_row = -2;
  std::string error_label = "-";
  void Set_excel_running(bool r) override {
    running = r;
    runs += r;
  }
  void Refresh_all_grids(int32_t mode) override {
    ++refreshed;
    refresh_mode = mode;
  }
  int32_t Fill_objects_grid(int32_t d, int32_t row) override {
    ++filled;
    filled_device = d;
    filled_row = row;
    return 0;
  }
  void Error_label(const std::string& t) override { error_label = t; }
  void Excel_window_closed() override { ++closed; }
  // A grid edit as the KV8 window makes it: refused while a transfer runs.
  bool Edit_word(TKV8_class& image, int32_t index, uint16_t value) {
    if (running) return false;
    uint8_t a = 0, b = 0;
    return image.Set_conf_word(index, value, a, b, 0xFFFF);
  }
};

// Steps counted; "Cancel" pressed at step cancel_at (0: never).
class Counting_progress : public Excel_progress {
 public:
  int32_t maximum = -1, steps = 0, cancel_at = 0;
  bool Set_maximum(int32_t m) override {
    maximum = m;
    return true;
  }
  bool Step() override {
    if (++steps == cancel_at) Excel_abort = 1;
    return true;
  }
};

// Ports 1..4: Modbus down, 103 down, 101 down, 101 up; devices 0..4 on
// ports 1, 2, 3, the DO/DI pseudo port and port 4.
inline const uint16_t Excel_port_kinds[4] = {5, 3, 1, 0};
inline const uint16_t Excel_device_ports[5] = {0, 1, 2, KV8_port_DO_DI, 3};

inline std::shared_ptr<TKV8_class> Excel_image(int32_t devices = 20) {
  auto image = std::make_shared<TKV8_class>(devices);
  uint8_t a = 0, b = 0;
  for (int p = 1; p <= 4; ++p) image->Set_conf_word(16 * p + 8, Excel_port_kinds[p - 1], a, b, 0xFFFF);
  for (int d = 0; d < 5; ++d) image->Set_conf_word(85 + 8 * d, Excel_device_ports[d], a, b, 0xFFFF);
  image->Load_tables_from_words();
  image->Set_status_objects();
  return image;
}

// Appends one object to device d with its words +1..+7 and name.
inline void Add_object(TKV8_class& image, int32_t d, const std::vector<uint16_t>& w, const std::string& name) {
  int32_t g = 0;
  const int32_t at = image.Resize_device_objects(d, image.Device(d).objects + 1, -1, &g);
  uint8_t a = 0, b = 0;
  for (size_t k = 0; k < w.size(); ++k) image.Set_conf_word(at + 1 + static_cast<int32_t>(k), w[k], a, b, 0xFFFF);
  image.Set_obj_name(g, name, a, b);
}

// The sheet's cells as openpyxl gives them: (row, column) -> [type, value].
struct Peer_cell {
  std::string type;
  QJsonValue value;
};
using Peer_sheet = std::map<std::pair<int, int>, Peer_cell>;

inline bool Peer_dump(const std::string& book, const std::string& json, Peer_sheet& out) {
  if (Run_python_peer("xlsx_peer.py", {"dump", book, json}) != 0) return false;
  QFile f(QString::fromStdString(json));
  if (!f.open(QIODevice::ReadOnly)) return false;
  for (const QJsonValue& c : QJsonDocument::fromJson(f.readAll()).array()) {
    const QJsonArray a = c.toArray();
    out[{a[0].toInt(), a[1].toInt()}] = {a[2].toString().toStdString(), a[3]};
  }
  return true;
}

// A workbook written by openpyxl from (row, column, value) cells; shared:
// the texts in a shared string table, else openpyxl's inline strings.
struct Peer_value {
  int row, column;
  QJsonValue value;
};
// Row 1 of an object sheet: the 15 headings.
inline std::vector<Peer_value> Heading_cells() {
  std::vector<Peer_value> cells;
  for (int c = 0; c < Excel_columns; ++c) {
    const std::string_view h = Excel_headings[static_cast<size_t>(c)];
    cells.push_back({1, c + 1, QString::fromUtf8(h.data(), static_cast<qsizetype>(h.size()))});
  }
  return cells;
}
// One sheet of a workbook the peer writes: its title (empty: the peer's
// own), cells and ranges of merged cells ("A2:A3").
struct Peer_sheet_spec {
  std::string title;
  std::vector<Peer_value> cells;
  std::vector<std::string> merged;
};
inline QJsonArray Peer_cells_json(const std::vector<Peer_value>& cells) {
  QJsonArray all;
  for (const Peer_value& c : cells) all.append(QJsonArray{c.row, c.column, c.value});
  return all;
}
inline QJsonArray Peer_ranges_json(const std::vector<std::string>& ranges) {
  QJsonArray all;
  for (const std::string& r : ranges) all.append(QString::fromStdString(r));
  return all;
}
inline bool Write_peer_json(const QJsonDocument& doc, const std::string& json) {
  QFile f(QString::fromStdString(json));
  if (!f.open(QIODevice::WriteOnly)) return false;
  f.write(doc.toJson());
  f.close();
  return true;
}
// A workbook of the sheets in their order, written by openpyxl (mode as
// below); texts inline.
inline bool Peer_write_sheets(const char* mode, const std::vector<Peer_sheet_spec>& sheets, const std::string& json,
                              const std::string& book) {
  QJsonArray all;
  for (const Peer_sheet_spec& s : sheets) {
    QJsonObject o{{"cells", Peer_cells_json(s.cells)}, {"merge", Peer_ranges_json(s.merged)}};
    if (!s.title.empty()) o["title"] = QString::fromStdString(s.title);
    all.append(o);
  }
  return Write_peer_json(QJsonDocument(QJsonObject{{"sheets", all}}), json) &&
         Run_python_peer("xlsx_peer.py", {mode, json, book}) == 0;
}

// The cells as the peer's SPEC.json.
inline bool Write_peer_cells(const std::vector<Peer_value>& cells, const std::string& json) {
  return Write_peer_json(QJsonDocument(Peer_cells_json(cells)), json);
}
// mode: "write", "write-shared" or "write-formulas" of xlsx_peer.py.
inline bool Peer_write_as(const char* mode, const std::vector<Peer_value>& cells, const std::string& json,
                          const std::string& book) {
  return Write_peer_cells(cells, json) && Run_python_peer("xlsx_peer.py", {mode, json, book}) == 0;
}
inline bool Peer_write(const std::vector<Peer_value>& cells, const std::string& json, const std::string& book,
                       bool shared) {
  return Peer_write_as(shared ? "write-shared" : "write", cells, json, book);
}

// The workbook book edited as a spreadsheet would save it: the cells set
// (a null value empties one), the rest kept; written to out.
inline bool Peer_edit(const std::string& book, const std::vector<Peer_value>& cells, const std::string& json,
                      const std::string& out, const std::vector<std::string>& merged = {}) {
  const QJsonObject spec{{"cells", Peer_cells_json(cells)}, {"merge", Peer_ranges_json(merged)}};
  return Write_peer_json(QJsonDocument(spec), json) && Run_python_peer("xlsx_peer.py", {"edit", book, json, out}) == 0;
}

// Runs the main loop until the spreadsheet thread has ended.
inline bool Wait_excel_thread(int ms = 20000) {
  return Dispatch_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms),
                        [] { return !Excel_thread_running(); });
}
