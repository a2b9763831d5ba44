// The main window on the screen: a thin view over the TForm2_main model. It
// draws the menu, the role labels and the trace buttons, and reports the
// operator's close to the program block.
#pragma once
#include <QMainWindow>

class QLabel;
class QTimer;
class TForm2_main;

class Main_window_view : public QMainWindow {
 public:
  explicit Main_window_view(TForm2_main& model);
  // Draws the model as it is now (the view's timer does this twice a second).
  void Refresh();

 protected:
  void closeEvent(QCloseEvent* e) override;
  void showEvent(QShowEvent* e) override;

 private:
  void Rebuild_menu();
  TForm2_main& model_;
  QLabel* role_ = nullptr;
  QLabel* partner_ = nullptr;
  QTimer* refresh_ = nullptr;
  size_t menu_signature_ = 0;
};
