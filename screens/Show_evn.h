// The Ralvo event viewer: one day's event file of the Ralvo stations (14-byte
// records, oldest first, named after the day, "YYYYMMDD.evn") listed grouped
// by station, each event resolved to a controller and an object name, and
// exported as a semicolon-separated list. Main thread only.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "screens/Screen.h"

constexpr size_t Evn_record_size = 14;

struct Evn_record {
  uint16_t station = 0;
  uint8_t code = 0;
  uint8_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;  // BCD
  uint8_t hundredths = 0;  // two BCD digits
  uint8_t thousandths = 0; // one BCD digit
  uint8_t sequence = 0;
  uint8_t spare = 0;
  uint8_t device_kind = 0;  // 7: 72 binary inputs
};
// The records of a file's bytes; a short tail is no record.
std::vector<Evn_record> Parse_evn(const std::string& bytes);

// What an event means: its text, and the object kind (tens of the type
// code: 20 inputs, 30 outputs, 0 none) and number it is resolved against.
struct Evn_meaning {
  std::string text;
  int object_kind = 0;
  int input = 0;
  bool dated = true;  // "XXX" shows no date or time
};
Evn_meaning Evn_event_meaning(const Evn_record& r);
// "dd.mm.yy" and "hh:mm:ss.HHT", digit by digit from the BCD bytes.
std::string Evn_date_text(const Evn_record& r);
std::string Evn_time_text(const Evn_record& r);

// The rows of a listing: grouped by station ascending, file order within.
struct Evn_row {
  std::string cells[7];
};
std::vector<Evn_row> List_evn(const std::vector<Evn_record>& records);
// The export's text: the header cells, then each row, every cell followed
// by "; ", lines ended by CR LF (UTF-8; the file takes it in Windows-1257).
std::string Evn_export_text(const std::vector<std::string>& header, const std::vector<Evn_row>& rows);

class TForm6_ralvo_events : public Screen_model {
 public:
  TForm6_ralvo_events();
  // Showing or raising the window asks for a file; focus coming back from
  // that dialog does not.
  void Show() override;
  void Activated() override;
  void Hide() override;
  bool Handle(const std::string& handler) override;

  // Lists a file; false (the list emptied, the reason shown) when it cannot
  // be read or holds no record.
  bool List_file(const std::string& path);
  void Open_button();
  void Export_button();
  const std::string& Open_file() const { return open_file_; }
  const std::vector<Evn_row>& Rows() const { return rows_; }

 private:
  void Fill_grid();
  std::string open_file_;
  std::vector<Evn_row> rows_;
};
