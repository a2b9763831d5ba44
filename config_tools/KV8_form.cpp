// The KV8 window's frame: its layout, "settings.txt", the confirmation
// panel and the command codes with their write chains, the change flags
// and the close and reset panel, the device copy panel and the buttons that
// lead elsewhere.
#include <algorithm>
#include <charconv>

#include "config_tools/KV8_class.h"
#include "config_tools/KV8_conf.h"
#include "config_tools/KV8_excel_start.h"
#include "core/Common.h"
#include "core/Settings_file.h"
#include "core/Tool_hand_over.h"
#include "platform/Files.h"
#include "screens/Dialogs.h"

namespace {

// Appended directly to the start folder when loading and saving, so that folder has to end in its
// separator.
constexpr const char* Settings_file = "settings.txt";
// The refusal of a change while the gateway's words travel: a read would
// overwrite it, a write would send a mix.
constexpr const char* Transfer_refusal = "A transfer with KV8 is running: wait until it ends.";

std::optional<int32_t> Whole_number(const std::string& text) {
  int32_t n = 0;
  const char* b = text.data();
  const char* e = b + text.size();
  const auto r = std::from_chars(b, e, n);
  if (text.empty() || r.ec != std::errc() || r.ptr != e) return std::nullopt;
  return n;
}

// Keeps the last separator so that a file name can follow directly: "data/a.txt" gives "data/",
// and a bare "a.txt" gives an empty folder.
std::string Folder_of(const std::string& path) {
  const auto at = path.find_last_of("/\\");
  return at == std::string::npos ? std::string() : path.substr(0, at + 1);
}
}  // namespace

// Line one holds the controller number and line two the path of the last file. A missing or empty
// file, or a first line that is not a whole number, gives the defaults with only the start folder
// set; a path on line two is then not taken either.
KV8_settings Load_settings_txt(const std::string& folder) {
  KV8_settings s;
  s.start_folder = folder;
  std::vector<std::string> lines;
  if (!Read_text_lines(folder + Settings_file, lines) || lines.empty()) return s;
  const std::optional<int32_t> n = Whole_number(lines[0]);
  if (!n) return s;
  s.controller_number = *n;
  if (lines.size() > 1) s.last_file = lines[1];
  s.last_folder = Folder_of(s.last_file);
  return s;
}

// An empty path keeps the remembered file, which is how FormClose stores the number without
// touching the path. The path in s changes before the file is written, so it stays changed even
// when the result is false.
bool Save_settings_txt(KV8_settings& s, int32_t number, const std::string& path) {
  if (!path.empty()) s.last_file = path;
  std::string error;
  return Replace_file(s.start_folder + Settings_file,
                      Utf8_to_cp1257(std::to_string(number) + "\r\n" + s.last_file + "\r\n"), error);
}

TKV8_form::TKV8_form(KV8_transfer& kv8, const std::string& start_folder)
    : Screen_model("TKV8_form", "KV8"), kv8_(kv8), formulas_(*this, *this) {
  // The settings come first because FormCreate puts their controller number into its field. The
  // layout comes before FormCreate, which then adjusts the components' visibility, and the
  // listener is hooked up last so that no callback meets a window still being built.
  settings = Load_settings_txt(start_folder.empty() ? Working_folder : start_folder);
  Layout_window();
  FormCreate();
  kv8_.Set_listener([this] { Sync_from_transfer(); },
                    [this](int32_t mode) {
                      // A read has replaced the shown image.
                      replaced_ = true;
                      Refresh_all_grids(mode);
                    },
                    // The caption names the read only once its image is shown.
                    [this](const std::string& number) { Set_setup_title("Setup from KV8 nr. " + number); });
}

// The callbacks hold this window's pointer while kv8_ is only a reference to a transfer owned
// elsewhere, so a notification after the window's end would run on a destroyed object.
TKV8_form::~TKV8_form() { kv8_.Set_listener(nullptr, nullptr); }

void TKV8_form::FormCreate() {
  if (!Conf.charset.empty()) font_charset = Font_charset();
  Comp("TabSheet4").visible = true;
  Create_KV8_config(Image()->Device_count());
  refreshed_image_ = nullptr;
  Set_up_grids();
  const int32_t n = Image()->Device_count();
  // The layout makes a button for each of the KV8_max_devices devices, and only those the image
  // has are shown: with 3 devices, buttons 1 to 3.
  for (int k = 1; k <= KV8_max_devices; ++k) Comp("SpeedButton" + std::to_string(k)).visible = k <= n;
  Comp("MaskEdit1").visible = Comp("Label1").visible = true;
  Comp("MaskEdit1").text = std::to_string(settings.controller_number);
  // The transfer keeps its own copy of the typed number. Code that changes the field has to set
  // both, or the next command could use the old number.
  kv8_.Number_text = Comp("MaskEdit1").text;
  formulas_.Set_up_formula_grid();
}

void TKV8_form::FormShow() {
  Comp("Label_formula_max").text = "MAX=" + std::to_string(kv8_formulas::Max_formulas);
  Comp("Label12").visible = false;
  Refresh_all_grids(1);
  // Cleared after the refresh, so the window starts without changes whatever filling the grids did
  // to the flags.
  Changed_since_reset = General_changed = Devices_changed = Objects_changed = Formulas_changed = 0;
  Show_first_tab();
  Comp("Label_index").text = "";
}

// Calling this on a window already open skips FormShow, which would set the change flags to 0 and
// so lose the record of edits not yet written.
void TKV8_form::Show() {
  const bool was = visible;
  Screen_model::Show();
  if (!was) FormShow();
}

// A spreadsheet exchange counts as a transfer: an import replaces the objects
// at its end, so nothing may be edited meanwhile.
bool TKV8_form::Transfer_running() const { return excel_running_ || kv8_.Holding() || Tool_transfer_running(); }

namespace {
constexpr const char* Read_text = "Read from KV8";
constexpr const char* Read_cancel_text = "Cancel the read";
// A configuration without some of its formulas is not sent: the window
// says which did not fit.
bool Formulas_left_out(TKV8_form& w) {
  // The text speaks of the last time the formulas were put into the image, so each caller runs
  // Write_formulas_to_image just before asking. An empty text means that all of them fitted.
  const std::string& why = w.Formula_table().Left_out_text();
  if (why.empty()) return false;
  w.Message(why + ": nothing was sent");
  return true;
}
}  // namespace

// True means the caller has to stop; the operator has then been told already, in the message label
// and in a dialog. Commands ask this before they change the image or send words.
bool TKV8_form::Refuse_during_transfer() {
  if (!Transfer_running()) return false;
  // Another tool's window may hold the one transfer: the operator is told
  // which one to wait for.
  const std::string why = Tool_transfer_window().empty() ? std::string(Transfer_refusal)
                                                         : Conf_request_text(Conf_request_result::Transfer_running);
  Message(why);
  Dialogs().Message(why);
  return true;
}

void TKV8_form::Sync_from_transfer() {
  // The transfer's "-" stands for no message.
  Comp("Label_message").text = kv8_.Message == "-" ? std::string() : kv8_.Message;
  // A read leaves the window usable; its button ends it meanwhile.
  Comp("Button1").text = kv8_.Reading() ? Read_cancel_text : Read_text;
  Comp("ProgressBar1").visible = kv8_.Bar_visible;
  Changed_something();
}

// The layout has a single progress bar, so the name is not looked at.
int TKV8_form::Progress(const std::string&) const { return kv8_.Bar_position; }

// The state of boxes and toggle buttons is kept in the form's fields and worked out here. Device
// buttons count from 1 and shown_device from 0, with -1 for all devices: when shown_device is 2,
// "SpeedButton3" is down. The 11 characters cut off are the length of "SpeedButton".
bool TKV8_form::Checked(const std::string& name) const {
  if (name == "CheckBox1") return reset_automatically;
  if (name == "CheckBox_same") return same_count;
  if (name == "SpeedButton0") return shown_device == -1;
  if (name.rfind("SpeedButton", 0) == 0) return std::to_string(shown_device + 1) == name.substr(11);
  return false;
}

// ---- the confirmation panel ------------------------------------------------

void TKV8_form::Ask_over(const std::string& question, int code, bool with_copy, const Screen_place& at) {
  // OK runs this code and Cancel runs the code after it. The questions use odd codes, and of the
  // even ones Do_command has a case for 14 alone, so cancelling anything but 13 just runs the
  // common ending there.
  Kv8_pending_command = code;
  Comp("Label_question").text = question;
  // The window counts as busy from here until the question is answered; Do_command sets idle_ back
  // to 1 at its end.
  idle_ = 0;
  Set_place("Panel_ask", at);
  Comp("Panel_ask").visible = true;
  Comp("Button19").visible = with_copy;
  Comp("Button9").text = with_copy ? "Download" : "OK";
  Changed_something();
}

void TKV8_form::Ask_button(const std::string& question, int code, bool with_copy, const std::string& button) {
  // A second question is dropped while one is waiting, since it would overwrite the pending
  // command.
  if (!Kv8_idle()) return;
  Screen_place at;
  at.anchor = button;
  at.right_aligned = with_copy;
  Ask_over(question, code, with_copy, at);
}

// ---- the commands ------------------------------------------------------------

bool TKV8_form::Write_step(int32_t first, int32_t last, const std::string& name) {
  // The last transfer's verdict is not this one's.
  Message("-");
  // While the words go out the panel offers Cancel alone: it ends the wait.
  Comp("Label_question").text = name + ": words " + std::to_string(first) + " to " + std::to_string(last);
  Comp("Button9").visible = false;
  Comp("Button19").visible = false;
  // The button that confirmed the question has already hidden the panel, so it is shown again to
  // carry the progress text and Cancel.
  Comp("Panel_ask").visible = true;
  Changed_something();
  // Returns when the words are out, the write has failed or it was cancelled. Events are still
  // handled meanwhile: the handler of Cancel sees Waiting() and ends the wait instead of answering
  // a question.
  const bool done = kv8_.Write_words_wait(first, last);
  Comp("Panel_ask").visible = false;
  // Ask_over sets only this button's text and not its visibility, so leaving it hidden would take
  // OK away from every later question. Button19 needs no such step, as Ask_over sets its
  // visibility each time.
  Comp("Button9").visible = true;
  kv8_.Hide_progress_bar_1();
  kv8_.Kv8_abort = 0;
  if (!done) Write_failed(name);
  return done;
}

void TKV8_form::Write_failed(const std::string& name) {
  // The area stays marked changed: the gateway may hold half of it.
  std::string text = name + " failed";
  // The transfer's reason is added only when it has one; both "-" and an empty text stand for
  // none.
  if (kv8_.Message != "-" && !kv8_.Message.empty()) text += ": " + kv8_.Message;
  Message(text);
}

// Run only after a write that went through. It clears the flag of the written area but leaves
// Changed_since_reset, which Reset_gateway clears. The write of one device's objects passes a null
// flag: other devices may still hold unwritten objects, so Objects_changed has to stay.
bool TKV8_form::Write_tail(uint8_t* area_flag, bool reset) {
  if (area_flag) *area_flag = 0;
  // Has to be set before the reset, because Do_only_reset ends by closing the window when
  // Stay_open is 0.
  Stay_open = 1;
  if (reset && reset_automatically) Do_only_reset();
  return true;
}

bool TKV8_form::Write_objects(bool device_only) {
  const std::optional<KV8_word_range> r =
      KV8_transfer::Write_range(device_only ? KV8_write_code::Device : KV8_write_code::All_objects);
  // Without a range nothing is sent and the caller sees a failed write, so the area's flag stays
  // set.
  if (!r) return false;
  // Done before the words go out, so that whatever it changes in the image travels with them.
  Image()->Set_status_objects();
  return Write_step(r->first, r->last, device_only ? "Write device objects" : "Write all objects");
}

bool TKV8_form::Write_formulas() {
  // The table goes into the image first; words 9 and 10 count what follows.
  const int32_t start = kv8_formulas::Formula_area_start(*Image());
  const int32_t end = formulas_.Write_formulas_to_image();
  if (Formulas_left_out(*this)) return false;
  if (!Write_step(9, 10, "Write formulas")) return false;
  // Both ends of a range are sent, as in 9 to 10 above. Should the table end before its start, the
  // larger value keeps the range valid: start 500 and end 499 send word 500 alone.
  return Write_step(start, std::max(start, end), "Write formulas");
}

bool TKV8_form::Write_devices() {
  // The image is completed before the first word leaves: status objects, then formulas. After that
  // the devices, all objects and the formulas go out in this order, and the first failure ends the
  // chain.
  Image()->Set_status_objects();
  // The formulas follow the devices: what does not fit stops the write first.
  formulas_.Write_formulas_to_image();
  if (Formulas_left_out(*this)) return false;
  const std::optional<KV8_word_range> r = KV8_transfer::Write_range(KV8_write_code::Devices);
  if (!r || !Write_step(r->first, r->last, "Write devices")) return false;
  // The objects and formulas follow the devices' counts; one reset at the end.
  if (!Write_objects(false)) return false;
  // Each area is cleared as soon as its own words are out. If the formulas then fail, the objects
  // no longer count as unwritten, while Devices_changed stays set because the caller clears it
  // only after the whole chain.
  Objects_changed = 0;
  if (!Write_formulas()) return false;
  Formulas_changed = 0;
  return true;
}

// Runs one command code, from OK, from Cancel as the question's code plus one, or directly from a
// button. An unknown code does nothing of its own but still passes through the common ending.
void TKV8_form::Do_command(int code) {
  idle_ = 0;
  switch (code) {
    case 1:
      if (Refuse_during_transfer()) break;
      Message("-");
      // The words go into a fresh image that takes the shown one's place
      // only when the read ends: a read given up leaves this one as it was.
      if (kv8_.Read_from_KV8()) Show_first_tab();
      break;
    case 3: kv8_copy::Save_copy_file(*this, formulas_); break;
    case 5:
      if (Refuse_during_transfer()) break;
      Image()->Set_status_objects();
      // Write_tail runs only when the words went out, so a failed write keeps General_changed set
      // and triggers no reset.
      if (Write_step(3, 73, "Write general configuration")) Write_tail(&General_changed, true);
      break;
    case 7: {
      if (Refuse_during_transfer()) break;
      // The object and formula writes run with the reset held off and the
      // box locked; the box comes back as it was, whatever happened.
      Comp("CheckBox1").enabled = false;
      const bool done = Write_devices();
      Comp("CheckBox1").enabled = true;
      if (done) Write_tail(&Devices_changed, true);
      break;
    }
    case 9:
      if (Refuse_during_transfer()) break;
      if (Write_objects(false)) Write_tail(&Objects_changed, true);
      break;
    case 11:
      if (Refuse_during_transfer()) break;
      if (Write_objects(true)) Write_tail(nullptr, true);
      break;
    case 13: Object_count_confirmed(true); break;
    case 14: Object_count_confirmed(false); break;
    case 15:
      if (Refuse_during_transfer()) break;
      if (Write_formulas()) Write_tail(&Formulas_changed, true);
      break;
    case 17:
      if (Refuse_during_transfer()) break;
      // Write_all_and_reset reads this to choose between a reset and a plain close. The check box
      // decides for this command alone; afterwards the value returns to 1, because Button13 on the
      // close panel calls the same method and its text promises a RESET.
      Kv8_reset_after_download = reset_automatically ? 1 : 0;
      Stay_open = 1;
      Write_all_and_reset();
      Kv8_reset_after_download = 1;
      break;
    case 19:
      if (Refuse_during_transfer()) break;
      Add_object();
      break;
    case 21:
      if (Refuse_during_transfer()) break;
      Delete_object();
      break;
    case 23:
    case 25:
    case 27: Formula_row_command(code); break;
    default: break;
  }
  // Common ending of all codes: the pending count is forgotten and the window becomes idle again.
  // A case therefore has to leave by break; a return would leave idle_ at 0 and block later
  // questions.
  Kv8_pending_count = -1;
  idle_ = 1;
  Sync_small_buttons();
  Changed_something();
}

void TKV8_form::Formula_row_command(int code) {
  if (Refuse_during_transfer()) return;
  const Ui_grid& g = Grid(KV8_formula_grid);
  // Grid rows run one ahead of the formula indices, which is why the calls below pass row - 1:
  // current row 3 stands for formula 2.
  const int row = static_cast<int>(g.current_row);
  // A copy to compare with afterwards, so that a command that changed nothing, such as setting the
  // count it already has, does not mark the formulas as changed.
  const auto before = formulas_.Objects();
  if (code == 23) formulas_.Insert_formula(row - 1);
  if (code == 25) formulas_.Delete_formula(row - 1);
  if (code == 27)
    if (const std::optional<int32_t> n = Whole_number(Comp("EditFormulaCount").text)) formulas_.Set_formula_count(*n);
  // Shows the count the table really has, so a typed number that was unreadable or not taken does
  // not stay in the field.
  Comp("EditFormulaCount").text = std::to_string(formulas_.Formula_count());
  if (formulas_.Objects() != before) Mark_formulas_changed();
  // g refers to the live grid, so this is its row count after the command. The result is one less
  // and at least 1: 5 gives 4, while 0, 1 and 2 all give 1. Raising the value to 2 first also
  // keeps the unsigned subtraction from wrapping round at 0.
  Set_row_count(KV8_formula_grid, std::max<size_t>(g.row_count, 2) - 1);
}

// Reached from code 17 and from Button13 on the close panel. Either way the panel goes first, and
// Kv8_reset_after_download and Stay_open, set by the caller's path, decide how it ends.
void TKV8_form::Write_all_and_reset() {
  Comp("Panel_close").visible = false;
  // Lets the Closed() at the end pass FormCloseQuery, which would otherwise open the close panel
  // again.
  Close_confirmed = 1;
  Kv8_pending_count = -1;
  if (Refuse_during_transfer()) return;
  Image()->Set_status_objects();
  // The return value is the last word of the stored formulas and so the end of the download. One
  // range from word 3 up to it takes in all four areas, which is why their flags are cleared
  // together below.
  const int32_t r = formulas_.Write_formulas_to_image();
  if (Formulas_left_out(*this)) return;
  if (!Write_step(3, r, "Download all")) return;
  General_changed = Devices_changed = Objects_changed = Formulas_changed = 0;
  caption = "KV8: " + Kv8_setup_title;
  if (Kv8_reset_after_download == 1) Do_only_reset();
  else Close_window_unless_staying();
}

// Only the outcome Stored clears Changed_since_reset. The flags of the four areas stay as they
// are, since a reset does not write edits that are still only in the image.
bool TKV8_form::Reset_gateway() {
  const Reset_outcome o = kv8_.Reset_controller();
  if (o == Reset_outcome::Stored) {
    Changed_since_reset = 0;
    return true;
  }
  // Refused: nothing reached the gateway, so the change still waits for one.
  Message(kv8_.Message);
  Dialogs().Message(kv8_.Message);
  return false;
}

// Serves the close panel as well as the end of a write. Write_tail sets Stay_open to 1 beforehand,
// so the window remains; when the panel came from closing the window, Stay_open is 0 and the
// window closes after the reset.
void TKV8_form::Do_only_reset() {
  Comp("Panel_close").visible = false;
  Close_confirmed = 1;
  Reset_gateway();
  Close_window_unless_staying();
}

void TKV8_form::Close_window_unless_staying() {
  // A close as the operator's: it passes (Close_confirmed) and saves the settings.
  if (Stay_open == 0) Closed();
  Changed_something();
}

void TKV8_form::Reset_button() {
  // Edits not yet written bring up the panel instead of a reset. It is opened with stay_open true,
  // so whichever button is chosen, the window remains.
  if (General_changed || Devices_changed || Objects_changed || Formulas_changed) {
    Close_panel("You have changed the configuration! Do you want to write it to KV8?", true);
    return;
  }
  Reset_gateway();
}

void TKV8_form::Close_panel(const std::string& text, bool stay_open) {
  Comp("Label_close").text = text;
  // Remembered for the button pressed later, as the panel does not wait for an answer: 0 lets that
  // button close the window, 1 keeps it open. The button that closes without writing is offered
  // only in the first case.
  Stay_open = stay_open ? 1 : 0;
  Comp("Button15").visible = !stay_open;
  Set_place("Panel_close", Screen_place{40, 40});
  Comp("Panel_close").visible = true;
  Changed_something();
}

// Answers whether the window may close now. False means the panel has been opened with its
// question, and its buttons take up the close again through Closed().
bool TKV8_form::FormCloseQuery() {
  if (Close_confirmed) {
    // The confirmation is good for one close. Left at 1, it would let the next close pass without
    // a question about new edits.
    Close_confirmed = 0;
    return true;
  }
  const bool area = General_changed || Devices_changed || Objects_changed || Formulas_changed;
  // A missing reset alone is enough to ask, but unwritten edits decide the text when both apply.
  if (Changed_since_reset || area) {
    Close_panel(area ? "You changed the configuration! Do you want to write it to KV8?"
                     : "You haven't done RESET to KV8! Do you want to do RESET?",
                false);
    return false;
  }
  return true;
}

// Names the changed areas in a fixed order: with devices and formulas changed it gives "devices,
// formulas not written to KV8". The missing reset is mentioned only when no area is changed, and
// an empty text means there is nothing to tell.
std::string TKV8_form::Unsaved_changes() const {
  std::string areas;
  const std::pair<uint8_t, const char*> changed[] = {{General_changed, "general configuration"},
                                                     {Devices_changed, "devices"},
                                                     {Objects_changed, "objects"},
                                                     {Formulas_changed, "formulas"}};
  for (const auto& [flag, area] : changed)
    if (flag) areas += (areas.empty() ? "" : ", ") + std::string(area);
  if (!areas.empty()) return areas + " not written to KV8";
  return Changed_since_reset ? "no RESET done to KV8 after the last write" : "";
}

void TKV8_form::FormClose() {
  // A number that Typed_controller_number turns down skips the save, and the file keeps what it
  // had. The leading :: is needed because the member function of the same name hides the free one.
  if (const std::optional<int32_t> n = Typed_controller_number(Comp("MaskEdit1").text))
    ::Save_settings_txt(settings, *n, "");
}

void TKV8_form::Closed() {
  // A refused close stops here with the panel open. The panel's buttons set Close_confirmed and
  // come back, and only then are the settings saved and the window hidden.
  if (!FormCloseQuery()) return;
  FormClose();
  Hide();
}

// ---- the device copy panel ---------------------------------------------------

void TKV8_form::Copy_dev_open() {
  const int32_t n = Image()->Device_count();
  int32_t source = 0, destination = 1;
  const int32_t d = Image()->Current_device();
  if (shown_device >= 0 && d >= 0) {
    source = d;
    // Proposes the neighbour of the current device: with 4 devices, index 1 proposes 2 and index
    // 3, the last, proposes 2. With a single device it becomes -1, which Copy_dev_update shows as
    // "?" and Copy_dev_copy turns down. When all devices are shown, 0 and 1 stand.
    destination = d == n - 1 ? d - 1 : d + 1;
  }
  List_state& s = List("devCopy1Combo");
  List_state& t = List("devCopy2Combo");
  s.items.clear();
  for (int32_t k = 1; k <= n; ++k) s.items.push_back("Device " + std::to_string(k));
  t.items = s.items;
  s.index = source;
  t.index = destination;
  Copy_dev_update();
  Set_place("Panel_copy", Screen_place{40, 40});
  Comp("Panel_copy").visible = true;
}

void TKV8_form::Copy_dev_update() {
  // The stored count is one higher than the number shown: 11 in the image reads as 10. An index
  // outside the image's devices gives "?" instead of reaching for a device that is not there.
  const auto count = [this](const char* list) {
    const int i = List(list).index;
    return i < 0 || i >= Image()->Device_count() ? std::string("?") : std::to_string(Image()->Device(i).objects - 1);
  };
  Comp("Label_src_count").text = "Obj. count: " + count("devCopy1Combo");
  Comp("Label_dst_count").text = "Obj. count: " + count("devCopy2Combo");
  Changed_something();
}

void TKV8_form::Copy_dev_copy() {
  Comp("Panel_copy").visible = false;
  Changed_something();
  const int32_t s = List("devCopy1Combo").index, t = List("devCopy2Combo").index;
  const int32_t n = Image()->Device_count();
  // Checked against the present image, since the panel may have stayed open while an image with
  // fewer devices took the place of the old one. Copying a device onto itself is dropped here as
  // well.
  if (s < 0 || t < 0 || s >= n || t >= n || s == t) return;
  if (!Kv8_idle() || Refuse_during_transfer()) return;
  // Holding the pointer keeps this image alive, and every step on the same image, even if the
  // shown one is replaced meanwhile.
  const std::shared_ptr<TKV8_class> image = Image();
  const int32_t sc = image->Device(s).objects, tc = image->Device(t).objects;
  // The box only makes the destination grow; one that already has as many objects as the source,
  // or more, keeps its count.
  if (same_count && tc < sc) {
    // Works out the total as it would be after the resize: with 100 objects in all, 10 in the
    // destination and 30 in the source, 120 is compared with the limit. Refusing here leaves the
    // image untouched.
    if (image->Objects_total() - tc + sc > KV8_max_objects) {
      Dialogs().Message("Not copied: more than " + std::to_string(KV8_max_objects) + " objects.");
      return;
    }
    // Has to come before the copy, so that the destination has room for all of the source's
    // records.
    image->Resize_device_objects(t, sc, -1);
    Grid(KV8_device_grid).Set_cell(1, static_cast<size_t>(t) + 1, std::to_string(sc - 1));
    // The resize wrote the count already: the change is marked here.
    Devices_changed = Changed_since_reset = 1;
  }
  image->Copy_device_objects(s, t);
  // The destination's records changed as an edit would change them.
  Objects_changed = 1;
  Changed_since_reset = 1;
  Fill_objects_grid(image->Current_device(), -1);
}

// ---- the buttons that lead elsewhere -----------------------------------------

void TKV8_form::Excel_button(int direction) {
  if (excel_running_) return;
  // Both buttons are off from the file question until the exchange ends. Each way out has to
  // switch them on again: a cancelled question does so below, the others go through Excel_ended.
  Comp("ExcelButton").enabled = Comp("ExcelButton2").enabled = false;
  const File_question q = Excel_file_question(settings.last_folder);
  std::optional<std::string> name =
      direction == 0 ? Dialogs().Save_file_name(q) : Dialogs().Open_file_name(q);
  if (!name) {
    Comp("ExcelButton").enabled = Comp("ExcelButton2").enabled = true;
    return;
  }
  // Saved before the start, so that with a valid controller number the next file question opens in
  // this folder even if the exchange does not start.
  Save_settings_txt(*name);
  excel_running_ = Start_excel_thread(*name, direction, *this);
  // An exchange that did not start has no window whose closing would call back, so the ending is
  // done here.
  if (!excel_running_) Excel_ended();
}

void TKV8_form::Excel_ended() {
  excel_running_ = false;
  Comp("ExcelButton").enabled = Comp("ExcelButton2").enabled = true;
  Changed_something();
}

// Changes only the flag that Transfer_running() reads; the two spreadsheet buttons keep their
// state.
void TKV8_form::Set_excel_running(bool running) {
  excel_running_ = running;
  Changed_something();
}

void TKV8_form::Error_label(const std::string& text) { Message(text); }

void TKV8_form::Excel_window_closed() { Excel_ended(); }

void TKV8_form::Edit31Exit() {
  const std::shared_ptr<TKV8_class> image = Image();
  const std::optional<int32_t> n = Whole_number(Comp("Edit31").text);
  // Word 3 takes 0 to 65535 and only while nothing else is going on. Otherwise the image stays as
  // it is and the line after this block puts its value back: typing 70000 brings back the stored
  // number.
  if (n && *n >= 0 && *n <= 0xFFFF && Kv8_idle() && !Transfer_running()) {
    image->Set_conf_word(3, static_cast<uint16_t>(*n), General_changed, Changed_since_reset, 0xFFFF);
  }
  Comp("Edit31").text = std::to_string(image->Get_conf_word(3));
  Changed_something();
}

void TKV8_form::Set_formula_count_button() {
  Comp("BitBtn4").visible = false;
  formulas_.Formula_cell_edited(1, 1);
  const std::optional<int32_t> n = Whole_number(Comp("EditFormulaCount").text);
  // Unreadable text is replaced by the table's present count, and no question is asked.
  if (!n) {
    Comp("EditFormulaCount").text = std::to_string(formulas_.Formula_count());
    return;
  }
  if (!Kv8_idle()) return;
  Screen_place at;
  at.anchor = KV8_formula_grid;
  at.cell = true;
  at.column = 1;
  at.row = 1;
  // The number is here only for the question's text. Code 27 reads the field again when the
  // operator confirms.
  Ask_over("Set count of formulas to " + std::to_string(*n) + "?", 27, false, at);
}

// ---- Copy_file_host and Formula_host -----------------------------------------

File_question TKV8_form::Copy_question() const {
  File_question q;
  q.filter = "Copy file|*.txt";
  q.default_extension = "txt";
  q.folder = settings.last_folder;
  return q;
}

std::optional<std::string> TKV8_form::Save_dialog() { return Dialogs().Save_file_name(Copy_question()); }

std::optional<std::string> TKV8_form::Open_dialog() { return Dialogs().Open_file_name(Copy_question()); }

// With an invalid number in the field nothing is saved and the given file is not remembered.
bool TKV8_form::Save_settings_txt(const std::string& file_name) {
  const std::optional<int32_t> n = Typed_controller_number(Comp("MaskEdit1").text);
  if (!n) return false;
  const bool saved = ::Save_settings_txt(settings, *n, file_name);
  // The free function changes last_file only, so the folder has to be worked out again from it.
  settings.last_folder = Folder_of(settings.last_file);
  return saved;
}

std::string TKV8_form::Number_field() const {
  const auto it = Components().find("MaskEdit1");
  return it == Components().end() ? std::string() : it->second.text;
}

void TKV8_form::Set_number_field(const std::string& text) {
  Comp("MaskEdit1").text = text;
  // Setting the text from code does not run MaskEdit1_change, so the transfer's copy is set here
  // too.
  kv8_.Number_text = text;
  Changed_something();
}

void TKV8_form::Set_setup_title(const std::string& title) {
  // Kept apart from the caption because Write_all_and_reset builds the caption from it again.
  Kv8_setup_title = title;
  caption = "KV8: " + title;
  Changed_something();
}

void TKV8_form::Message(const std::string& text) {
  // "-" stands for no message, as on the top line.
  Comp("Label26").text = text == "-" ? std::string() : text;
  Changed_something();
}

// Marks the whole image as not yet written and not yet reset, and drops close decisions left from
// before, so that the next close asks about it.
void TKV8_form::Changed_by_read() {
  Changed_since_reset = General_changed = Devices_changed = Objects_changed = Formulas_changed = 1;
  Close_confirmed = Stay_open = 0;
  replaced_ = true;
}

void TKV8_form::Show_first_tab() { Set_page("TabSheet1"); }

void TKV8_form::Mark_formulas_changed() {
  // Two separate debts: the formulas have to be written, and a reset has to follow. A write clears
  // the first flag and a stored reset the second.
  Formulas_changed = 1;
  Changed_since_reset = 1;
}

// ---- events ------------------------------------------------------------------

bool TKV8_form::Handle(const std::string& handler) {
  // Brings the transfer's copy of the number up to date before any handler runs, so that no
  // command works with an old one. The field's own handler does this itself.
  if (handler != "MaskEdit1_change") kv8_.Number_text = Comp("MaskEdit1").text;
  const auto it = handlers_.find(handler);
  // An unknown name is reported as not handled, and the refresh below is left out.
  if (it == handlers_.end()) return false;
  it->second();
  Sync_small_buttons();
  Changed_something();
  return true;
}

// ---- the layout ----------------------------------------------------------------

void TKV8_form::Layout_window() {
  // Describes the components, their texts and starting visibility, then ties handlers to them.
  // Names are the only link: Comp(), List(), Grid() and handlers_ all look them up as text, so a
  // name, odd spelling such as "objekct_button_add" included, has to be changed everywhere at
  // once.
  Screen_layout& l = layout_;
  auto text = [this](const std::string& name, const std::string& t) { Comp(name).text = t; };
  // The header.
  l.edits.push_back({"MaskEdit1", "", 3, "999;_", "MaskEdit1_change", "", "Label1"});
  l.label_rows = {{"Label_hw_value", "Label_hw", "Label_pv_value", "Label_pv"},
                  {"Label_features1"}, {"Label_features2"}, {"Label_message"}};
  l.buttons = {"Button1", "Button2", "Button3", "Button10", "Button_download"};
  l.check_boxes = {"CheckBox1"};
  l.progress_bars = {"ProgressBar1"};
  l.notes = {"Label26"};
  l.wrapped_labels = {"Label26", "Label_message"};
  text("Label1", " - Conroller number");
  text("Button1", Read_text);
  text("Button2", "Read from a COPY");
  text("Button3", "Write a COPY");
  text("Button10", "Reset");
  text("Button_download", "Download all");
  text("CheckBox1", "Do Reset automatically after every download");
  text("Label_hw", "- Hardware version");
  text("Label_pv", "- Program version");
  // Empty until there is something to tell: a lone "-" reads as a fault.
  text("Label26", "");
  text("Label_message", "");
  Set_colour("Label26", "red");
  Comp("ProgressBar1").visible = false;

  // Shared settings of the four grids. They differ in name, columns and fixed rows: the port grid
  // has one fixed row and the others none.
  auto grid = [](const char* name, std::vector<int> widths, size_t fixed_rows) {
    Screen_grid_layout g;
    g.name = name;
    g.column_widths = std::move(widths);
    g.editable = true;
    g.fixed_columns = 1;
    g.fixed_rows = fixed_rows;
    return g;
  };
  auto over_cell = [](const char* name, const char* handler) { return Screen_list{name, "", handler, true}; };

  // Ports / configuration.
  Screen_page ports{"TabSheet1", {}, "TabSheet1Show"};
  ports.content.grids.push_back(grid(KV8_port_grid, {184, 140, 140, 140, 140}, 1));
  ports.content.edits.push_back({"Edit31", "Label_bi", 6, "", "", "Edit31Exit"});
  ports.content.buttons = {"Button4"};
  for (const char* c : {"ComboBox8", "ComboBox7", "ComboBox2", "ComboBox3", "ComboBox10", "ComboBox11"})
    l.lists.push_back(over_cell(c, (std::string(c) + "CloseUp").c_str()));
  text("TabSheet1", "Ports / configuration");
  text("Label_bi", "BI (DI) Events buffer depth (readonly)");
  text("Button4", "Write general configuration");

  // Devices.
  Screen_page devices{"TabSheet2", {}, "TabSheet2Show"};
  devices.content.grids.push_back(grid(KV8_device_grid, {20, 45, 74, 74, 74, 74, 35, 64, 35, 150, 120}, 0));
  devices.content.buttons = {"Button5"};
  l.lists.push_back(over_cell("ComboBox5", "ComboBox5CloseUp"));
  text("TabSheet2", "Devices");
  text("Button5", "Write general conf. of devices.");

  // Objects.
  Screen_page objects{"TabSheet3", {}, "TabSheet3Show"};
  objects.content.toggle_buttons.push_back("SpeedButton0");
  for (int k = 1; k <= KV8_max_devices; ++k) {
    objects.content.toggle_buttons.push_back("SpeedButton" + std::to_string(k));
    text("SpeedButton" + std::to_string(k), std::to_string(k));
  }
  text("SpeedButton0", "All devices");
  objects.content.label_rows = {{"Label_device", "Label_index_title", "Label_index", "Label_comment_title", "Label_comment"}};
  objects.content.grids.push_back(grid(KV8_object_grid, {21, 80, 60, 48, 48, 48, 60, 35, 35, 20, 20, 20, 20, 60, 120}, 0));
  objects.content.buttons = {"Button6", "Button7", "Button16", "ExcelButton", "ExcelButton2", "objekct_button_add",
                             "objekct_button_del"};
  objects.content.hints = {{"ExcelButton", "Export to MS Excel"}, {"ExcelButton2", "Import from MS Excel"}};
  l.lists.push_back(over_cell("ComboObjectType", "ComboObjectTypeCloseUp"));
  List("ComboObjectType").items.assign(KV8_type_list.begin(), KV8_type_list.end());
  text("TabSheet3", "Objects");
  text("Label_index_title", "Index:");
  text("Label_comment_title", "Comment.:");
  text("Button6", "Write conf. of all devices.");
  text("Button7", "Write device # conf.");
  text("Button16", "Copy dev");
  text("ExcelButton", "E");
  text("ExcelButton2", "I");
  text("objekct_button_add", "+");
  text("objekct_button_del", "-");

  // Formulas.
  Screen_page formulas{"TabSheet4", {}, "TabSheet4Show"};
  formulas.content.edits.push_back({"EditFormulaCount", "Label_formula_count", 2, ""});
  formulas.content.grids.push_back(grid(KV8_formula_grid, {21, 70, 60, 35, 35, 20, 20, 20, 20, 60, 40, 40, 90, 180}, 0));
  formulas.content.buttons = {"Button11", "Formula_add", "Formula_del"};
  formulas.content.label_rows = {{"Label24", "Label_formula_result"}, {"Label_formula_max", "Label12"}};
  l.lists.push_back(over_cell("ComboFormula", "ComboFormulaCloseUp"));
  List("ComboFormula").items.assign(kv8_formulas::Formula_type_texts.begin(), kv8_formulas::Formula_type_texts.end());
  text("TabSheet4", "Formulas");
  text("Label_formula_count", "Number of formulas:");
  text("Button11", "set");
  text("Formula_add", "+");
  text("Formula_del", "-");
  text("Label24", "Validation:");
  // The pages are copied into the layout here, so anything added to the local ones after this line
  // would not reach the window.
  l.pages = {ports, devices, objects, formulas};

  // Lists over cells start hidden.
  for (const Screen_list& s : l.lists) Comp(s.name).visible = false;
  static const std::vector<std::pair<const char*, std::vector<std::string>>> port_lists = {
      {"ComboBox8",
       {"IEC 60870-5-101; up", "IEC 60870-5-101; down", "IEC 60870-5-103; up", "IEC 60870-5-103; down", "ModBus; up",
        "ModBus; down", "DNP 3.0;up", "DNP 3.0; down", "Ralvo; down", "EVS-EN 62056-21:2003; down"}},
      {"ComboBox7", {"default (9600)", "200", "300", "600", "1200", "2400", "4800", "9600", "19200", "38400"}},
      {"ComboBox2", {"NONE", "ODD", "EVEN"}},
      {"ComboBox3", {"NO CONTROL", "CTS RTS CTRL", "RINGREQ RTS CTRL"}},
      {"ComboBox10", {"NO CONTROL", "CTS RTS CTRL", "RINGREQ RTS CTRL", "RS 485"}},
      {"ComboBox11", {"NO CONTROL", "CTS RTS CTRL", "RINGREQ RTS CTRL", "RS 485", "GSM modem"}},
      {"ComboBox5", {"NO", "YES"}}};
  for (const auto& [name, items] : port_lists) List(name).items = items;

  // The panels.
  Screen_panel ask{"Panel_ask", {}, ""};
  ask.content.labels = {"Label_question"};
  ask.content.buttons = {"Button8", "Button9", "Button19"};
  text("Button8", "Cancel");
  text("Button9", "OK");
  text("Button19", "Write a COPY");
  Screen_panel close{"Panel_close", {}, "#ff8080"};
  close.content.labels = {"Label_close"};
  close.content.buttons = {"Button13", "Button14", "Button15", "Button12"};
  text("Button13", "Write all configurations and do RESET");
  text("Button14", "X");
  text("Button15", "Close KV8Conf");
  text("Button12", "Do only RESET");
  Screen_panel copy{"Panel_copy", {}, ""};
  copy.content.labels = {"Label_copy_title"};
  copy.content.lists = {{"devCopy1Combo", "Label_source", "devCopy1ComboChange", false, "Label_src_count"},
                        {"devCopy2Combo", "Label_destination", "devCopy2ComboChange", false, "Label_dst_count"}};
  copy.content.check_boxes = {"CheckBox_same"};
  copy.content.buttons = {"Button17", "Button18"};
  text("Label_copy_title", "Copy objects info from one device to another");
  text("Label_source", "Source:");
  text("Label_destination", "Destination:");
  text("CheckBox_same", "Create the same nr of objects in dest. device.");
  text("Button17", "Copy");
  text("Button18", "Cancel");
  // What lies over the grids' cells and titles.
  auto small = [](const char* panel, const char* button) {
    Screen_panel p{panel, {}, ""};
    p.content.buttons = {button};
    p.bare = true;
    return p;
  };
  Screen_panel caption{"Panel_ports", {}, ""};
  caption.content.labels = {"Label_ports"};
  caption.bare = true;
  text("Label_ports", "Ports 1, 2, 3, 4");
  Screen_panel formula_caption{"Panel7", {}, ""};
  formula_caption.content.labels = {"Label_formula_ports"};
  formula_caption.bare = true;
  l.panels = {ask, close, copy, caption, formula_caption, small("Panel_help", "helpButton"), small("Panel_help_port", "helpButtonPort"),
              small("Panel_BitBtn1", "BitBtn1"), small("Panel_BitBtn2", "BitBtn2"), small("Panel_BitBtn3", "BitBtn3"),
              small("Panel_BitBtn4", "BitBtn4")};
  // Every panel starts hidden, the captions and the small button panels too, until the code that
  // places it shows it.
  for (const Screen_panel& p : l.panels) Comp(p.name).visible = false;
  for (const char* b : {"helpButton", "helpButtonPort"}) text(b, "?");
  for (const char* b : {"BitBtn1", "BitBtn2", "BitBtn3", "BitBtn4"}) {
    text(b, "v");
    Comp(b).visible = false;
  }

  // The handlers by component.
  auto& h = handlers_;
  h["MaskEdit1_change"] = [this] { kv8_.Number_text = Comp("MaskEdit1").text; };
  h["Button1"] = [this] {
    // One button with two roles: while a read runs, Sync_from_transfer has given it the cancel
    // text, and a press ends the read without a question.
    if (kv8_.Reading()) return kv8_.Cancel_read();
    Ask_button("Read from KV8 concentrator?", 1, false, "Button1");
  };
  h["Button4"] = [this] { Ask_button("Write general configuaration?", 5, true, "Button4"); };
  h["Button5"] = [this] { Ask_button("Write general conf. of devices?", 7, true, "Button5"); };
  h["Button6"] = [this] { Ask_button("Write all objects?", 9, true, "Button6"); };
  h["Button7"] = [this] {
    // Handle finds handlers by name and does not look at whether the button is enabled, so that is
    // checked here.
    if (Comp("Button7").enabled) Ask_button("Write objects?", 11, true, "Button7");
  };
  h["Button_download"] = [this] { Ask_button("Download all configuration?", 17, true, "Button_download"); };
  auto row_ask = [this](const char* question, int code, bool below) {
    if (!Kv8_idle()) return;
    const Ui_grid& g = Grid(KV8_object_grid);
    Screen_place at;
    at.anchor = KV8_object_grid;
    at.cell = true;
    at.column = 2;
    // Row 1 is the highest row the question is placed at, even when the grid's current row is 0.
    at.row = std::max<size_t>(g.current_row, 1);
    at.top = below ? 0 : -1;
    Ask_over(question, code, false, at);
  };
  // The lambda is captured by value: row_ask itself ends with this function, while the handler
  // lives as long as the window.
  h["objekct_button_add"] = [row_ask] { row_ask("Add an object?", 19, true); };
  h["objekct_button_del"] = [row_ask] { row_ask("Delete the object?", 21, false); };
  auto formula_ask = [this](const char* question, int code) {
    if (!Kv8_idle()) return;
    Screen_place at;
    at.anchor = KV8_formula_grid;
    at.cell = true;
    at.column = 1;
    at.row = std::max<size_t>(Grid(KV8_formula_grid).current_row, 1);
    Ask_over(question, code, false, at);
  };
  h["Formula_add"] = [formula_ask] { formula_ask("Add a formula?", 23); };
  h["Formula_del"] = [formula_ask] { formula_ask("Delete the formula?", 25); };
  h["Button11"] = [this] { Set_formula_count_button(); };
  h["Button8"] = [this] {
    // During a write, Cancel only ends the wait; Write_step then hides the panel and the running
    // command finishes by itself. Going on to the code below would start a second command inside
    // the first.
    if (kv8_.Waiting()) return kv8_.Cancel_wait();
    idle_ = 1;
    Comp("Panel_ask").visible = false;
    // Cancelling question 13 runs 14, which calls Object_count_confirmed(false); cancelling 5 runs
    // 6, which has no case and only makes the window idle again.
    Do_command(Kv8_pending_command + 1);
    Kv8_pending_count = -1;
  };
  h["Button9"] = [this] {
    // Hidden before the command runs, because Write_step shows the same panel again for its
    // progress.
    Comp("Panel_ask").visible = false;
    Do_command(Kv8_pending_command);
    Kv8_pending_count = -1;
  };
  // Saves a copy in place of the command that was asked about: the pending write is not run, and
  // the operator has to press its button again.
  h["Button19"] = [this] {
    Comp("Panel_ask").visible = false;
    // A question about an object count still wants its answer.
    if (Kv8_pending_command == 13) Object_count_confirmed(false);
    Do_command(3);
    Kv8_pending_count = -1;
  };
  h["Button2"] = [this] {
    if (Kv8_idle() && !Refuse_during_transfer()) kv8_copy::Open_copy_file(*this, formulas_);
  };
  h["Button3"] = [this] {
    if (Kv8_idle()) Do_command(3);
  };
  h["Button10"] = [this] { Reset_button(); };
  h["Button12"] = [this] { Do_only_reset(); };
  h["Button13"] = [this] { Write_all_and_reset(); };
  // Only hides the panel. The change flags stay, so the question about them can come again.
  h["Button14"] = [this] { Comp("Panel_close").visible = false; };
  h["Button15"] = [this] {
    Comp("Panel_close").visible = false;
    // Closes without writing: the confirmation carries Closed() past the question, and FormClose
    // still saves the controller number.
    Close_confirmed = 1;
    if (Stay_open == 0) Closed();
  };
  h["Button16"] = [this] { Copy_dev_open(); };
  h["Button17"] = [this] { Copy_dev_copy(); };
  h["Button18"] = [this] { Comp("Panel_copy").visible = false; };
  h["devCopy1ComboChange"] = h["devCopy2ComboChange"] = [this] { Copy_dev_update(); };
  h["CheckBox1"] = [this] {
    // A device write disables the box while its words go out. Handle does not check that, so a
    // click is ignored here; otherwise it would change reset_automatically just before Write_tail
    // reads it.
    if (Comp("CheckBox1").enabled) reset_automatically = !reset_automatically;
  };
  h["CheckBox_same"] = [this] { same_count = !same_count; };
  h["ExcelButton"] = [this] { Excel_button(0); };
  h["ExcelButton2"] = [this] { Excel_button(1); };
  h["helpButton"] = [] { Show_protocol_version_help(); };
  h["helpButtonPort"] = [] { Show_port_number_help(); };
  h["Edit31Exit"] = [this] { Edit31Exit(); };
  h["TabSheet1Show"] = [] {};
  h["TabSheet2Show"] = [this] {
    Fill_devices_grid();
    Place_help_buttons();
  };
  h["TabSheet3Show"] = [this] {
    // The image may have fewer devices than when the view was chosen: with 4 devices, a
    // shown_device of 5 falls back to -1, the view of all devices.
    if (shown_device < -1 || shown_device >= Image()->Device_count()) shown_device = -1;
    Fill_objects_grid(shown_device, -1);
    Place_ports_caption();
    Comp("Label_device").text = "";
  };
  h["TabSheet4Show"] = [this] {
    Comp("EditFormulaCount").text = std::to_string(formulas_.Formula_count());
    formulas_.Fill_formula_grid();
    formulas_.Size_formula_grid();
    Set_row_count(KV8_formula_grid, std::max<size_t>(Grid(KV8_formula_grid).row_count, 2) - 1);
    Place_formula_ports_caption();
  };
  for (int k = 0; k <= KV8_max_devices; ++k)
    h["SpeedButton" + std::to_string(k)] = [this, k] {
      // Button 0 selects -1, all devices, and button 3 selects index 2. A number above the image's
      // device count does nothing.
      if (k == 0 || k <= Image()->Device_count()) Select_device_view(k - 1);
    };
  h["BitBtn1"] = [this] {
    const Ui_grid& g = Grid(KV8_port_grid);
    const std::string list = Port_list_of(g.current_row, static_cast<int>(g.current_column));
    // An empty name means that the current cell is not chosen from a list, so none is opened.
    if (!list.empty()) Show_combo_in_cell(list, KV8_port_grid, g.current_column, g.current_row);
  };
  h["BitBtn2"] = [this] {
    const Ui_grid& g = Grid(KV8_device_grid);
    // The cell is checked again because the handler acts on the grid's current cell; only column 6
    // below row 0 has this list.
    if (g.current_column == 6 && g.current_row >= 1)
      Show_combo_in_cell("ComboBox5", KV8_device_grid, 6, g.current_row);
  };
  h["BitBtn3"] = [this] {
    const Ui_grid& g = Grid(KV8_object_grid);
    const Object_place at = Object_position(g.current_row);
    // The list opens only while objects are shown, on a row that belongs to a word of the image
    // and is not marked as first.
    if (at.word >= 0 && !at.first && Image()->objects_shown)
      Show_combo_in_cell("ComboObjectType", KV8_object_grid, 1, g.current_row);
  };
  h["BitBtn4"] = [this] {
    const Ui_grid& g = Grid(KV8_formula_grid);
    // The grid keeps at least one row even without formulas, so a current row of 1 does not prove
    // there is a formula to give a type to.
    if (g.current_column == 1 && g.current_row >= 1 && !formulas_.Objects().empty())
      Show_combo_in_cell("ComboFormula", KV8_formula_grid, 1, g.current_row);
  };
  // The handler names are put together just as in the layout's list entries. The captured c points
  // to a string literal, so it stays valid after the loop.
  for (const char* c : {"ComboBox8", "ComboBox7", "ComboBox2", "ComboBox3", "ComboBox10", "ComboBox11"})
    h[std::string(c) + "CloseUp"] = [this, c] { Port_list_closed(c); };
  h["ComboBox5CloseUp"] = [this] { In_use_list_closed(); };
  h["ComboObjectTypeCloseUp"] = [this] { Object_type_list_closed(); };
  h["ComboFormulaCloseUp"] = [this] { Formula_list_closed(); };
}
