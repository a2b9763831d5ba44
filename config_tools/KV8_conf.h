// The gateway tool's side of a transfer to and from the KV8 gateway: the
// read of the whole parameter memory, the writes of word ranges and the
// wait for them, the one-second give-up clock, the progress bar's state and
// the restart of the gateway through the controller reset dialog. The
// channel's IEC master carries the words; this side only hands over the
// request (core/Tool_hand_over), watches the flags and shows the progress.
//
// Use: the program has one KV8_transfer, KV8_tool(), made by
// Register_tools(). The gateway window sets Number_text from its number
// field, runs Read_from_KV8 or Write_command (or Write_words_wait for a
// range of its own), shows Bar_visible/Bar_position and Message, and
// listens through Set_listener; the master's window calls reach it through
// Tool_services. Timer1 is the give-up clock (enabled by the program; a test
// fires it by hand). Main thread only.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config_tools/KV8ToExcel.h"
#include "config_tools/KV8_formulas.h"
#include "config_tools/KV8_open_save.h"
#include "config_tools/KV8_rows.h"
#include "platform/Main_loop.h"
#include "screens/Dialogs.h"
#include "screens/Screen.h"
#include "screens/reset_c.h"

// The words a transfer's progress is measured against.
constexpr int32_t KV8_progress_words = 4704;
// Ticks of the give-up clock a transfer may last.
constexpr int32_t KV8_give_up_ticks = 3600;
// Ticks a request may wait for its master to take it (the controller works
// and is polled within them), and ticks a write may go without a word sent:
// the master itself ends a write at a frame left unconfirmed far sooner.
constexpr int32_t KV8_answer_ticks = 60;
// The wait step of Write_words_wait.
constexpr int KV8_wait_step_ms = 500;

// The window's write commands by their confirmation code.
enum class KV8_write_code : int {
  General = 5,       // words 3..73
  Devices = 7,       // the device records
  All_objects = 9,   // every object record, and the word after them
  Device = 11,       // the shown device's object records, and the word after them
  Formulas = 15,     // the formula area's first 221 words
  Download_all = 17, // 3 up to the end of the formula area
};

struct KV8_word_range {
  int32_t first = 0;
  int32_t last = 0;
};

class KV8_transfer {
 public:
  KV8_transfer();

  // The number field's edit text (three mask places, "_" for a blank).
  std::string Number_text;
  // Set by the give-up; cleared by every request and by a write command
  // after its write step.
  uint8_t Kv8_abort = 0;
  int32_t Kv8_wait_ticks = 0;
  // The progress bar (range 0..100) and the window's message label.
  bool Bar_visible = false;
  uint16_t Bar_position = 0;
  std::string Message = "-";
  Timer_component Timer1{"Timer1", 1000};

  // Told whenever the bar, the message or the image changed; the refresh
  // of the grids after a read gets its mode; read_shown the number text of
  // the controller whose image a read has just put in the shown one's place.
  void Set_listener(std::function<void()> changed, std::function<void(int32_t)> grids = {},
                    std::function<void(const std::string&)> read_shown = {});

  // Code 1: asks for a read; the window stays usable. The words go into a
  // fresh image that replaces the shown one when the read ends; a read
  // given up leaves the shown one as it was. False (with a message) when
  // nothing was requested.
  bool Read_from_KV8();
  // Asks for a write of words first..last and waits on the main thread,
  // dispatching its messages, until it ends, is given up, cancelled or the
  // program is asked to end; true only when the controller confirmed every
  // frame. A failure leaves its reason in Message.
  bool Write_words_wait(int32_t first, int32_t last);
  // The range of a write command from the image as it is now (last_formula_word:
  // the first word after the formula area, for Download_all); nothing for the
  // shown device while all devices are shown.
  static std::optional<KV8_word_range> Write_range(KV8_write_code code, int32_t last_formula_word = 0);
  // The running write wait ends now, failed: the Cancel button.
  void Cancel_wait();
  // A write wait runs (the main thread is inside Write_words_wait).
  bool Waiting() const { return waiting_; }
  // A read of this tool runs; Cancel_read ends it now, the shown image kept
  // and the window idle again.
  bool Reading() const { return holding_ == Held::Read; }
  void Cancel_read();
  // A write command: its range, the wait, then the bar hidden and the
  // abort cleared for the next step.
  bool Write_command(KV8_write_code code, int32_t last_formula_word = 0);
  // The give-up clock, once a second.
  void Timer1Timer();
  // Restarts the gateway: code 2 through the reset dialog's send action.
  Reset_outcome Reset_controller();

  // The calls of the master, on the main thread.
  void Show_progress_bar_1();
  void Refresh_progress_bar_1(uint16_t position);
  void Hide_progress_bar_1();
  // The end of a read: the fresh image is shown, unless the read brought
  // fewer words than it needs; then the shown one stays and Message says so.
  void Refresh_all_grids(int32_t mode);

  // A transfer of this tool holds the hand-over.
  bool Holding() const { return holding_ != Held::None; }

 private:
  enum class Held : uint8_t { None, Read, Write };
  void Say(const std::string& text);
  void Give_up(const std::string& why);
  // The running read over from this side: the request taken back, the
  // half-read image dropped.
  void End_read(const std::string& why);
  // The running write stopped from this side: the request taken back, the
  // master told to send nothing more.
  void Stop_write(const std::string& why);
  void Finish();
  void Changed();
  Held holding_ = Held::None;
  int32_t idle_ticks_ = 0;
  // The give-up's measure of a transfer's progress: the words moved at the
  // last tick that saw them move, and the ticks since.
  int32_t words_seen_ = 0;
  int32_t owed_seen_ = 0;  // the master's countdown of an owed wait at the last tick
  int32_t quiet_ticks_ = 0;
  // Ticks the request has waited in a row for its master to take it (again,
  // after the master started the link afresh for it).
  int32_t pending_ticks_ = 0;
  bool waiting_ = false;
  bool cancelled_ = false;
  std::function<void()> changed_;
  std::function<void(int32_t)> grids_;
  std::function<void(const std::string&)> read_shown_;
  // The number text the running read asked.
  std::string read_number_;
};

// ---------------------------------------------------------------------------
// The KV8 window: the header, the four tabs with the Ports, Devices, Objects
// and formula grids, the confirmation panel every command that changes the
// gateway or the image passes, the close and reset panel and the device
// copy panel. It holds the change flags that the close and reset questions
// read, and "settings.txt" (the controller number and the last file) in
// the working folder.
//
// Use: the program registers it ("TKV8_form", Register_tools); a test builds
// one over a KV8_transfer of its own. The view hands the operator's clicks
// to Handle by component name and the grids' events to the Cell_ handlers;
// questions and file dialogs go through Dialogs(). Main thread only. While
// a write runs the main thread waits inside Write_words_wait and keeps
// dispatching, so every handler checks Kv8_idle() first.
// The settings of the window kept in "settings.txt".
struct KV8_settings {
  std::string start_folder;  // where "settings.txt" lies, with a trailing "/"
  int32_t controller_number = 0;
  std::string last_file;
  std::string last_folder;  // last_file up to its last separator, kept
};
// Line 1 the controller number, line 2 the last file; a first line that is
// not a number leaves the defaults.
KV8_settings Load_settings_txt(const std::string& folder);
// Rewrites "settings.txt" whole (Replace_file); an empty path keeps the last
// file. False when it could not be written.
bool Save_settings_txt(KV8_settings& s, int32_t number, const std::string& path);

// The grids' names.
inline constexpr const char* KV8_port_grid = "PortGrid";
inline constexpr const char* KV8_device_grid = "StringGrid1";
inline constexpr const char* KV8_object_grid = "StringGrid2";
inline constexpr const char* KV8_formula_grid = "FormulaGrid";

// The Protocol list's position of a port kind (9 and 11 sit at 8 and 9; -1
// outside the list), and the kind a position stores.
int32_t KV8_protocol_position(int32_t kind);
int32_t KV8_protocol_code(int32_t position);

class TKV8_form : public Screen_model,
                  public kv8_copy::Copy_file_host,
                  public kv8_formulas::Formula_host,
                  public KV8_excel_host {
 public:
  explicit TKV8_form(KV8_transfer& kv8, const std::string& start_folder = "");
  ~TKV8_form() override;
  TKV8_form(const TKV8_form&) = delete;
  TKV8_form& operator=(const TKV8_form&) = delete;

  bool Handle(const std::string& handler) override;
  void Cell_before_edit(const std::string& grid, size_t column, size_t row) override;
  void Cell_edited(const std::string& grid, size_t column, size_t row) override;
  void Cell_enter(const std::string& grid, size_t column, size_t row) override;
  void Grid_entered(const std::string& grid) override;
  bool Checked(const std::string& name) const override;
  int Progress(const std::string& bar) const override;
  void Closed() override;
  void Show() override;

  // The window's routines.
  void FormCreate();
  void FormShow();
  // True when the window may close.
  bool FormCloseQuery();
  // The areas changed and not written to the gateway, or the reset not
  // done after a write: what the close question would ask about.
  std::string Unsaved_changes() const override;
  void FormClose();
  // Opens the confirmation panel at the place given (it stays 30 pixels
  // inside the window).
  void Ask_over(const std::string& question, int code, bool with_copy, const Screen_place& at = {});
  void Do_command(int code);
  // Copy_file_host's and KV8_excel_host's too: a copy file read and an
  // import call them.
  void Refresh_all_grids(int mode) override;
  int Fill_objects_grid(int32_t d, int32_t row) override;
  void Fill_port_column(int p);
  void Fill_device_row(int32_t d);
  void Fill_devices_grid();
  void Colour_polling_delay_row();
  void Colour_port_grid();
  void Select_device_view(int32_t d);
  void Show_combo_in_cell(const std::string& list, const std::string& grid, size_t column, size_t row);
  void Add_object();
  void Delete_object();
  void Excel_ended();
  // KV8_excel_host: the spreadsheet exchange's side.
  void Set_excel_running(bool running) override;
  void Error_label(const std::string& text) override;
  void Excel_window_closed() override;

  struct Object_place {
    int32_t word = -1;  // the record's first word, -1 for none
    int32_t global = -1;
    bool first = false;  // the device's status object
  };
  Object_place Object_position(size_t row);
  int32_t Device_of_row(size_t row);
  int32_t Object_number_of_row(size_t row);
  std::string Device_protocol_text(int32_t d);

  // The window's fields.
  uint8_t Changed_since_reset = 0, General_changed = 0, Devices_changed = 0, Objects_changed = 0,
          Formulas_changed = 0, Close_confirmed = 0, Stay_open = 0;
  int32_t Kv8_pending_command = 0;
  int32_t Kv8_pending_count = -1;
  size_t Kv8_pending_row = 0;
  uint8_t Kv8_reset_after_download = 1;
  std::string Kv8_setup_title;
  KV8_settings settings;
  bool reset_automatically = true;  // "Do Reset automatically after every download"
  bool same_count = false;          // "Create the same nr of objects in dest. device."
  int32_t shown_device = -1;        // the toggle button down (-1 "All devices")

  kv8_formulas::formula_class& Formula_table() { return formulas_; }
  KV8_transfer& Transfer() { return kv8_; }
  Timer_component& Timer1() { return kv8_.Timer1; }
  // The transfers given up, done or refused reach the window through this.
  bool Transfer_running() const;

  // Copy_file_host and Formula_host.
  bool Kv8_idle() const override { return idle_ != 0; }
  std::optional<std::string> Save_dialog() override;
  std::optional<std::string> Open_dialog() override;
  bool Save_settings_txt(const std::string& file_name) override;
  std::string Number_field() const override;
  void Set_number_field(const std::string& text) override;
  void Set_setup_title(const std::string& title) override;
  void Message(const std::string& text) override;
  void Changed_by_read() override;
  void Show_first_tab() override;
  void Mark_formulas_changed() override;

 private:
  File_question Copy_question() const;
  void Layout_window();
  void Set_up_grids();
  void Sync_from_transfer();
  void Sync_small_buttons();
  bool Refuse_during_transfer();
  // Commands.
  void Ask_button(const std::string& question, int code, bool with_copy, const std::string& button);
  bool Write_step(int32_t first, int32_t last, const std::string& name);
  bool Write_tail(uint8_t* area_flag, bool reset);
  void Write_failed(const std::string& name);
  bool Write_devices();
  bool Write_objects(bool device_only);
  bool Write_formulas();
  void Write_all_and_reset();
  void Do_only_reset();
  bool Reset_gateway();
  void Reset_button();
  void Close_panel(const std::string& text, bool stay_open);
  void Close_window_unless_staying();
  void Object_count_confirmed(bool yes);
  void Copy_dev_open();
  void Copy_dev_update();
  void Copy_dev_copy();
  void Excel_button(int direction);
  void Edit31Exit();
  void Set_formula_count_button();
  void Formula_row_command(int code);
  // Grids.
  bool Check_layout(std::string& why);
  void Mismatch_texts();
  void Show_header();
  void Colour_object_row(size_t row);
  void Colour_down_addresses();
  void Colour_up_addresses();
  void Place_ports_caption();
  void Place_formula_ports_caption();
  void Place_caption(const char* panel, const char* grid, size_t first_port_column);
  void Place_help_buttons();
  // Editing.
  void Port_cell_edited(size_t column, size_t row, bool from_list);
  void Port_list_closed(const std::string& list);
  void Device_cell_edited(size_t column, size_t row);
  void In_use_list_closed();
  void Object_cell_edited(size_t column, size_t row, bool from_grid);
  void Object_type_list_closed();
  void Object_before_edit(size_t column, size_t row);
  void Store_object_type(size_t row, int32_t position, const Object_place& at, int32_t d);
  void Restore_object_cell(size_t column, size_t row);
  void Formula_list_closed();
  bool Set_word(int32_t index, uint16_t value, uint16_t mask, uint8_t& area);
  std::string Port_cell_text(int p, size_t row);
  std::string Device_cell_text(int32_t d, size_t column);
  std::string Port_list_of(size_t row, int p) const;
  std::shared_ptr<TKV8_class> Image() const { return KV8_config(); }

  KV8_transfer& kv8_;
  kv8_formulas::formula_class formulas_;
  uint8_t idle_ = 1;
  bool excel_running_ = false;
  std::map<std::string, std::function<void()>> handlers_;
  std::shared_ptr<TKV8_class> refreshed_image_;
  bool replaced_ = false;
  std::string* refresh_errors_ = nullptr;  // set while a refresh runs
};
