#include "screens/Grid_table_view.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPalette>
#include <QScrollBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

namespace {
QString Q(const std::string& s) { return QString::fromStdString(s); }

// Space a cell's text needs beside its glyphs (the frame and margins).
constexpr int Cell_padding = 14;
// The longest texts by character count that are measured per column: the
// widest in pixels is almost always among them, and measuring every cell of
// a large table would cost a noticeable moment on each opening.
constexpr size_t Measured_per_column = 4;
}  // namespace

Grid_table_model::Grid_table_model(Grid_table& table, QObject* parent)
    : QAbstractTableModel(parent), table_(table), read_only_brush_(QPalette().brush(QPalette::Disabled, QPalette::Window)) {
  rows_ = static_cast<int>(table_.Row_count());
  columns_ = static_cast<int>(table_.Column_count());
  revision_ = table_.Revision();
}

int Grid_table_model::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : rows_; }
int Grid_table_model::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : columns_; }

QVariant Grid_table_model::data(const QModelIndex& index, int role) const {
  if (!index.isValid()) return {};
  const auto r = static_cast<size_t>(index.row());
  const auto c = static_cast<size_t>(index.column());
  switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole:
      return Q(table_.Cell(r, c));
    case Qt::BackgroundRole:
      if (table_.Read_only(c)) return read_only_brush_;
      return {};
    default:
      return {};
  }
}

bool Grid_table_model::setData(const QModelIndex& index, const QVariant& value, int role) {
  if (!index.isValid() || role != Qt::EditRole) return false;
  const std::string text = value.toString().toStdString();
  const auto r = static_cast<size_t>(index.row());
  const auto c = static_cast<size_t>(index.column());
  if (text == table_.Cell(r, c)) return true;  // an editor left unchanged edits nothing
  // A commit while one runs (an editor losing its focus to a message) is
  // the same text again.
  if (setting_) return false;
  setting_ = true;
  const bool taken = table_.Set_cell(r, c, text);
  setting_ = false;
  return taken;
}

Qt::ItemFlags Grid_table_model::flags(const QModelIndex& index) const {
  Qt::ItemFlags f = QAbstractTableModel::flags(index);
  if (index.isValid() && !table_.Read_only(static_cast<size_t>(index.column()))) f |= Qt::ItemIsEditable;
  return f;
}

QVariant Grid_table_model::headerData(int section, Qt::Orientation o, int role) const {
  if (role != Qt::DisplayRole || section < 0) return {};
  if (o == Qt::Horizontal) return Q(table_.Title(static_cast<size_t>(section)));
  return Q(table_.Row_mark(static_cast<size_t>(section)));
}

bool Grid_table_model::Sync() {
  const int rows = static_cast<int>(table_.Row_count());
  const int columns = static_cast<int>(table_.Column_count());
  if (rows != rows_ || columns != columns_) {
    beginResetModel();
    rows_ = rows;
    columns_ = columns;
    revision_ = table_.Revision();
    table_.Take_changed_rows();
    endResetModel();
    return true;
  }
  if (revision_ == table_.Revision()) return false;
  revision_ = table_.Revision();
  const Row_range changed = table_.Take_changed_rows();
  if (!changed.any || rows_ == 0 || columns_ == 0) return false;
  int first = 0, last = rows_ - 1;
  if (!changed.all) {
    first = std::min(static_cast<int>(changed.first), rows_ - 1);
    last = std::min(static_cast<int>(changed.last), rows_ - 1);
  } else {
    emit headerDataChanged(Qt::Horizontal, 0, columns_ - 1);
  }
  // Only the cells in view are read again when the view repaints.
  emit dataChanged(index(first, 0), index(last, columns_ - 1));
  // The row indicator: a header that is told its data changed measures
  // itself and lays out the whole grid again, some milliseconds each time;
  // its sections keep their size, so only they are drawn again.
  if (!changed.all && marks_changed)
    marks_changed(first, last);
  else
    emit headerDataChanged(Qt::Vertical, first, last);
  // New titles, other columns or every row read again: measured anew.
  return changed.all;
}

QWidget* Pick_list_delegate::createEditor(QWidget* parent, const QStyleOptionViewItem& option,
                                          const QModelIndex& index) const {
  const auto* m = dynamic_cast<const Grid_table_model*>(index.model());
  if (!m) return QStyledItemDelegate::createEditor(parent, option, index);
  const std::vector<std::string>& picks =
      const_cast<Grid_table_model*>(m)->Table().Pick_list(static_cast<size_t>(index.column()));
  if (picks.empty()) return QStyledItemDelegate::createEditor(parent, option, index);
  auto* box = new QComboBox(parent);
  box->setObjectName("pick_list");
  box->setEditable(true);
  for (const std::string& p : picks) box->addItem(Q(p));
  return box;
}

void Pick_list_delegate::setEditorData(QWidget* editor, const QModelIndex& index) const {
  if (auto* box = qobject_cast<QComboBox*>(editor)) {
    box->setEditText(index.data(Qt::EditRole).toString());
    return;
  }
  QStyledItemDelegate::setEditorData(editor, index);
}

void Pick_list_delegate::setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const {
  if (auto* box = qobject_cast<QComboBox*>(editor)) {
    model->setData(index, box->currentText(), Qt::EditRole);
    return;
  }
  QStyledItemDelegate::setModelData(editor, model, index);
}

Grid_table_view::Grid_table_view(Screen_model& window, const Screen_grid_layout& layout, QWidget* parent)
    : QWidget(parent), window_(window), layout_(layout) {
  setObjectName(Q(layout.name) + "_frame");
  auto* v = new QVBoxLayout(this);
  v->setContentsMargins(0, 0, 0, 0);
  v->setSpacing(1);
  if (!layout_.label.empty()) {
    label_ = new QLabel(this);
    label_->setObjectName(Q(layout_.label));
    // Room for the marks over capitals ("Ü").
    label_->setMinimumHeight(fontMetrics().height() + 6);
    v->addWidget(label_);
  }
  if (!layout_.groups.empty()) {
    group_row_ = new QWidget(this);
    group_row_->setObjectName(Q(layout.name) + "_groups");
    for (const Screen_group& g : layout_.groups) {
      auto* l = new QLabel(group_row_);
      l->setObjectName(Q(g.name));
      l->setFrameShape(QFrame::Panel);
      l->setFrameShadow(QFrame::Raised);
      l->setAlignment(Qt::AlignCenter);
      groups_.push_back(l);
    }
    group_row_->setFixedHeight(fontMetrics().height() + 6);
    v->addWidget(group_row_);
  }
  view_ = new QTableView(this);
  view_->setObjectName(Q(layout.name));
  model_ = new Grid_table_model(*layout_.table, view_);
  view_->setModel(model_);
  view_->setItemDelegate(new Pick_list_delegate(view_));
  view_->setWordWrap(false);
  // Columns are as wide as their cells: no text needs eliding, which saves
  // measuring every cell on every paint.
  view_->setTextElideMode(Qt::ElideNone);
  view_->setSelectionMode(QAbstractItemView::SingleSelection);
  view_->setSelectionBehavior(QAbstractItemView::SelectItems);
  view_->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
  view_->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                         QAbstractItemView::AnyKeyPressed);
  view_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  view_->verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
  view_->verticalHeader()->setFixedWidth(fontMetrics().horizontalAdvance("M") + 12);
  model_->marks_changed = [this](int first, int last) {
    QHeaderView* h = view_->verticalHeader();
    const int top = h->sectionViewportPosition(first);
    const int bottom = h->sectionViewportPosition(last) + h->sectionSize(last);
    h->viewport()->update(0, top, h->viewport()->width(), bottom - top);
  };
  view_->horizontalHeader()->setTextElideMode(Qt::ElideNone);
  view_->horizontalHeader()->setFixedHeight(fontMetrics().height() + 8);
  view_->setContextMenuPolicy(Qt::ActionsContextMenu);
  v->addWidget(view_, 1);
  connect(view_->selectionModel(), &QItemSelectionModel::currentChanged, this,
          [this](const QModelIndex& now, const QModelIndex&) {
            if (syncing_ || !now.isValid()) return;
            Grid_table& t = model_->Table();
            if (!t.Select_row(static_cast<size_t>(now.row()))) Sync();
            Sync();
          });
  if (group_row_) {
    connect(view_->horizontalScrollBar(), &QScrollBar::valueChanged, this, [this] { Place_groups(); });
    connect(view_->horizontalHeader(), &QHeaderView::sectionResized, this, [this] { Place_groups(); });
  }
  if (layout_.navigator) {
    auto* row = new QHBoxLayout();
    row->setSpacing(2);
    const std::pair<const char*, const char*> buttons[] = {
        {"first", "|<"}, {"prior", "<"}, {"next", ">"}, {"last", ">|"},
        {"insert", "+"}, {"delete", "-"}, {"post", "\u2713"}};
    for (const auto& [name, text] : buttons) {
      auto* b = new QToolButton(this);
      b->setObjectName(Q(layout.name) + "_" + name);
      b->setText(text);
      b->setToolTip(name);
      b->setMinimumWidth(fontMetrics().horizontalAdvance("M>|") + 8);
      // Taking the focus on a press commits a cell being typed first.
      b->setFocusPolicy(Qt::StrongFocus);
      const std::string button = name;
      connect(b, &QToolButton::clicked, this, [this, button] {
        model_->Table().Navigate(button);
        Sync();
      });
      row->addWidget(b);
    }
    row->addStretch();
    v->addLayout(row);
  }
  Fit_columns();
  Sync();
}

void Grid_table_view::Fit_columns() {
  Grid_table& t = model_->Table();
  const QFontMetrics body(view_->font());
  const QFontMetrics head(view_->horizontalHeader()->font());
  const size_t rows = t.Row_count();
  for (size_t c = 0; c < t.Column_count(); ++c) {
    int w = std::max(t.Min_width(c), head.horizontalAdvance(Q(t.Title(c))) + Cell_padding + 6);
    // The few longest texts of the column, by characters.
    std::vector<std::string> longest;
    for (size_t r = 0; r < rows; ++r) {
      std::string s = t.Cell(r, c);
      if (longest.size() == Measured_per_column && s.size() <= longest.back().size()) continue;
      longest.push_back(std::move(s));
      std::sort(longest.begin(), longest.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
      if (longest.size() > Measured_per_column) longest.pop_back();
    }
    for (const std::string& s : longest) w = std::max(w, body.horizontalAdvance(Q(s)) + Cell_padding);
    if (!t.Pick_list(c).empty()) {
      for (const std::string& p : t.Pick_list(c)) w = std::max(w, body.horizontalAdvance(Q(p)) + Cell_padding);
    }
    view_->setColumnWidth(static_cast<int>(c), w);
  }
  // A group's panel text fits over its columns: the last one gives way.
  const QFontMetrics panel(font());
  for (const Screen_group& g : layout_.groups) {
    const int first = static_cast<int>(g.first_column);
    const int last = std::min(static_cast<int>(t.Column_count()), first + static_cast<int>(g.columns)) - 1;
    if (last < first) continue;
    int w = 0;
    for (int k = first; k <= last; ++k) w += view_->columnWidth(k);
    const int need = panel.horizontalAdvance(Q(window_.Comp(g.name).text)) + 16;
    if (w < need) view_->setColumnWidth(last, view_->columnWidth(last) + need - w);
  }
}

int Grid_table_view::Content_width() const {
  int w = view_->verticalHeader()->width() + 2 * view_->frameWidth() + view_->verticalScrollBar()->sizeHint().width();
  for (int c = 0; c < model_->columnCount(); ++c) w += view_->columnWidth(c);
  return w;
}

void Grid_table_view::Place_groups() {
  if (!group_row_) return;
  const int left = view_->verticalHeader()->width() + view_->frameWidth();
  const int shown = static_cast<int>(model_->Table().Column_count());
  for (size_t i = 0; i < groups_.size(); ++i) {
    const Screen_group& g = layout_.groups[i];
    QLabel* l = groups_[i];
    const Ui_component& c = window_.Comp(g.name);
    const int first = static_cast<int>(g.first_column);
    const int last = std::min(shown, first + static_cast<int>(g.columns)) - 1;
    if (!c.visible || first >= shown || last < first) {
      l->hide();
      continue;
    }
    const int x = left + view_->horizontalHeader()->sectionViewportPosition(first);
    int w = 0;
    for (int k = first; k <= last; ++k) w += view_->columnWidth(k);
    // A panel scrolled out of the grid's width is hidden, as a column is.
    const int visible_left = std::max(x, left);
    const int visible_right = std::min(x + w, left + view_->viewport()->width());
    // Its text is never drawn cut: a panel whose visible part cannot hold
    // it hides, as the panels of a scrolled-out group did.
    if (visible_right - visible_left < l->fontMetrics().horizontalAdvance(Q(c.text)) + 8) {
      l->hide();
      continue;
    }
    l->setText(Q(c.text));
    l->setGeometry(visible_left, 0, visible_right - visible_left, group_row_->height());
    l->show();
  }
}

void Grid_table_view::Sync() {
  syncing_ = true;
  const bool recounted = model_->Sync();
  if (recounted) Fit_columns();
  if (label_) label_->setText(Q(window_.Comp(layout_.label).text));
  setVisible(!window_.Has(layout_.name) || window_.Comp(layout_.name).visible);
  Grid_table& t = model_->Table();
  if (t.Row_count() > 0) {
    const int row = static_cast<int>(t.Current_row());
    const QModelIndex cur = view_->currentIndex();
    if (!cur.isValid() || cur.row() != row) {
      const int column = cur.isValid() ? cur.column() : 0;
      view_->setCurrentIndex(model_->index(row, column));
    }
  }
  Place_groups();
  syncing_ = false;
}
