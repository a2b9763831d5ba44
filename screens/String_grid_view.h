// The Qt side of a window's string grid (Ui_grid): a QAbstractTableModel
// that reads only the cells the view paints, so a grid of 100,000 rows costs
// what its visible rows cost. Columns are as wide as their minimum, their
// title and their widest cell in the view's font; rows are one line high,
// never wrapped; numbers are right-aligned. Nothing here holds a rule: typed
// cells go to the model as they are.
#pragma once
#include <QAbstractTableModel>
#include <QTableView>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "screens/Screen.h"

class String_grid_model : public QAbstractTableModel {
 public:
  String_grid_model(Screen_model& window, const Screen_grid_layout& layout, QObject* parent = nullptr);
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  // Takes in what the window changed; true when the row count changed.
  // Only the rows in view (first to last) whose cells differ from what was
  // drawn of them are drawn again, and the titles when they differ.
  bool Sync(int first_in_view, int last_in_view);
  bool Filling() const { return filling_; }

 private:
  // A cell as it was last handed to the view to draw.
  struct Drawn_cell {
    bool text_known = false, colour_known = false;
    std::string text;
    Ui_colour colour;
  };
  std::vector<Drawn_cell>& Drawn_row(int row) const;
  Screen_model& window_;
  Screen_grid_layout layout_;
  int rows_ = 0;
  bool filling_ = false;
  // The cells the view asked for since the rows were counted, by row (only
  // the rows in view are kept), and the titles.
  mutable std::map<int, std::vector<Drawn_cell>> drawn_;
  mutable std::vector<std::optional<std::string>> drawn_titles_;
};

class String_grid_view : public QTableView {
 public:
  String_grid_view(Screen_model& window, const Screen_grid_layout& layout, QWidget* parent = nullptr);
  String_grid_model* Grid_model() { return model_; }
  // Draws what changed; columns widen to what they show; the current cell
  // follows the model's when the model moved it.
  void Sync();
  int Content_width() const;
  // Room for the columns and for the rows up to a screenful's part, so that
  // a window sized to its contents shows them without scrolling.
  QSize sizeHint() const override;
  // A grid of all its rows keeps its first few whole however small the
  // window; past them it scrolls.
  QSize minimumSizeHint() const override;
  using QTableView::edit;
  // A cell's rectangle in the coordinates of `to` (row 0: its title cell).
  QRect Cell_rect(size_t column, size_t row, QWidget* to) const;
  // Run after each event handed to the window (the owner draws again).
  std::function<void()> after_event;

 protected:
  bool edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) override;
  void closeEditor(QWidget* editor, QAbstractItemDelegate::EndEditHint hint) override;
  void keyPressEvent(QKeyEvent* e) override;
  void focusInEvent(QFocusEvent* e) override;
  void currentChanged(const QModelIndex& now, const QModelIndex& before) override;

 private:
  void Told_window();
  size_t followed_column_ = 0, followed_row_ = 0;
  void Fit_columns(bool all_rows);
  static constexpr int Narrow_grid_px = 320;
  static constexpr int Rows_hinted = 16;
  Screen_model& window_;
  Screen_grid_layout layout_;
  String_grid_model* model_;
};
