#include "screens/String_grid_view.h"

#include <QBrush>
#include <QColor>
#include <QFontMetrics>
#include <QHeaderView>
#include <QKeyEvent>
#include <QScrollBar>
#include <algorithm>

namespace {
QString Q(const std::string& s) { return QString::fromStdString(s); }

// A cell that reads as a number ("12", "-3.5", "0x1F" not) lines up on the right.
bool Numeric(const std::string& s) {
  if (s.empty()) return false;
  size_t i = s[0] == '-' || s[0] == '+' ? 1 : 0;
  bool digit = false;
  for (; i < s.size(); ++i) {
    if (s[i] >= '0' && s[i] <= '9')
      digit = true;
    else if (s[i] != '.' && s[i] != ',')
      return false;
  }
  return digit;
}
}  // namespace

String_grid_model::String_grid_model(Screen_model& window, const Screen_grid_layout& layout, QObject* parent)
    : QAbstractTableModel(parent), window_(window), layout_(layout) {
  rows_ = static_cast<int>(window_.Row_count(layout_.name));
  drawn_titles_.resize(layout_.column_widths.size());
}

int String_grid_model::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : rows_; }

int String_grid_model::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(layout_.column_widths.size());
}

QVariant String_grid_model::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rows_) return {};
  const Ui_grid& g = window_.Grid(layout_.name);
  const auto c = static_cast<size_t>(index.column());
  const auto r = static_cast<size_t>(index.row()) + 1;
  if (role == Qt::DisplayRole || role == Qt::EditRole) {
    const std::string& text = g.Cell(c, r);
    if (role == Qt::DisplayRole) {
      Drawn_cell& d = Drawn_row(index.row())[c];
      d.text = text;
      d.text_known = true;
    }
    return Q(text);
  }
  if (role == Qt::TextAlignmentRole)
    return static_cast<int>((Numeric(g.Cell(c, r)) ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter);
  if (role == Qt::BackgroundRole) {
    const Ui_colour col = g.Colour(c, r);
    Drawn_cell& d = Drawn_row(index.row())[c];
    d.colour = col;
    d.colour_known = true;
    if (col == Ui_white) {
      // Title cells without a colour of their own look like the title row.
      if (c < layout_.fixed_columns || r <= layout_.fixed_rows) return QBrush(QColor(236, 236, 236));
      return {};
    }
    return QBrush(QColor(col.r, col.g, col.b));
  }
  return {};
}

bool String_grid_model::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (role != Qt::EditRole || !index.isValid() || filling_) return false;
  const auto c = static_cast<size_t>(index.column());
  const auto r = static_cast<size_t>(index.row()) + 1;
  window_.Grid(layout_.name).Set_cell(c, r, value.toString().toStdString());
  // The window checks and stores the text, and may put another in its place.
  window_.Cell_edited(layout_.name, c, r);
  emit dataChanged(index, index);
  return true;
}

Qt::ItemFlags String_grid_model::flags(const QModelIndex& index) const {
  Qt::ItemFlags f = QAbstractTableModel::flags(index);
  if (layout_.editable && static_cast<size_t>(index.column()) >= layout_.fixed_columns &&
      static_cast<size_t>(index.row()) >= layout_.fixed_rows)
    f |= Qt::ItemIsEditable;
  return f;
}

QVariant String_grid_model::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return QAbstractTableModel::headerData(section, orientation, role);
  const std::string& title = window_.Grid(layout_.name).Cell(static_cast<size_t>(section), 0);
  if (section >= 0 && static_cast<size_t>(section) < drawn_titles_.size()) drawn_titles_[static_cast<size_t>(section)] = title;
  return Q(title);
}

std::vector<String_grid_model::Drawn_cell>& String_grid_model::Drawn_row(int row) const {
  std::vector<Drawn_cell>& cells = drawn_[row];
  if (cells.size() != layout_.column_widths.size()) cells.resize(layout_.column_widths.size());
  return cells;
}

bool String_grid_model::Sync(int first_in_view, int last_in_view) {
  filling_ = true;
  const int rows = static_cast<int>(window_.Row_count(layout_.name));
  const bool recount = rows != rows_;
  const int columns = columnCount();
  if (recount) {
    beginResetModel();
    rows_ = rows;
    drawn_.clear();
    endResetModel();
  } else if (rows_ > 0) {
    // What the view drew of its rows in view against the window's cells
    // now: a window whose cells did not change is not drawn again, and a
    // cell that changed without the window saying so still is.
    const Ui_grid& g = window_.Grid(layout_.name);
    const int first = std::clamp(first_in_view, 0, rows_ - 1);
    const int last = std::clamp(last_in_view, first, rows_ - 1);
    drawn_.erase(drawn_.begin(), drawn_.lower_bound(first));
    drawn_.erase(drawn_.upper_bound(last), drawn_.end());
    // A cell the view never asked for (a column scrolled off, a row not
    // painted yet) needs nothing: it is read when it is painted.
    auto differs = [&](int row) {
      const auto it = drawn_.find(row);
      if (it == drawn_.end()) return false;
      for (int c = 0; c < columns; ++c) {
        const Drawn_cell& d = it->second[static_cast<size_t>(c)];
        const auto col = static_cast<size_t>(c);
        const auto r = static_cast<size_t>(row) + 1;
        if ((d.text_known && d.text != g.Cell(col, r)) || (d.colour_known && d.colour != g.Colour(col, r)))
          return true;
      }
      return false;
    };
    bool changed = first <= last && differs(first);
    for (int row = first; row <= last;) {
      if (!changed) {
        ++row;
        changed = row <= last && differs(row);
        continue;
      }
      int end = row;
      while (end < last && (changed = differs(end + 1))) ++end;
      emit dataChanged(index(row, 0), index(end, columns - 1));
      // The row after the run was read already: it is the same.
      row = end + 1;
      if (end == last) changed = false;
    }
  }
  // A title never drawn is read when the header paints it.
  const Ui_grid& g = window_.Grid(layout_.name);
  for (int c = 0; c < columns; ++c) {
    const auto& t = drawn_titles_[static_cast<size_t>(c)];
    if (t && *t != g.Cell(static_cast<size_t>(c), 0)) {
      emit headerDataChanged(Qt::Horizontal, 0, std::max(0, columns - 1));
      break;
    }
  }
  filling_ = false;
  return recount;
}

String_grid_view::String_grid_view(Screen_model& window, const Screen_grid_layout& layout, QWidget* parent)
    : QTableView(parent), window_(window), layout_(layout), model_(new String_grid_model(window, layout, this)) {
  setObjectName(Q(layout.name));
  setModel(model_);
  verticalHeader()->setVisible(false);
  setWordWrap(false);
  setSelectionMode(QAbstractItemView::SingleSelection);
  if (!layout.editable) setEditTriggers(QAbstractItemView::NoEditTriggers);
  verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
  verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  horizontalHeader()->setTextElideMode(Qt::ElideNone);
  Fit_columns(true);
}

void String_grid_view::Fit_columns(bool all_rows) {
  const Ui_grid& g = window_.Grid(layout_.name);
  const QFontMetrics body(font());
  const QFontMetrics head(horizontalHeader()->font());
  const int rows = model_->rowCount();
  int first = 0, last = rows - 1;
  if (!all_rows) {
    // Rows already measured cannot have grown past their column unseen
    // once they are in view again: the visible ones are measured each time.
    first = std::max(0, rowAt(0));
    const int bottom = rowAt(viewport()->height() - 1);
    last = bottom < 0 ? rows - 1 : bottom;
  }
  for (int c = 0; c < model_->columnCount(); ++c) {
    const auto col = static_cast<size_t>(c);
    int want = std::max(layout_.column_widths[col], head.horizontalAdvance(Q(g.Cell(col, 0))) + 16);
    // The longest text of a column measured, not every cell: widths follow
    // the characters closely enough in the grids' fonts.
    size_t longest = 0;
    std::string text;
    for (int r = first; r <= last; ++r) {
      const std::string s = g.Cell(col, static_cast<size_t>(r) + 1);
      if (s.size() > longest) longest = s.size(), text = s;
    }
    if (!text.empty())
      want = std::max(want, std::max(body.horizontalAdvance(Q(text)),
                                     body.horizontalAdvance(QString(static_cast<int>(QString::fromStdString(text).size()), QChar('0')))) +
                                12);
    if (all_rows ? columnWidth(c) != want : columnWidth(c) < want) setColumnWidth(c, want);
  }
}

void String_grid_view::Sync() {
  const int bottom = rowAt(viewport()->height() - 1);
  const bool recount = model_->Sync(std::max(0, rowAt(0)), bottom < 0 ? model_->rowCount() - 1 : bottom);
  // The window moved the current cell (a fill selects a row).
  const Ui_grid& g = window_.Grid(layout_.name);
  if ((g.current_column != followed_column_ || g.current_row != followed_row_) && g.current_row > 0 &&
      static_cast<int>(g.current_row) <= model_->rowCount() &&
      static_cast<int>(g.current_column) < model_->columnCount()) {
    followed_column_ = g.current_column;
    followed_row_ = g.current_row;
    if (state() != EditingState)
      setCurrentIndex(model_->index(static_cast<int>(g.current_row) - 1, static_cast<int>(g.current_column)));
  }
  Fit_columns(recount);
  // A grid as tall as its rows asks for other room when they are more or fewer.
  if (recount && layout_.all_rows) updateGeometry();
  // A narrow grid beside a wide one (a reset column) keeps room for all its
  // columns: the window's spare width goes to the wide one.
  const int content = Content_width();
  setMinimumWidth(content <= Narrow_grid_px ? content : 0);
}

int String_grid_view::Content_width() const {
  int w = 0;
  for (int c = 0; c < model_->columnCount(); ++c) w += columnWidth(c);
  return w + 2 * frameWidth() + (verticalScrollBar()->isVisible() ? verticalScrollBar()->width() : 0);
}

QSize String_grid_view::sizeHint() const {
  const int rows = layout_.all_rows ? model_->rowCount()
                                    : std::min(std::max(model_->rowCount(), layout_.room_rows),
                                               std::max(Rows_hinted, layout_.room_rows));
  // The title row as it will be drawn: before the grid is first shown its
  // header has no height of its own yet.
  const int title = std::max(horizontalHeader()->height(), horizontalHeader()->sizeHint().height());
  int h = title + 2 * frameWidth() + rows * verticalHeader()->defaultSectionSize() + 2;
  if (horizontalScrollBar()->isVisible()) h += horizontalScrollBar()->height();
  return {Content_width(), std::max(h, QTableView::minimumSizeHint().height())};
}

QSize String_grid_view::minimumSizeHint() const {
  const QSize least = QTableView::minimumSizeHint();
  if (!layout_.all_rows) return least;
  constexpr int Whole_rows_kept = 8;
  const int rows = std::min(model_->rowCount(), Whole_rows_kept);
  const int title = std::max(horizontalHeader()->height(), horizontalHeader()->sizeHint().height());
  int h = title + 2 * frameWidth() + rows * verticalHeader()->defaultSectionSize() + 2;
  if (horizontalScrollBar()->isVisible()) h += horizontalScrollBar()->height();
  return {least.width(), std::max(h, least.height())};
}

QRect String_grid_view::Cell_rect(size_t column, size_t row, QWidget* to) const {
  const int c = static_cast<int>(column);
  if (row == 0) {
    const QHeaderView* h = horizontalHeader();
    const QRect r(h->sectionViewportPosition(c), 0, h->sectionSize(c), h->height());
    return QRect(h->viewport()->mapTo(to, r.topLeft()), r.size());
  }
  const QRect r = visualRect(model_->index(static_cast<int>(row) - 1, c));
  return QRect(viewport()->mapTo(to, r.topLeft()), r.size());
}

void String_grid_view::Told_window() {
  if (after_event) after_event();
}

bool String_grid_view::edit(const QModelIndex& index, EditTrigger trigger, QEvent* event) {
  const bool was_editing = state() == EditingState;
  const bool opened = QTableView::edit(index, trigger, event);
  if (opened && !was_editing && state() == EditingState && !model_->Filling()) {
    window_.Cell_before_edit(layout_.name, static_cast<size_t>(index.column()), static_cast<size_t>(index.row()) + 1);
    Told_window();
  }
  return opened;
}

void String_grid_view::closeEditor(QWidget* editor, QAbstractItemDelegate::EndEditHint hint) {
  QTableView::closeEditor(editor, hint);
  // The delegate ends an edit with Enter this way (its text is in by now).
  if (hint == QAbstractItemDelegate::SubmitModelCache && currentIndex().isValid()) {
    window_.Cell_enter(layout_.name, static_cast<size_t>(currentIndex().column()),
                       static_cast<size_t>(currentIndex().row()) + 1);
    Told_window();
  }
}

void String_grid_view::keyPressEvent(QKeyEvent* e) {
  if ((e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) && state() != EditingState &&
      currentIndex().isValid()) {
    window_.Cell_enter(layout_.name, static_cast<size_t>(currentIndex().column()),
                       static_cast<size_t>(currentIndex().row()) + 1);
    Told_window();
    e->accept();
    return;
  }
  QTableView::keyPressEvent(e);
}

void String_grid_view::focusInEvent(QFocusEvent* e) {
  QTableView::focusInEvent(e);
  window_.Grid_entered(layout_.name);
  Told_window();
}

void String_grid_view::currentChanged(const QModelIndex& now, const QModelIndex& before) {
  QTableView::currentChanged(now, before);
  if (!now.isValid() || model_->Filling()) return;
  Ui_grid& g = window_.Grid(layout_.name);
  g.current_column = followed_column_ = static_cast<size_t>(now.column());
  g.current_row = followed_row_ = static_cast<size_t>(now.row()) + 1;
}
