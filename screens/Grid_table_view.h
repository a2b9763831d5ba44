// The Qt side of an editing grid (Grid_table), for any window that edits a
// table in place: a QAbstractTableModel that reads only the cells the view
// paints, a combo-box delegate for pick lists, greyed read-only columns, the
// row indicator in the vertical header, a navigator, and a row of group
// panels over runs of columns that follows the horizontal scroll. Columns
// are as wide as their minimum, their title and their widest cell in the
// view's font, and rows one line high. The view's owner calls Sync() when
// the model may have changed; nothing here holds a rule of its own.
#pragma once
#include <QAbstractTableModel>
#include <QBrush>
#include <QStyledItemDelegate>
#include <QTableView>
#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "screens/Screen.h"
#include "screens/Table_editor.h"

class QLabel;

class Grid_table_model : public QAbstractTableModel {
 public:
  explicit Grid_table_model(Grid_table& table, QObject* parent = nullptr);
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  bool setData(const QModelIndex& index, const QVariant& value, int role) override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  Grid_table& Table() { return table_; }
  // Tells the view what changed since the last call; true when its columns
  // are to be measured again: the rows or columns counted anew, the titles
  // or the columns changed, or every row read again.
  bool Sync();
  // Draws the row indicators of these rows again (set by the view).
  std::function<void(int first, int last)> marks_changed;

 private:
  Grid_table& table_;
  QBrush read_only_brush_;  // greyed read-only columns
  bool setting_ = false;
  uint64_t revision_ = ~uint64_t{0};
  int rows_ = 0;
  int columns_ = 0;
};

// Pick lists as an editable combo box.
class Pick_list_delegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  QWidget* createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                        const QModelIndex& index) const override;
  void setEditorData(QWidget* editor, const QModelIndex& index) const override;
  void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override;
};

// One grid with its label, group panels and navigator.
class Grid_table_view : public QWidget {
 public:
  Grid_table_view(Screen_model& window, const Screen_grid_layout& layout, QWidget* parent = nullptr);
  QTableView* View() { return view_; }
  Grid_table_model* Model() { return model_; }
  // Draws what changed; the label and panel texts from the window.
  void Sync();
  // Width of all columns and the row indicator.
  int Content_width() const;

 private:
  void Fit_columns();
  void Place_groups();
  Screen_model& window_;
  Screen_grid_layout layout_;
  QLabel* label_ = nullptr;
  QWidget* group_row_ = nullptr;
  std::vector<QLabel*> groups_;
  QTableView* view_ = nullptr;
  Grid_table_model* model_ = nullptr;
  bool syncing_ = false;
};
