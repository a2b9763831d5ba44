// The main window on the screen: a thin view over the TForm2_main model. It
// draws the menu, the role labels, the link warning, the buttons and the
// trace memo, hands the operator's clicks to the model by component name, and
// reports the operator's close to the program block (cancelling a long
// import or export under way). Every widget and action carries its
// component's name as its object name.
#pragma once
#include <QMainWindow>
#include <QString>
#include <string>
#include <vector>

#include "core/Form_model.h"

class QAction;
class QLabel;
class QMenu;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTimer;
class TForm2_main;

// The stop a service manager asks for (SIGTERM, SIGINT): an orderly end
// like closing the main window, whatever a window's close question would
// ask an operator; what it drops unsaved is logged. A tool waiting on the
// main thread for a device hears of it first and lets the loop return.
void Stop_program_in_order();

// Beeps ring the desktop's bell (QApplication::beep, on the main thread) when
// the windows are on a display: a windowing platform other than the
// offscreen or the minimal one. True when the bell was given; otherwise the
// beeps stay the terminal's.
bool Install_desktop_bell(const QString& platform);

class Main_window_view : public QMainWindow {
 public:
  explicit Main_window_view(TForm2_main& model);
  ~Main_window_view() override;
  // Draws the model as it is now (the view's timer does this twice a second).
  void Refresh();

 protected:
  void closeEvent(QCloseEvent* e) override;
  void showEvent(QShowEvent* e) override;

 private:
  void Rebuild_menu();
  void Add_items(QMenu* menu, const std::vector<Ui_menu_item>& items);
  void Connect_item(QAction* action, const Ui_menu_item& item);
  QLabel* Label(const char* name);
  QPushButton* Button(const char* name);
  TForm2_main& model_;
  QLabel* role_ = nullptr;
  QLabel* partner_ = nullptr;
  std::vector<QLabel*> labels_;
  std::vector<QPushButton*> buttons_;
  QPlainTextEdit* memo_ = nullptr;
  // A long piece of work from the menu: what it is and how far.
  QLabel* work_label_ = nullptr;
  QProgressBar* work_bar_ = nullptr;
  QPushButton* work_cancel_ = nullptr;
  size_t memo_shown_ = static_cast<size_t>(-1);
  std::string memo_last_;
  QTimer* refresh_ = nullptr;
  size_t menu_signature_ = 0;
};
