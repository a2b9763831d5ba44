// The progress window of the KV8 spreadsheet exchange: the direction in
// red, the bar stepped once per object or row, and "Cancel". Closing it (by
// the transfer's end or by the operator after a failure) enables the KV8
// window's "E" and "I" again. A failed transfer leaves the window open with
// its reason, and "Cancel" then closes it. Main thread only.
#pragma once
#include <cstdint>
#include <string>

#include "config_tools/KV8ToExcel.h"
#include "screens/Screen.h"

class TExcelDKV8 : public Screen_model {
 public:
  TExcelDKV8();

  // ProgressBar1.
  struct Progress_bar {
    int32_t minimum = 1, maximum = 10000, position = 1, step = 1;
  };
  const Progress_bar& ProgressBar1() const { return bar_; }

  // A transfer begins: Label1 "Export" or "Import", the bar at its start.
  void Prepare(Excel_direction direction, KV8_excel_host* host);
  void Set_progress_maximum(int32_t maximum);
  void Step_progress();
  // The transfer failed: the reason stays shown until the window closes.
  void Failed(const std::string& text);
  // Closes the window as its own close does.
  void Close();

  void Button1Click();  // "Cancel"
  void FormClose();
  bool Handle(const std::string& handler) override;
  // The bar's position as the view draws it, 0..100.
  int Progress(const std::string& bar) const override;
  // The border icon: during a transfer it cancels it (the window closes
  // at its end), else it closes the window.
  void Closed() override;

 private:
  Progress_bar bar_;
  KV8_excel_host* host_ = nullptr;
  bool failed_ = false;
};

// The window of the program, made on first use; nullptr when a placeholder
// took its place.
TExcelDKV8* Excel_dialog_window();
// Start_excel_thread with the program's progress window: what the KV8
// window's "E" and "I" call.
bool Start_excel_thread(const std::string& file_name, Excel_direction direction, std::shared_ptr<TKV8_class> image,
                        KV8_excel_host& host);
