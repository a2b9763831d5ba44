// The operator windows of this folder on the screen: one thin Qt view that
// draws any Screen_model (labels, line edits, grids, buttons, messages, check
// boxes, toggle buttons, progress bars, lists, pages and panels laid over the
// window where the model places them) and hands the operator's keys, clicks,
// cell selections, typed cells, Enter, a field's exit and a list's close-up
// to the model by name. Every widget carries its component's name as its
// object name.
#pragma once
#include <QObject>
#include <QPointer>
#include <QWidget>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "screens/Screen.h"

class QBoxLayout;
class QCheckBox;
class QComboBox;
class QFrame;
class Grid_table_view;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QTabWidget;
class String_grid_view;
class QTimer;

class Screen_view : public QWidget {
 public:
  explicit Screen_view(Screen_model& model, QWidget* parent = nullptr);
  Screen_model& Model() { return model_; }
  // Draws the model as it is now (while the window is shown, the view's
  // timer does this when the model changed, and once a second in any case;
  // showing the window draws it first).
  void Refresh();
  // Sizes a window of editing grids to their columns, up to the screen; any
  // other window to what it shows, until it was first shown.
  void Fit_to_grids();

  // The string grid of that name, nullptr for none.
  String_grid_view* Grid_view(const std::string& name);
  // The window the keyboard was in when the program opened this one: it
  // gets the keyboard back as this one closes.
  void Opened_from(QWidget* w) { opener_ = w; }
  void setVisible(bool visible) override;

 protected:
  void closeEvent(QCloseEvent* e) override;
  void showEvent(QShowEvent* e) override;
  void hideEvent(QHideEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  bool event(QEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  struct Drawn_list {
    QComboBox* box;
    Screen_list layout;
    uint64_t drops = 0;
  };
  struct Drawn_pages {
    QTabWidget* tabs;
    std::vector<Screen_page> pages;
  };
  struct Drawn_panel {
    QFrame* frame;
    std::string name;
  };
  // Adds the widgets of a layout (the window's, a page's or a panel's) to
  // `host` in `rows`.
  void Build(const Screen_layout& l, QWidget* host, QBoxLayout* rows);
  void Place_panel(const Drawn_panel& p);
  // The right edge of the shown buttons in the row of a button (-1 for a
  // widget that is no button), and the page tabs a rectangle would cover.
  int Row_end(const QWidget* w) const;
  QRect Tab_bars_over(const QRect& r) const;
  // The window's size for its texts, fields and grids, up to the screen.
  void Size_to_content();
  // In the middle of the screen's available area, frame and all.
  void Centre();
  void Sync_list(Drawn_list& l);
  void Run(const std::string& handler);
  Screen_model& model_;
  std::vector<QProgressBar*> bars_;
  std::vector<QPushButton*> toggles_;
  std::vector<Drawn_list> lists_;
  std::vector<Drawn_pages> pages_;
  std::vector<Drawn_panel> panels_;
  std::map<QObject*, std::string> exit_handlers_;
  std::vector<QLabel*> labels_;
  std::vector<std::string> label_colours_;  // as last set, beside labels_ ("" none yet)
  std::vector<std::string> label_texts_;    // the model's texts as last set, beside labels_
  std::vector<QLineEdit*> edits_;
  std::vector<std::pair<String_grid_view*, Screen_grid_layout>> grids_;
  std::vector<QPushButton*> buttons_;
  std::vector<Grid_table_view*> table_grids_;
  std::vector<QCheckBox*> check_boxes_;
  std::vector<QPlainTextEdit*> memos_;
  uint64_t drawn_revision_ = ~uint64_t{0};
  int ticks_ = 0;
  bool filling_ = false;
  bool shown_once_ = false;
  bool hidden_ = false;  // hidden since it was last shown
  QTimer* timer_ = nullptr;
  QPointer<QWidget> opener_;
};

// Makes a view for each window of this folder once its model exists, and
// shows or hides the views as their models say. It installs the platform's
// dialogs for the windows' questions unless another service is installed.
class Screen_views : public QObject {
 public:
  Screen_views();
  ~Screen_views() override;
  void Sync();
  // Shows the windows whose models opened since the last sync, as Sync does,
  // before a question they ask is put over them; the last of them (nullptr
  // for none). No view is made again or removed here.
  QWidget* Show_opened();
  // The view of the window, nullptr while it has none.
  Screen_view* View(const std::string& class_name);

 protected:
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  // The window the program gives the keyboard to next: the one opened or
  // asked for last. It takes it once it is on the screen; a later request
  // replaces an earlier one not carried out yet, so that a window mapped
  // late does not take the keyboard from the one asked for after it.
  void Give_keyboard(Screen_view& v);
  void Give_wanted_keyboard();
  QPointer<Screen_view> wanted_;
  Screen_view* Sync(bool keep_views);
  // Places a window that opens: where it was while that place is free,
  // else on the cascade's first free place.
  void Place(QWidget& w);
  void Cascade(QWidget& w);
  // The window's frame at `p` hides no open window's title start, stands
  // on no open window's place and lies on the screen below the main
  // window's controls.
  static bool Free_place(const QWidget& w, QPoint p);
  std::map<std::string, std::unique_ptr<Screen_view>> views_;
  // The front requests of each window's model that its view carried out.
  std::map<std::string, uint64_t> fronted_;
  bool syncing_ = false;
  int cascaded_ = 0;
  QTimer* timer_ = nullptr;
};
