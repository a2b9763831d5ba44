/*
 * Runs the window in which an operator edits a module's configuration tables, exchanges them with
 * a controller and saves or restores copies. Clicks arrive in Handle; Start begins a transfer, and
 * Timer1Timer then follows it tick by tick and reports how it ended. For a write, the Pack
 * functions take the data from the database before Start; after a read, Unpack_read puts it back
 * there. The Module_ globals hold the request flags and confirmation marks, so a finished transfer
 * must clear its flags before the next begins. The grids are closed while their tables are
 * replaced and reopened afterwards.
 */
#include "config_tools/Ralvo_config.h"

#include "config_tools/Module_backup.h"
#include "core/Channel_table.h"
#include "core/Hand_over.h"
#include "core/Settings_file.h"
#include "core/UI_terms.h"
#include "core/Windows.h"
#include "platform/Files.h"
#include "screens/Dialogs.h"
#include "screens/IEC_set.h"

namespace {
// Set by the constructor and cleared by the destructor, so Module_window returns null while no
// window exists. It does not own the window.
TForm15_ralvo_config_old* the_window = nullptr;

// The message lines of the user-interface text file.
enum Module_term : int {
  // The values go to UI_text as they stand and are the numbers of the terms, so a changed value
  // would fetch another message. The gaps and the order carry no meaning here.
  T_no_number = 275,
  T_sending = 276,
  T_asking = 277,
  T_wrong_type = 278,
  T_read_failed = 279,
  T_write_failed = 280,
  T_timed_out = 281,
  T_unknown_module = 282,
  T_backup_failed = 283,
  T_restore_failed = 284,
  T_cancelled = 286,
  T_control_page = 287,
  T_analog_page = 288,
  T_digital_page = 289,
  T_inputs = 224,
  T_formulas = 225,
};

// The window's texts are English: its messages and page names are too,
// unless the operator's terms file gives them.
std::string Text(Module_term t) {
  // The operator's own term comes first; the English below serves when the file has none.
  if (UI_text_from_file(t)) return UI_text(t);
  switch (t) {
    case T_no_number: return "No controller number!";
    case T_sending: return "Wait while the data is sent";
    case T_asking: return "Wait while the data is asked for";
    case T_wrong_type: return "Wrong module type!";
    case T_read_failed: return "Reading went wrong!";
    case T_write_failed: return "Writing went wrong!";
    case T_timed_out: return "No answer in time!";
    case T_unknown_module: return "Unknown module!";
    case T_backup_failed: return "Error making the backup copy";
    case T_restore_failed: return "Error reading the backup copy";
    case T_cancelled: return "Cancelled";
    case T_control_page: return "Controls";
    case T_analog_page: return "Analog inputs";
    case T_digital_page: return "Digital inputs";
    case T_inputs: return "Inputs";
    case T_formulas: return "Formulas";
  }
  // Each enumerator has a case above, so this is reached only by a value outside the enumeration.
  return UI_text(t);
}

// Without a term of its own: the window's English.
const char* const Refused_text = "The controller refused the read!";
const char* const Link_lost_text = "The connection to the controller was lost!";
// These are component names, not texts: Say takes one of them to choose the status line it writes
// to.
const char* const Read_status = "Label_read_status";
const char* const Common_status = "Label_common_status";
const char* const Io_status = "Label_io_status";
const char* const Question = "Do you want to overwrite the configuration ?";

Editor_column Col(const char* table, const char* field, const char* title, int width, bool read_only = false) {
  // Wide enough for the title and for the longest entry of its list.
  const std::vector<std::string>& picks = Module_pick_list(table, field);
  // Seven pixels a character plus 24, unless the given width is larger. "Comm. speed" has 11
  // characters and needs 101, more than its given 70, while "GPS" needs 45 and keeps its 90 if no
  // entry of its list is longer.
  size_t chars = std::string(title).size();
  for (const std::string& p : picks) chars = std::max(chars, p.size());
  Editor_column c{field, title, std::max(width, static_cast<int>(chars) * 7 + 24), picks, read_only};
  c.range = Module_field_range(table, field);
  return c;
}

// The field names are the keys for the pick lists, the ranges and the later calls of Set_visible,
// so they must match the table's columns exactly. VER_NO and SP_BUFF_LEN are read-only;
// Open_tables takes the module type and version from VER_NO.
std::vector<Editor_column> Common_columns() {
  const char* t = "Com_conf";
  return {Col(t, "COMM_SPEED", "Comm. speed", 70),       Col(t, "CONTR_ADDR", "Contr. addr.", 60),
          Col(t, "ASDU_ADDR", "ASDU addr.", 60),          Col(t, "OBJ_BASE_ADDR", "Obj. base addr.", 80),
          Col(t, "ASDU_LEN", "ASDU len.", 55),            Col(t, "OBJ_LEN", "Obj. len.", 55),
          Col(t, "RTS_DCD", "Port handshaking", 110),     Col(t, "PER_REQ_MODE", "Per. req. mode", 95),
          Col(t, "GPS_ENABLED", "GPS", 90),               Col(t, "GPS_SHORT_TIME", "Only GPS min. and sec.", 125),
          Col(t, "GPS_DISAB_PROT_SYNC", "Disable time sync. by protocol", 165),
          Col(t, "REF_VOLT_CORR", "Ref. volt. corr.", 85), Col(t, "PARITY_STOPB", "Parity, stop bits", 95),
          Col(t, "VER_NO", "Version", 70, true),          Col(t, "SP_BUFF_LEN", "SP buff. len.", 75, true)};
}
// The list is the same for every kind of module. Show_page and Apply_version_layout hide what a
// kind or version lacks, so a column keeps its index whether shown or not.
std::vector<Editor_column> Analog_columns() {
  const char* t = "Ana_conf";
  return {Col(t, "SEQ_NO", "Nr.", 30),
          Col(t, "IN_USE", "In use", 80),
          Col(t, "RANGE", "Range", 90),
          Col(t, "FILTR_COEFF", "Filtr. coeff.", 70),
          Col(t, "ZERO_DEAD_ZN", "Zero dead zn.", 80),
          Col(t, "DEADBAND_1", "Deadband 1", 70),
          Col(t, "MIN_INTERVAL", "Min. interval", 75),
          Col(t, "DEADBAND_2", "Deadband 2", 70),
          Col(t, "DEADB2_TIME", "Deadb. 2 time", 80),
          Col(t, "PER_REC_INTERVAL", "Per. rec. interval", 100),
          Col(t, "MIN_ALM", "Crit. min.", 60),
          Col(t, "MAX_ALM", "Crit. max.", 60)};
}
std::vector<Editor_column> Digital_columns() {
  const char* t = "Digi_conf";
  return {Col(t, "SEQ_NO", "Nr.", 30),
          Col(t, "IN_USE", "In use", 80),
          Col(t, "SGN_TYPE", "Signal type", 115),
          Col(t, "TIME_TAGGED", "Time tagged", 70),
          Col(t, "DEBOUNCE_TOLERANT", "Debounce tol.", 80),
          Col(t, "DEBOUNCE_INTOLERANT", "Debounce intol.", 90),
          Col(t, "CHATTER_TIMES", "Chatter times", 80),
          Col(t, "CHATTER_BASE_TIME", "Chatter base time", 100),
          Col(t, "CHATTER_LOCK_OUT_P", "Chatter lock-out", 95),
          Col(t, "COUNTER_DEADB", "Counter deadb.", 85)};
}
std::vector<Editor_column> Formula_columns() {
  const char* t = "DForm_conf";
  std::vector<Editor_column> v = {Col(t, "SEQ_NO", "Nr.", 30), Col(t, "LENGTH", "Length", 45),
                                  Col(t, "INP_1", "Inp. 1", 40)};
  // Built once and kept for the life of the program, so the c_str() pointers handed to Col below
  // stay valid. It holds 28 names in pairs: OP_2, INP_2 and so on up to OP_15, INP_15.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n;
    for (int k = 2; k <= 15; ++k) {
      n.push_back("OP_" + std::to_string(k));
      n.push_back("INP_" + std::to_string(k));
    }
    return n;
  }();
  // Takes one operator and its input at a time. Dropping the first four characters of INP_12
  // leaves the title "Inp. 12". With the three columns above this makes 31.
  for (size_t i = 0; i < names.size(); i += 2) {
    v.push_back(Col(t, names[i].c_str(), "Op.", 40));
    v.push_back(Col(t, names[i + 1].c_str(), ("Inp. " + names[i + 1].substr(4)).c_str(), 40));
  }
  return v;
}
std::vector<Editor_column> Control_columns() {
  const char* t = "Ctr_conf";
  return {Col(t, "SEQ_NO", "Nr.", 30),
          Col(t, "IN_USE", "In use", 80),
          Col(t, "DIRECT_EXEC", "Direct exec.", 70),
          Col(t, "SHORT_P_TIME", "Short p. time", 80),
          Col(t, "SHORT_PULSES", "Short pulses", 75),
          Col(t, "LONG_P_TIME", "Long p. time", 75),
          Col(t, "LONG_PULSES", "Long pulses", 75)};
}

// What a zero means in a column, shown after the column's title in the
// hint strip under the grid while the column is shown.
struct Zero_hint {
  const char* field;
  const char* zero;
};
// Looked up by field name alone, without the table, so a field of the same name in two tables
// would get the same hint in both.
const Zero_hint Zero_hints[] = {
    {"FILTR_COEFF", "0=300 ms"},         {"ZERO_DEAD_ZN", "0=0.5 %"},          {"DEADBAND_1", "0=2 %"},
    {"MIN_INTERVAL", "0=3000 ms"},       {"DEADBAND_2", "0=10 %"},             {"DEADB2_TIME", "0=600 ms"},
    {"PER_REC_INTERVAL", "0=60"},        {"MIN_ALM", "0=-100%"},               {"MAX_ALM", "0=100%"},
    {"DEBOUNCE_TOLERANT", "0 = 5 ms"},   {"DEBOUNCE_INTOLERANT", "0 = 5 ms"},  {"CHATTER_TIMES", "0 = 5"},
    {"CHATTER_BASE_TIME", "0=500 ms"},   {"CHATTER_LOCK_OUT_P", "0 = 1"},      {"COUNTER_DEADB", "0 = 100"},
    {"SHORT_P_TIME", "0 = 1500 ms"},     {"SHORT_PULSES", "0 = 1"},            {"LONG_P_TIME", "0 = 3000 ms"},
    {"LONG_PULSES", "0 = 1"}};

// Follows the order of the columns, not of the hint list, and leaves out hidden columns. With just
// the two short-pulse columns shown it would give "Short p. time 0 = 1500 ms   Short pulses 0 =
// 1". A page without hints gives an empty strip.
std::string Hint_strip(const Table_editor& e) {
  std::string strip;
  for (const Editor_column& c : e.Columns()) {
    if (!c.visible) continue;
    for (const Zero_hint& h : Zero_hints)
      if (c.field == h.field) strip += (strip.empty() ? "" : "   ") + c.title + " " + h.zero;
  }
  return strip;
}

// Changes the flag only; the caller must call Columns_changed on the editor afterwards. A field
// the editor lacks changes nothing.
void Set_visible(Table_editor& e, const std::string& field, bool on) {
  for (Editor_column& c : e.Columns_to_change())
    if (c.field == field) c.visible = on;
}

void Clear_marks(Tool_word* t, int32_t n) {
  for (int32_t i = 0; i < n; ++i) t[i].Confirmed = 0;
}
// Run when a transfer is prepared: a mark left from an earlier one would make Write_confirmed
// accept a word that was not confirmed this time.
void Clear_all_marks() {
  for (auto& w : Module_common_words) w.Confirmed = 0;
  for (Tool_word* t : {Module_analog_table, Module_digital_table, Module_formula_table, Module_control_table})
    Clear_marks(t, Module_block_words);
}
// Rows and fields count from 1. A pair for which Module_block_word returns null has no word to
// confirm and is skipped; with no rows the answer is true.
bool All_marked(Tool_word* t, int32_t fields, int32_t rows) {
  for (int32_t r = 1; r <= rows; ++r)
    for (int32_t f = 1; f <= fields; ++f) {
      const Tool_word* w = Module_block_word(t, r, f);
      if (w && !w->Confirmed) return false;
    }
  return true;
}
}  // namespace

TForm15_ralvo_config_old* Module_window() { return the_window; }

// DBGrid5 edits the common table, DBGrid2 the analog inputs, DBGrid1 the digital inputs, DBGrid4
// the formulas and DBGrid3 the controls. Each editor gets a function that looks up db_ when
// called, not the pointer itself, so Set_database can exchange the database under existing
// editors. The table names are dereferenced straight from the lookup, so each must exist among the
// module's tables.
TForm15_ralvo_config_old::TForm15_ralvo_config_old()
    : Screen_model("TForm15_ralvo_config_old", "Ralvo RTU module configuration"),
      DBGrid5(*Find_module_table("Com_conf"), Common_columns(), [this] { return db_.get(); }),
      DBGrid2(*Find_module_table("Ana_conf"), Analog_columns(), [this] { return db_.get(); }),
      DBGrid1(*Find_module_table("Digi_conf"), Digital_columns(), [this] { return db_.get(); }),
      DBGrid4(*Find_module_table("DForm_conf"), Formula_columns(), [this] { return db_.get(); }),
      DBGrid3(*Find_module_table("Ctr_conf"), Control_columns(), [this] { return db_.get(); }) {
  the_window = this;
  for (Table_editor* e : {&DBGrid5, &DBGrid2, &DBGrid1, &DBGrid4, &DBGrid3}) e->Set_texts(English_editor_texts);
  Comp("Label18").text = "Kontr. nr.:";
  // Three blanks, the empty state of the three-place mask given to this edit below.
  Comp("MaskEdit1").text = "___";
  Comp("Label_page").text = "";
  Comp("Label_hint").text = "";
  Comp("Label_activate").text = "Loaded parameters are activated after Reset!";
  for (const char* s : {Read_status, Common_status, Io_status}) Comp(s).text = "";
  const std::pair<const char*, const char*> buttons[] = {
      {"Button1", "Read from controller"}, {"Button2", "Load common to controller"}, {"Button8", "Cancel common"},
      {"Button3", "Load I/O to controller"}, {"Button9", "Cancel I/O"},         {"Button7", "IO type"},
      {"Button10", "Inp./Formula"},        {"Button5", "Make a copy"},        {"Button6", "Read from copy"},
      {"Button11", "Reset"},               {"Button12", "Reset + Clear"},     {"Yes1", "Yes"},
      {"No1", "No"},                       {"Yes2", "Yes"},                   {"No2", "No"}};
  for (const auto& [name, text] : buttons) Comp(name).text = text;
  // The question is set on the panel as well as on its text line, because Take_terms later copies
  // the panel's text over the line's.
  for (const char* p : {"Panel1", "Panel2", "Panel1_text", "Panel2_text"}) Comp(p).text = Question;
  for (const char* p : {"Panel1", "Panel2", "Button7", "ProgressBar1", "ProgressBar2", "ProgressBar3"})
    Comp(p).visible = false;
  layout_.labels = {"Label_page", "Label_hint", "Label_activate"};
  // The zero hints of a wide page flow onto a second line on a small screen.
  layout_.flowing_labels = {"Label_hint"};
  layout_.progress_bars = {"ProgressBar2", "ProgressBar1", "ProgressBar3"};
  // Panel 1 asks about the common table and panel 2 about the I/O table. The names built here,
  // such as Yes1 and No2, are the ones Handle compares with.
  for (int q = 1; q <= 2; ++q) {
    const std::string n = std::to_string(q);
    Screen_layout content;
    content.labels = {"Panel" + n + "_text"};
    content.buttons = {"Yes" + n, "No" + n};
    layout_.panels.push_back({"Panel" + n, content, "#ffffc0"});
    // Under its button, over the status lines: the row of buttons stays free.
    Screen_place place;
    place.anchor = q == 1 ? "Button2" : "Button3";
    place.margin = 0;
    Set_place("Panel" + n, place);
  }
  layout_.edits = {{"MaskEdit1", "Label18", 3, "999;_"}};
  layout_.stack_grids = true;
  for (auto [name, editor] : std::initializer_list<std::pair<const char*, Table_editor*>>{
           {"DBGrid5", &DBGrid5}, {"DBGrid2", &DBGrid2}, {"DBGrid1", &DBGrid1}, {"DBGrid4", &DBGrid4},
           {"DBGrid3", &DBGrid3}}) {
    // The std::string makes the comparison one of characters; two plain pointers would compare
    // addresses.
    layout_.grids.push_back({name, {}, true, "", editor, "", {}, name != std::string("DBGrid5")});
    // Grid titles count from 1 and the editor's columns from 0.
    for (size_t i = 0; i < editor->Columns().size(); ++i) Grid(name).Set_title(i + 1, editor->Columns()[i].title);
  }
  layout_.buttons = {"Button1", "Button2", "Button8", "Button3", "Button9", "Button7", "Button10", "Button5", "Button6", "Button11", "Button12"};
  layout_.notes = {Read_status, Common_status, Io_status};
  Timer1.Set_handler([this] { Timer1Timer(); });
  // Comes last because it uses the labels, buttons and grids set up above.
  Show_page();
}

TForm15_ralvo_config_old::~TForm15_ralvo_config_old() {
  // The test matters when a second window was made before this one is destroyed: the pointer then
  // belongs to the newer window and stays.
  if (the_window == this) the_window = nullptr;
}

// The result must end in a path separator, because the restore appends the name of its temporary
// folder straight to it.
std::string TForm15_ralvo_config_old::Module_folder() const { return Working_folder + Module_db_folder; }

// The editors are closed first because they reach their rows through db_. They are not reopened
// here, and after a null database the next Open_tables opens the one in the module folder.
void TForm15_ralvo_config_old::Set_database(std::unique_ptr<Config_database> db) {
  Close_tables();
  db_ = std::move(db);
}

void TForm15_ralvo_config_old::Say(const std::string& line, const std::string& text) {
  Comp(line).text = text;
  Changed_something();
}

void TForm15_ralvo_config_old::Open_kind(Module_kind kind) {
  // A transfer under way keeps the geometry it was started with.
  if (transfer_.Running()) {
    Show();
    return;
  }
  Close_tables();
  // The last kind's outcome is not this one's.
  for (const char* line : {Read_status, Common_status, Io_status}) Comp(line).text = "";
  kind_ = kind;
  geometry_ = Kind_geometry(kind);
  // Passes the row and field counts of the new kind on to the shared tables. It must not happen
  // during a transfer, which is why a running one returns above.
  Apply_geometry(geometry_);
  formulas_ = false;
  // A combined module starts on the controls page, as a control module does; Next_page moves on
  // from there.
  page_ = kind == Module_kind::Analog    ? Page::Analog
          : kind == Module_kind::Digital ? Page::Digital
                                         : Page::Control;
  Comp("Button7").visible = kind == Module_kind::Combined;
  Show_page();
  // Show opens the tables only when the window was hidden, so one already on screen needs it done
  // here.
  if (visible) Open_tables();
  Show();
}

// The formulas flag counts only on the digital page. Callers that change page_ or formulas_ must
// leave the current editor first, since afterwards this returns another one.
Table_editor& TForm15_ralvo_config_old::Page_editor() {
  switch (page_) {
    case Page::Analog: return DBGrid2;
    case Page::Digital: return formulas_ ? DBGrid4 : DBGrid1;
    default: return DBGrid3;
  }
}

// Sets visibility and texts only; opening and closing the tables is left to the caller. The common
// grid is not touched, as it belongs to every page. The hints come last because they list the
// visible columns.
void TForm15_ralvo_config_old::Show_page() {
  Comp("DBGrid2").visible = page_ == Page::Analog;
  Comp("DBGrid1").visible = page_ == Page::Digital && !formulas_;
  Comp("DBGrid4").visible = page_ == Page::Digital && formulas_;
  Comp("DBGrid3").visible = page_ == Page::Control;
  Comp("Button10").visible = page_ == Page::Digital;
  std::string name = Text(page_ == Page::Analog ? T_analog_page : page_ == Page::Digital ? T_digital_page
                                                                                             : T_control_page);
  if (page_ == Page::Digital) name += " - " + Text(formulas_ ? T_formulas : T_inputs);
  Comp("Label_page").text = name;
  // The critical limits are the combined module's.
  const bool combined = kind_ == Module_kind::Combined;
  Set_visible(DBGrid2, "MIN_ALM", combined);
  Set_visible(DBGrid2, "MAX_ALM", combined);
  DBGrid2.Columns_changed();
  Show_hints();
}

void TForm15_ralvo_config_old::Show_hints() {
  Comp("Label_hint").text = Hint_strip(Page_editor());
  Changed_something();
}

// Works from the global module type and version, so it has to run after they change. Version 5
// hides five common columns and three analog ones; any other version shows them again.
void TForm15_ralvo_config_old::Apply_version_layout() {
  const bool v5 = Module_version == 5;
  for (const char* f : {"RTS_DCD", "GPS_ENABLED", "GPS_SHORT_TIME", "CONTR_ADDR", "ASDU_ADDR"})
    Set_visible(DBGrid5, f, !v5);
  // The type must agree with the window's kind: a version 5 analog module hides the column in the
  // analog window, but in the combined window it stays.
  const bool no_sync = v5 && ((Module_type_code == Module_type_AI && kind_ == Module_kind::Analog) ||
                              (Module_type_code == Module_type_DO && kind_ == Module_kind::Control));
  Set_visible(DBGrid5, "GPS_DISAB_PROT_SYNC", !no_sync);
  DBGrid5.Columns_changed();
  for (const char* f : {"MIN_INTERVAL", "DEADBAND_2", "DEADB2_TIME"}) Set_visible(DBGrid2, f, !v5);
  DBGrid2.Columns_changed();
  Show_hints();
}

void TForm15_ralvo_config_old::Open_tables() {
  // The database is opened on first need. After a failure db_ stays null, so the next call tries
  // again.
  if (!db_) {
    std::string error;
    db_ = Open_module_database(Module_folder(), error);
    if (!db_) {
      Say(Io_status, error);
      return;
    }
  }
  DBGrid5.Open();
  // Of the four I/O editors only the one on screen is opened, so a change of page or of the
  // formulas view must open its own.
  Page_editor().Open();
  // Type and version as the table last stored them.
  if (DBGrid5.Row_count() > 0)
    if (auto v = DBGrid5.Value(0, "VER_NO"))
      if (const auto* text = std::get_if<std::string>(&*v)) Type_from_version_text(*text, Module_type_code, Module_version);
  // Has to follow the lines above, which may have changed the type and version it looks at.
  Apply_version_layout();
}

void TForm15_ralvo_config_old::Close_tables() {
  for (Table_editor* e : {&DBGrid5, &DBGrid2, &DBGrid1, &DBGrid4, &DBGrid3}) e->Close();
}

// False means an editor could not be left, and the caller must stay where it is: Closed then does
// not hide the window and Next_page keeps the page.
bool TForm15_ralvo_config_old::Leave_tables() {
  if (Table_editor::Leave({&DBGrid5, &DBGrid2, &DBGrid1, &DBGrid4, &DBGrid3})) return true;
  Changed_something();
  return false;
}

void TForm15_ralvo_config_old::Take_terms() {
  // The terms file names the grids' titles and the question panels; the
  // editors and the panels' lines show them.
  Take_grid_titles(*this, "DBGrid2", DBGrid2);
  Take_grid_titles(*this, "DBGrid1", DBGrid1);
  Take_grid_titles(*this, "DBGrid4", DBGrid4);
  Take_grid_titles(*this, "DBGrid3", DBGrid3);
  for (const char* p : {"Panel1", "Panel2"}) Comp(std::string(p) + "_text").text = Comp(p).text;
}

void TForm15_ralvo_config_old::Show() {
  if (!visible) {
    Take_terms();
    Timer1.Set_enabled(true);
    // Cleared before Open_tables, which writes its error to this same line.
    Comp(Io_status).text = "";
    Screen_model::Show();
    Open_tables();
    return;
  }
  Screen_model::Show();
}

void TForm15_ralvo_config_old::Closed() {
  if (Leave_tables()) Hide();
}

// Stops the timer only when no transfer and no question is open. Otherwise the timer goes on
// behind the hidden window, and Timer1Timer stops it by the same test once the last of them has
// ended.
void TForm15_ralvo_config_old::Hide() {
  Close_tables();
  // A transfer started before is still supervised.
  if (!transfer_.read_active && !transfer_.write_active && transfer_.read_countdown == 0 &&
      transfer_.write_countdown == 0 && !common_question_ && !io_question_)
    Timer1.Set_enabled(false);
  Screen_model::Hide();
}

// -1 means the bar is not in use, which 0 could not say, as a bar just started stands at 0.
int TForm15_ralvo_config_old::Bar(const std::string& name) const {
  const auto i = bars_.find(name);
  return i == bars_.end() ? -1 : i->second;
}

void TForm15_ralvo_config_old::Show_bar(const std::string& name) {
  bars_[name] = 0;
  Comp(name).visible = true;
}

void TForm15_ralvo_config_old::Hide_bar(const std::string& name) {
  bars_.erase(name);
  Comp(name).visible = false;
}

void TForm15_ralvo_config_old::Set_bar(Tool_bar bar, int position) {
  const char* name = bar == Tool_bar::Module_common ? "ProgressBar2" : bar == Tool_bar::Module_blocks ? "ProgressBar1"
                                                                                                     : "ProgressBar3";
  // A position outside 0 to 100 is brought to the nearer end, so 130 shows as 100. Storing it also
  // brings up a bar that Show_bar has not started.
  bars_[name] = std::clamp(position, 0, 100);
  Comp(name).visible = true;
  Changed_something();
}

bool TForm15_ralvo_config_old::Handle(const std::string& h) {
  // A Yes or No is only recorded here; the next timer tick acts on it. An unknown name returns
  // false before anything is marked as changed.
  if (h == "Button1") Read_click();
  else if (h == "Button2") Load_common_click();
  else if (h == "Button3") Load_io_click();
  else if (h == "Yes1" || h == "No1") Question_answered(true, h == "Yes1");
  else if (h == "Yes2" || h == "No2") Question_answered(false, h == "Yes2");
  else if (h == "Button8") Cancel(true);
  else if (h == "Button9") Cancel(false);
  else if (h == "Button7") Next_page();
  else if (h == "Button10") Formulas_click();
  else if (h == "Button5") Make_copy();
  else if (h == "Button6") Read_copy();
  else if (h == "Button11") Reset(1);
  else if (h == "Button12") Reset(2);
  else return false;
  Changed_something();
  return true;
}

void TForm15_ralvo_config_old::Clear_block_flags() {
  Module_common_write = Module_analog_write = Module_digital_write = Module_control_write = 0;
}

bool TForm15_ralvo_config_old::Start(bool write, const std::string& status) {
  transfer_.window = caption;
  // The preparation holds references to this call's arguments, so it may run only while
  // transfer_.Start is under way. A write flags the blocks chosen by the sent_ members, which the
  // caller must therefore set first. A read flags the common words and each block that has rows in
  // this kind's geometry.
  const Conf_request_result r = transfer_.Start(Comp("MaskEdit1").text, write, [&] {
    Clear_all_marks();
    Module_common_write = (write ? sent_common_ : true) ? 1 : 0;
    Module_analog_write = (write ? sent_analog_ : geometry_.analog_rows > 0) ? 1 : 0;
    Module_digital_write = (write ? sent_digital_ : geometry_.digital_rows > 0) ? 1 : 0;
    Module_control_write = (write ? sent_control_ : geometry_.control_rows > 0) ? 1 : 0;
    if (!write) {
      Tool_words_expected = Kind_read_object_count(kind_);
      Module_read_active = 1;
    }
  });
  if (r == Conf_request_result::No_controller) return false;  // the status line stays empty
  if (r != Conf_request_result::Requested) {
    Say(status, r == Conf_request_result::No_number ? Text(T_no_number) : Conf_request_text(r));
    return false;
  }
  // A common write uses ProgressBar2, an I/O write ProgressBar1 and a read ProgressBar3, the same
  // choice as in Set_bar.
  Show_bar(write ? (sent_common_ ? "ProgressBar2" : "ProgressBar1") : "ProgressBar3");
  Say(status, Text(write ? T_sending : T_asking));
  return true;
}

void TForm15_ralvo_config_old::Read_click() {
  if (transfer_.Running()) return;
  Say(Read_status, "");
  if (!Typed_controller_number(Comp("MaskEdit1").text)) return Say(Read_status, Text(T_no_number));
  // A read sends nothing. Flags left from an earlier write would describe blocks that are not part
  // of this transfer.
  sent_common_ = sent_analog_ = sent_digital_ = sent_control_ = false;
  Start(false, Read_status);
}

void TForm15_ralvo_config_old::Load_common_click() {
  if (transfer_.Running()) return;
  if (!Typed_controller_number(Comp("MaskEdit1").text)) return Say(Common_status, Text(T_no_number));
  // Nothing is sent yet. The answer is -1 while open, 0 for no and 1 for yes, and Timer1Timer
  // picks it up, which is why the timer must be running.
  common_question_ = true;
  common_answer_ = -1;
  Comp("Panel1").visible = true;
  Timer1.Set_enabled(true);
}

void TForm15_ralvo_config_old::Load_io_click() {
  if (transfer_.Running()) return;
  if (!Typed_controller_number(Comp("MaskEdit1").text)) return Say(Io_status, Text(T_no_number));
  io_question_ = true;
  io_answer_ = -1;
  Comp("Panel2").visible = true;
  Timer1.Set_enabled(true);
}

// An answer counts only while its question is open, so a late click on a closed panel starts
// nothing.
void TForm15_ralvo_config_old::Question_answered(bool common, bool yes) {
  if (common && common_question_) common_answer_ = yes ? 1 : 0;
  if (!common && io_question_) io_answer_ = yes ? 1 : 0;
}

void TForm15_ralvo_config_old::Download_common() {
  if (!db_ || transfer_.Running()) return;
  // Posted first because Pack_common reads the database, not the grid: an edit still held in the
  // grid would be missing from what is sent.
  DBGrid5.Post();
  const Pack_error e = Pack_common(*db_);
  if (e.Any()) return Say(Common_status, e.Text());
  // Set before Start, which reads these flags to choose the blocks, the bar and later the status
  // line. If nothing was started the flag is taken back.
  sent_common_ = true;
  sent_analog_ = sent_digital_ = sent_control_ = false;
  if (!Start(true, Common_status)) sent_common_ = false;
}

void TForm15_ralvo_config_old::Download_io() {
  if (!db_ || transfer_.Running()) return;
  sent_common_ = false;
  // The page on screen decides what is sent, one block at a time, even for a combined module.
  sent_analog_ = page_ == Page::Analog && geometry_.analog_rows > 0;
  sent_digital_ = page_ == Page::Digital && geometry_.digital_rows > 0;
  sent_control_ = page_ == Page::Control && geometry_.control_rows > 0;
  Pack_error e;
  if (sent_analog_) {
    DBGrid2.Post();
    e = Pack_analog(*db_, geometry_);
  } else if (sent_digital_) {
    // Both digital grids are posted, whichever is on screen, because the inputs and the formulas
    // go out together and Write_confirmed expects marks in both tables.
    DBGrid1.Post();
    DBGrid4.Post();
    e = Pack_digital(*db_, geometry_);
  } else if (sent_control_) {
    DBGrid3.Post();
    e = Pack_control(*db_, geometry_);
  } else {
    // The kind has no rows for this page, so there is nothing to send.
    return;
  }
  if (e.Any()) {
    sent_analog_ = sent_digital_ = sent_control_ = false;
    return Say(Io_status, e.Text());
  }
  if (!Start(true, Io_status)) sent_analog_ = sent_digital_ = sent_control_ = false;
}

// Checks that every word of the blocks sent carries its mark; Timer1Timer needs this beside the
// acknowledgement before it says OK. The common words count from 1 to 8, index 0 being left out.
// It relies on geometry_ staying the same during the transfer, which Open_kind ensures.
bool TForm15_ralvo_config_old::Write_confirmed() const {
  if (sent_common_)
    for (int w = 1; w <= 8; ++w)
      if (!Module_common_words[w].Confirmed) return false;
  const Block_geometry& g = geometry_;
  if (sent_analog_ && !All_marked(Module_analog_table, g.analog_fields, g.analog_rows)) return false;
  if (sent_digital_ && (!All_marked(Module_digital_table, g.digital_fields, g.digital_rows) ||
                        !All_marked(Module_formula_table, g.formula_fields, g.formula_rows)))
    return false;
  if (sent_control_ && !All_marked(Module_control_table, g.control_fields, g.control_rows)) return false;
  return true;
}

// Returns 0 when everything was stored, 1 when something was incomplete or failed, and 2 when the
// module's type is not the window's. The common table is unpacked before the type is compared, so
// it is attempted even for a wrong type, while the I/O tables are then left alone.
int TForm15_ralvo_config_old::Unpack_read() {
  if (!db_) return 1;
  Close_tables();
  int result = 0;
  try {
    if (!Unpack_common(*db_)) result = 1;
    if (Module_type_code != Kind_module_type(kind_)) {
      result = 2;
    } else {
      const Block_geometry& g = geometry_;
      bool complete = true;
      // The call stands before "&& complete", so a block is still unpacked when an earlier one was
      // incomplete. The other way round, the first gap would skip the rest.
      if (g.control_rows > 0) complete = Unpack_control(*db_, kind_, g) && complete;
      if (g.analog_rows > 0) complete = Unpack_analog(*db_, kind_, g) && complete;
      if (g.digital_rows > 0) complete = Unpack_digital(*db_, kind_, g, Module_version) && complete;
      if (!complete) result = 1;
    }
  } catch (const std::exception& e) {
    Dialogs().Message(e.what());
    result = 1;
  }
  // Also reached after an exception, so the grids closed above are open again whatever the result.
  Open_tables();
  return result;
}

// The common ending of a transfer: besides the transfer's own state it resets the flags Start set
// in the globals, which would otherwise still ask for blocks.
void TForm15_ralvo_config_old::Clear_transfer_request() {
  transfer_.Clear();
  Clear_block_flags();
  Module_read_active = 0;
}

// Gives transfer_ the texts and calls it needs to report to this window. The functions capture
// this, so the result must not outlive the window; Timer1Timer makes a fresh one for each call.
Tool_window_side TForm15_ralvo_config_old::Side() {
  Tool_window_side w;
  w.say = [this](const std::string& line, const std::string& text) { Say(line, text); };
  w.hide_bar = [this](const char* bar) { Hide_bar(bar); };
  w.clear = [this] { Clear_transfer_request(); };
  w.read_status = Read_status;
  w.read_bar = "ProgressBar3";
  w.refused = Refused_text;
  w.link_lost = Link_lost_text;
  w.sending = Text(T_sending);
  w.owed_wait = Owed_wait_text;
  return w;
}

// One tick goes through the read, the write, the answers to the questions and finally the test for
// stopping the timer. The answers come after the transfers, so a transfer that ends in this tick
// no longer blocks a download confirmed in it.
void TForm15_ralvo_config_old::Timer1Timer() {
  Tool_transfer& t = transfer_;
  // A transfer that stands still is over long before the channel's time.
  t.End_when_stalled();
  if (t.read_countdown > 0) {
    if (t.Read_ended_early(Side())) {
      // Refused, or the link lost: said there.
    } else if (t.read_active && t.Acknowledged()) {
      // The read is marked as over before Unpack_read, which closes and reopens the grids and may
      // show a message, so the same read is not taken up a second time.
      t.read_active = false;
      t.read_countdown = 0;
      Hide_bar("ProgressBar3");
      Module_read_active = 0;
      const int r = Unpack_read();
      Say(Read_status, r == 0 ? "OK" : r == 2 ? Text(T_wrong_type) : Text(T_read_failed));
      Clear_transfer_request();
    } else if (--t.read_countdown <= 0) {
      t.read_countdown = 0;
      Hide_bar("ProgressBar3");
      if (t.read_active) Say(Read_status, Text(T_timed_out));
      t.read_active = false;
      Clear_transfer_request();
    }
  }
  if (t.write_countdown > 0) {
    // Chosen by what was sent, so the outcome appears on the line where "Wait while the data is
    // sent" was shown.
    const std::string line = sent_common_ ? Common_status : Io_status;
    // The master ends a write early at a frame refused or never confirmed:
    // nothing after it went out, and nothing is left to wait for.
    const bool failed = t.Write_failed();
    if (t.write_active && (t.Acknowledged() || failed)) {
      t.write_active = false;
      t.write_countdown = 0;
      Hide_bar("ProgressBar1");
      Hide_bar("ProgressBar2");
      // The master names the words it gave up at, as the gateway tool says.
      const std::string why = failed ? Parameter_write_failure() : std::string();
      // An acknowledgement alone is not enough: a word without its mark still gives the failure
      // text. The master's own reason is preferred when it gives one.
      Say(line, !failed && Write_confirmed() ? "OK" : why.empty() ? Text(T_write_failed) : why);
      Clear_transfer_request();
    } else if (--t.write_countdown <= 0) {
      Hide_bar("ProgressBar1");
      Hide_bar("ProgressBar2");
      Say(line, t.write_active ? Text(T_timed_out) : "OK");
      Clear_transfer_request();
    } else {
      t.Show_owed_wait(Side(), line);
    }
  }
  if (common_answer_ >= 0) {
    const bool yes = common_answer_ == 1;
    // The question is closed and the answer reset before acting on it, so one click starts at most
    // one download. After a No, the blank replaces the line's earlier text.
    common_question_ = false;
    common_answer_ = -1;
    Comp("Panel1").visible = false;
    if (yes) Download_common();
    else Say(Common_status, " ");
  }
  if (io_answer_ >= 0) {
    const bool yes = io_answer_ == 1;
    io_question_ = false;
    io_answer_ = -1;
    Comp("Panel2").visible = false;
    if (yes) Download_io();
    else Say(Io_status, " ");
  }
  if (!visible && !t.read_active && !t.write_active && t.read_countdown == 0 && t.write_countdown == 0 &&
      !common_question_ && !io_question_)
    Timer1.Set_enabled(false);
  Changed_something();
}

void TForm15_ralvo_config_old::Cancel(bool common) {
  Tool_transfer& t = transfer_;
  if (t.read_active || t.read_countdown > 0) {
    // Either Cancel ends a read, which both blocks share: its own line says
    // so, and the window is idle again.
    t.read_active = false;
    t.read_countdown = 0;
    Hide_bar("ProgressBar3");
    Say(Read_status, Text(T_cancelled));
    Clear_transfer_request();
    return;
  }
  // Noted before the transfer is cleared, since the two values it looks at belong to that
  // transfer.
  const bool downloading = t.write_active || t.write_countdown > 0;
  if (common) {
    Say(Common_status, Text(T_cancelled));
  } else if (downloading) {
    Say(Io_status, Text(T_cancelled));
  }
  if (downloading) {
    // Both bars are hidden because either Cancel button ends a write, whichever block it was
    // sending.
    Hide_bar("ProgressBar1");
    Hide_bar("ProgressBar2");
    Clear_transfer_request();
  }
}

void TForm15_ralvo_config_old::Next_page() {
  if (kind_ != Module_kind::Combined) return;
  // The editors are left before page_ changes, so a refusal keeps the old page with its grid. The
  // order is controls, analog, digital and back to controls, and the digital page starts with its
  // inputs.
  if (!Leave_tables()) return;
  page_ = page_ == Page::Control ? Page::Analog : page_ == Page::Analog ? Page::Digital : Page::Control;
  formulas_ = false;
  Show_page();
  if (visible) Open_tables();
}

void TForm15_ralvo_config_old::Formulas_click() {
  if (page_ != Page::Digital) return;
  // Only the editor on screen is left, as the common grid stays open. It must happen before the
  // flag is turned, because Page_editor chooses by that flag.
  if (!Table_editor::Leave({&Page_editor()})) {
    Changed_something();
    return;
  }
  formulas_ = !formulas_;
  Show_page();
  if (visible) Page_editor().Open();
}

// The module type, not the window, decides which tables go into the copy, and the page must then
// agree with the type: with an analog module's type the copy is refused unless the analog page is
// shown. A combined module can be copied from any page of its window.
void TForm15_ralvo_config_old::Make_copy() {
  std::vector<std::string> tables;
  bool allowed = false;
  switch (Module_type_code) {
    case Module_type_DI:
      tables = {"Com_conf", "Digi_conf", "DForm_conf"};
      allowed = page_ == Page::Digital;
      break;
    case Module_type_AI:
      tables = {"Com_conf", "Ana_conf"};
      allowed = page_ == Page::Analog;
      break;
    case Module_type_DO:
      tables = {"Com_conf", "Ctr_conf"};
      allowed = page_ == Page::Control;
      break;
    case Module_type_CMB:
      tables = {"Com_conf", "Digi_conf", "DForm_conf", "Ana_conf", "Ctr_conf"};
      allowed = kind_ == Module_kind::Combined;
      break;
    default:
      return Say(Io_status, Text(T_unknown_module));
  }
  if (!allowed) return Say(Io_status, "Module name does not match!");
  File_question q;
  q.filter = "Zip file|*.zip";
  q.default_extension = "zip";
  q.folder = Module_folder() + Module_backup_folder;
  // The outer folder comes first because the backup folder lies inside it.
  Make_folder(Module_folder());
  Make_folder(q.folder);
  const std::optional<std::string> path = Dialogs().Save_file_name(q);
  if (!path) return;
  Close_tables();
  Say(Io_status, "");
  std::string error;
  // Without a database nothing is written and the failure text is shown. The grids are reopened
  // below in either case.
  const bool ok = db_ && Write_module_backup(*db_, tables, *path, error);
  Open_tables();
  Say(Io_status, ok ? "OK" : Text(T_backup_failed));
}

void TForm15_ralvo_config_old::Read_copy() {
  File_question q;
  q.filter = "Zip file|*.zip";
  q.default_extension = "zip";
  q.folder = Module_folder() + Module_backup_folder;
  const std::optional<std::string> path = Dialogs().Open_file_name(q);
  if (!path) return;
  Make_folder(Module_folder());  // where an older backup's files are put for the importer
  Close_tables();
  std::string error;
  // The window's kind goes along because it sets how many rows each table of the copy may hold.
  const bool ok = db_ && Read_module_backup(*path, *db_, kind_, Module_folder(), error);
  Open_tables();
  // The reason is added after a colon when there is one; without a database there is none, and the
  // general text stands alone.
  Say(Read_status, ok ? "OK" : error.empty() ? Text(T_restore_failed) : Text(T_restore_failed) + ": " + error);
  if (ok && DBGrid5.Row_count() > 0)
    if (auto v = DBGrid5.Value(0, "VER_NO"))
      if (const auto* text = std::get_if<std::string>(&*v)) {
        // The first two characters of the restored version text give the type, "CM" standing for a
        // combined module. Any other start leaves the type code as it is; a text shorter than two
        // characters is compared as it stands.
        const std::string two = text->substr(0, 2);
        if (two == "DI") Module_type_code = Module_type_DI;
        else if (two == "AI") Module_type_code = Module_type_AI;
        else if (two == "DO") Module_type_code = Module_type_DO;
        else if (two == "CM") Module_type_code = Module_type_CMB;
      }
}

// Code 1 comes from the Reset button and 2 from Reset + Clear. Both act at once, without a
// question; a false result is shown as a missing controller number.
void TForm15_ralvo_config_old::Reset(uint8_t code) {
  if (!Reset_controllers(Comp("MaskEdit1").text, code)) Say(Common_status, Text(T_no_number));
}
