#include "config_tools/ExcelDialogKV8.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "core/Windows.h"

TExcelDKV8::TExcelDKV8() : Screen_model("TExcelDKV8", "ExcelDKV8") {
  Comp("Label1").text = "Export";
  Comp("Label2").text = "";
  Comp("Button1").text = "Cancel";
  Set_colour("Label1", "red");
  Set_colour("Label2", "red");
  layout_.labels = {"Label1"};
  layout_.notes = {"Label2"};
  layout_.progress_bars = {"ProgressBar1"};
  layout_.buttons = {"Button1"};
  layout_.centred = true;
  layout_.stays_on_top = true;
}

void TExcelDKV8::Prepare(Excel_direction direction, KV8_excel_host* host) {
  host_ = host;
  failed_ = false;
  Comp("Label1").text = direction == Excel_direction::Import ? "Import" : "Export";
  Comp("Label2").text = "";
  Comp("Button1").text = "Cancel";
  bar_ = {};
  Changed_something();
}

void TExcelDKV8::Set_progress_maximum(int32_t maximum) {
  bar_.maximum = std::max(maximum, bar_.minimum);
  bar_.position = std::min(bar_.position, bar_.maximum);
  Changed_something();
}

void TExcelDKV8::Step_progress() {
  bar_.position = std::min(bar_.position + bar_.step, bar_.maximum);
  Changed_something();
}

void TExcelDKV8::Failed(const std::string& text) {
  failed_ = true;
  Comp("Label2").text = text;
  Changed_something();
}

void TExcelDKV8::Close() {
  const bool was_shown = visible;
  Hide();
  if (was_shown) FormClose();
}

void TExcelDKV8::Button1Click() {
  Excel_abort = 1;
  // Nothing runs any more after a failure: the button closes the window.
  if (failed_ || !Excel_thread_running()) Close();
}

void TExcelDKV8::Closed() {
  if (Excel_thread_running()) {
    Excel_abort = 1;
    return;
  }
  Close();
}

void TExcelDKV8::FormClose() {
  if (host_) host_->Excel_window_closed();
}

bool TExcelDKV8::Handle(const std::string& handler) {
  if (handler != "Button1") return false;
  Button1Click();
  return true;
}

int TExcelDKV8::Progress(const std::string& bar) const {
  if (bar != "ProgressBar1" || bar_.maximum <= bar_.minimum) return 0;
  return static_cast<int>(int64_t{bar_.position - bar_.minimum} * 100 / (bar_.maximum - bar_.minimum));
}

TExcelDKV8* Excel_dialog_window() {
  if (!Window("TExcelDKV8")) Register_window_factory("TExcelDKV8", [] { return std::make_unique<TExcelDKV8>(); });
  return dynamic_cast<TExcelDKV8*>(Create_window("TExcelDKV8"));
}

bool Start_excel_thread(const std::string& file_name, Excel_direction direction, std::shared_ptr<TKV8_class> image,
                        KV8_excel_host& host) {
  TExcelDKV8* window = Excel_dialog_window();
  return window && Start_excel_thread(*window, file_name, direction, std::move(image), host);
}
