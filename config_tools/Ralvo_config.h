// The RTU module window: the module's tables in editing grids over the
// module database, the read of the module and the downloads of its common
// block or of the page shown, supervised once a second against the master's
// own transfer time, zip backups of the tables, and the module's reset.
// The window never talks to the module: it fills the parameter words,
// raises the request in the channel table and waits for the controller's
// acknowledgement (config_tools/Tool_transfer.h).
//
// Use: a main-menu item calls Open_kind with its kind, which sets the block
// geometry and shows the window; the operator's buttons come through
// Handle, the master's bars through Set_bar, and Timer1 fires once a second
// (a test fires it by hand). Main thread only.
#pragma once
#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "config_tools/Ralvo_module.h"
#include "config_tools/Tool_transfer.h"
#include "platform/Main_loop.h"
#include "screens/Screen.h"
#include "screens/Table_editor.h"

class TForm15_ralvo_config_old : public Screen_model {
 public:
  enum class Page : uint8_t { Analog, Digital, Control };

  TForm15_ralvo_config_old();
  ~TForm15_ralvo_config_old() override;

  Table_editor DBGrid5;  // Com_conf
  Table_editor DBGrid2;  // Ana_conf
  Table_editor DBGrid1;  // Digi_conf
  Table_editor DBGrid4;  // DForm_conf
  Table_editor DBGrid3;  // Ctr_conf
  Timer_component Timer1{"Timer1", 1000};

  // The menu's kind: geometry, first page, shown.
  void Open_kind(Module_kind kind);
  Module_kind Kind() const { return kind_; }
  Page Shown_page() const { return page_; }
  bool Formulas_shown() const { return formulas_; }

  void Timer1Timer();
  // A bar's position from the master (0..100).
  void Set_bar(Tool_bar bar, int position);
  // The bar's position, -1 while hidden.
  int Bar(const std::string& name) const;
  int Progress(const std::string& bar) const override { return std::max(Bar(bar), 0); }

  bool Handle(const std::string& handler) override;
  void Show() override;
  // The program's hide gives up a row that cannot be saved; the
  // operator's close keeps the window open on it.
  void Hide() override;
  void Closed() override;

  // The module database (nullptr before the window was first shown or when
  // it cannot be opened); tests put one of their own.
  Config_database* Database() { return db_.get(); }
  void Set_database(std::unique_ptr<Config_database> db);
  std::string Module_folder() const;

  // The transfer under way.
  const Tool_transfer& Transfer() const { return transfer_; }

 private:
  void Read_click();
  void Load_common_click();
  void Load_io_click();
  void Question_answered(bool common, bool yes);
  void Download_common();
  void Download_io();
  void Cancel(bool common);
  void Next_page();
  void Formulas_click();
  void Make_copy();
  void Read_copy();
  void Reset(uint8_t code);
  bool Start(bool write, const std::string& status);
  bool Write_confirmed() const;
  // The read into the tables: 0 complete, 1 a word missing, 2 another type.
  int Unpack_read();
  void Close_tables();
  // The operator leaves the tables shown (closing, another page): false
  // when a row cannot be saved, and the tables stay open on it.
  bool Leave_tables();
  void Open_tables();
  void Take_terms();
  void Show_page();
  // The hint strip for the columns the shown grid has.
  void Show_hints();
  void Apply_version_layout();
  void Say(const std::string& status_line, const std::string& text);
  void Show_bar(const std::string& name);
  void Hide_bar(const std::string& name);
  void Clear_transfer_request();
  // The window as its transfer's supervision speaks through it.
  Tool_window_side Side();
  void Clear_block_flags();
  Table_editor& Page_editor();

  Module_kind kind_ = Module_kind::Analog;
  Page page_ = Page::Analog;
  bool formulas_ = false;
  Block_geometry geometry_;
  Tool_transfer transfer_;
  std::unique_ptr<Config_database> db_;
  // Open questions: the answer the next tick acts on (-1 none, 0 no, 1 yes).
  bool common_question_ = false, io_question_ = false;
  int common_answer_ = -1, io_answer_ = -1;
  // What the running download sent.
  bool sent_common_ = false, sent_analog_ = false, sent_digital_ = false, sent_control_ = false;
  std::map<std::string, int> bars_;
};

// The window, created once by the program block (nullptr before).
TForm15_ralvo_config_old* Module_window();
