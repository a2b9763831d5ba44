// The DNP3-IEC converter window: the converter's common words in edit
// fields, its six DNP devices and their objects in two grids, text copies of
// all of it, and the read and the three downloads through the IEC master
// (config_tools/Tool_transfer.h) with the converter's own words
// (core/Tool_hand_over's Converter_common_words and Converter_device_words).
// It keeps no database: a copy or a read fills the window, a download sends
// what the window shows.
//
// Use: the main menu's "DNP/IEC conv." shows it; buttons come through
// Handle, the master's bars through Set_bar, Timer1 fires once a second.
// Main thread only.
#pragma once
#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config_tools/Tool_transfer.h"
#include "core/Tool_hand_over.h"
#include "platform/Main_loop.h"
#include "screens/Screen.h"

// The six cells of a grid row.
using Converter_row = std::array<std::string, 6>;

// What a copy file holds: the texts of the common controls by word, the
// device rows and the object rows.
struct Converter_copy {
  std::map<int, std::string> common;  // word -> text
  std::array<Converter_row, 6> devices{};
  std::vector<Converter_row> objects;
};
// Reads a copy file's text whole; nothing when a header is missing or
// misplaced, or the text ends inside an object row (a file cut short: every
// row the window writes ends in its sixth comma and a line break); why then
// names the line.
std::optional<Converter_copy> Parse_converter_copy(const std::string& text, std::string& why);
std::optional<Converter_copy> Parse_converter_copy(const std::string& text);
std::string Converter_copy_text(const Converter_copy& copy);

// The most bytes a copy file may hold: its 41 lines of common words, headers
// and device rows, and an object row for each of the 62 slots (48 AI, 8 CNT,
// 6 BI) of the six devices, every line at up to 1 KiB. A larger file is
// refused before it is read.
inline constexpr int Converter_copy_fixed_lines = 41;
inline constexpr int Converter_copy_max_objects = Converter_devices * (48 + 8 + 6);
inline constexpr int64_t Converter_copy_max_bytes =
    int64_t{Converter_copy_fixed_lines + Converter_copy_max_objects} * 1024;

// The version word's text: 0x0102 gives "0.1.02"; and back (nothing for a
// text that is not one).
std::string Converter_version_text(uint16_t word);
std::optional<uint16_t> Converter_version_word(const std::string& text);

class TForm17_IEC_converter_config : public Screen_model {
 public:
  TForm17_IEC_converter_config();
  ~TForm17_IEC_converter_config() override;

  Timer_component Timer1{"Timer1", 1000};

  void Timer1Timer();
  void Set_bar(Tool_bar bar, int position);
  int Bar(const std::string& name) const;
  int Progress(const std::string& bar) const override { return std::max(Bar(bar), 0); }
  // A control's text; a list also chooses the entry of the same number.
  void Set_text(const std::string& control, const std::string& text);
  bool Handle(const std::string& handler) override;
  void Cell_before_edit(const std::string& grid, size_t column, size_t row) override;
  void Cell_edited(const std::string& grid, size_t column, size_t row) override;
  void Show() override;
  void Hide() override;

  // The grids' rows below their headers (device rows are always 6).
  Converter_row Device_row(int d);
  void Set_device_row(int d, const Converter_row& cells);
  std::vector<Converter_row> Object_rows();
  void Set_object_rows(const std::vector<Converter_row>& rows);
  // The component of a common word's control; "" for a word without one.
  static std::string Control_of(int word);

  const Tool_transfer& Transfer() const { return transfer_; }

 private:
  void Read_click();
  // "Katkesta": the running read or download ends now, its request taken
  // back, and the window is idle again.
  void Cancel();
  void Ask(int question, const std::string& status);
  void Answered(int question, bool yes);
  void Download_common();
  void Download_devices(bool from_objects);
  void Count_devices();
  void Save_copy();
  void Load_copy();
  void Apply(const Converter_copy& copy);
  Converter_copy Contents();
  // The read into the window: true when every word arrived.
  bool Unpack_read();
  bool Start(bool write, const std::string& status);
  bool Write_confirmed() const;
  void Clear_converter_request();
  void Say(const std::string& line, const std::string& text);
  // A common box of digits as the operator typed into it: a text its word
  // cannot hold is refused at once, naming the range, and the box gets back
  // what it held.
  void Box_typed(const std::string& component);
  // The refusal of the text in the box, naming the range of its word (""
  // for another control).
  std::string Box_refusal(const std::string& component, const std::string& text);
  void Show_bar(const std::string& name);
  void Hide_bar(const std::string& name);

  Tool_transfer transfer_;
  std::array<bool, 3> question_{};  // common, devices, objects
  std::array<int, 3> answer_{-1, -1, -1};
  bool sent_common_ = false, sent_devices_ = false;
  std::map<std::string, int> bars_;
  // The text each common box held last that its word can hold.
  std::map<std::string, std::string> accepted_;
  // The cell whose editor opened last and the text it held then.
  struct Cell_editing {
    std::string grid;
    size_t column = 0, row = 0;
    std::string text;
  } editing_;
};

TForm17_IEC_converter_config* Converter_window();
