#include "screens/Screen_view.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QEvent>
#include <QFont>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "core/Windows.h"

namespace {
QString Q(const std::string& s) { return QString::fromStdString(s); }

const char* Screen_classes[] = {"TForm16_juhtimine", "TForm3_IEC_objects", "TForm4_downdevice_state",
                                "TForm8_upper_channels", "TForm9_reset_controller"};
}  // namespace

Screen_view::Screen_view(Screen_model& model, QWidget* parent) : QWidget(parent), model_(model) {
  setObjectName(Q(model.Class_name()));
  const Screen_layout& l = model.Layout();
  if (l.stays_on_top) setWindowFlags(windowFlags() | Qt::WindowStaysOnTopHint);
  auto* layout = new QVBoxLayout(this);
  for (const std::string& name : l.labels) {
    auto* label = new QLabel(this);
    label->setObjectName(Q(name));
    labels_.push_back(label);
    layout->addWidget(label);
  }
  for (const Screen_edit& e : l.edits) {
    auto* row = new QHBoxLayout();
    if (!e.label.empty()) {
      auto* label = new QLabel(this);
      label->setObjectName(Q(e.label));
      labels_.push_back(label);
      row->addWidget(label);
    }
    auto* edit = new QLineEdit(this);
    edit->setObjectName(Q(e.name));
    if (!e.input_mask.empty()) edit->setInputMask(Q(e.input_mask));
    edit->setMaxLength(e.max_length);
    // A field of a few places is drawn as wide as they are.
    edit->setMaximumWidth(edit->fontMetrics().horizontalAdvance(QString(e.max_length + 3, QChar('0'))) + 12);
    // The text as shown: a mask's blanks are the model's to drop.
    connect(edit, &QLineEdit::textEdited, this,
            [this, edit](const QString&) { model_.Comp(edit->objectName().toStdString()).text = edit->displayText().toStdString(); });
    edits_.push_back(edit);
    row->addWidget(edit);
    row->addStretch();
    layout->addLayout(row);
  }
  if (!l.grids.empty()) {
    auto* row = new QHBoxLayout();
    for (const Screen_grid_layout& g : l.grids) {
      auto* t = new QTableWidget(this);
      t->setObjectName(Q(g.name));
      t->setColumnCount(static_cast<int>(g.column_widths.size()));
      for (size_t c = 0; c < g.column_widths.size(); ++c) t->setColumnWidth(static_cast<int>(c), g.column_widths[c]);
      t->verticalHeader()->setVisible(false);
      t->setSelectionMode(QAbstractItemView::SingleSelection);
      if (!g.editable) t->setEditTriggers(QAbstractItemView::NoEditTriggers);
      const std::string name = g.name;
      connect(t, &QTableWidget::currentCellChanged, this, [this, name](int r, int, int, int) {
        if (!filling_ && r >= 0) model_.Cell_selected(name, static_cast<size_t>(r) + 1);
      });
      connect(t, &QTableWidget::cellChanged, this, [this, t, name](int r, int c) {
        if (filling_) return;
        model_.Grid(name).Set_cell(static_cast<size_t>(c), static_cast<size_t>(r) + 1,
                                   t->item(r, c) ? t->item(r, c)->text().toStdString() : std::string());
      });
      grids_.push_back({t, g});
      row->addWidget(t, static_cast<int>(g.column_widths.size()));
    }
    // Grids that scroll together.
    for (auto& [t, g] : grids_) {
      if (g.scrolls_with.empty()) continue;
      for (auto& [other, og] : grids_)
        if (og.name == g.scrolls_with)
          connect(t->verticalScrollBar(), &QScrollBar::valueChanged, other->verticalScrollBar(),
                  &QScrollBar::setValue);
    }
    layout->addLayout(row);
  }
  if (!l.buttons.empty()) {
    auto* row = new QHBoxLayout();
    for (const std::string& name : l.buttons) {
      auto* b = new QPushButton(this);
      b->setObjectName(Q(name));
      connect(b, &QPushButton::clicked, this, [this, name] {
        model_.Handle(name);
        Refresh();
      });
      buttons_.push_back(b);
      row->addWidget(b);
    }
    row->addStretch();
    layout->addLayout(row);
  }
  for (const std::string& name : l.notes) {
    auto* label = new QLabel(this);
    label->setObjectName(Q(name));
    QFont f = label->font();
    f.setBold(true);
    label->setFont(f);
    labels_.push_back(label);
    layout->addWidget(label);
  }
  for (const Screen_shortcut& s : l.shortcuts) {
    auto* a = new QAction(this);
    a->setObjectName(Q(s.handler));
    a->setShortcut(QKeySequence(Q(s.key)));
    a->setShortcutContext(Qt::WindowShortcut);
    const std::string handler = s.handler;
    connect(a, &QAction::triggered, this, [this, handler] {
      model_.Handle(handler);
      Refresh();
    });
    addAction(a);
  }
  int width = 0;
  for (auto& [t, g] : grids_)
    for (int w : g.column_widths) width += w;
  resize(std::max(width + 60, 320), grids_.empty() ? 220 : 420);
  auto* timer = new QTimer(this);
  connect(timer, &QTimer::timeout, this, [this] {
    if (++ticks_ >= 4 || model_.Revision() != drawn_revision_) Refresh();
  });
  timer->start(250);
  Refresh();
}

void Screen_view::Fill_grid(QTableWidget* t, const Screen_grid_layout& g) {
  const Ui_grid& grid = model_.Grid(g.name);
  const int rows = static_cast<int>(model_.Row_count(g.name));
  if (t->rowCount() != rows) t->setRowCount(rows);
  QStringList titles;
  for (size_t c = 0; c < g.column_widths.size(); ++c) titles << Q(grid.Cell(c, 0));
  t->setHorizontalHeaderLabels(titles);
  // An open cell editor is a child of the grid's viewport.
  const QWidget* focus = QApplication::focusWidget();
  const bool editing = g.editable && focus && focus->parentWidget() == t->viewport();
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < t->columnCount(); ++c) {
      // A cell the operator is typing into keeps what is typed.
      if (editing && t->currentRow() == r && t->currentColumn() == c)
        continue;
      const QString text = Q(grid.Cell(static_cast<size_t>(c), static_cast<size_t>(r) + 1));
      QTableWidgetItem* item = t->item(r, c);
      if (!item)
        t->setItem(r, c, new QTableWidgetItem(text));
      else if (item->text() != text)
        item->setText(text);
    }
}

void Screen_view::Refresh() {
  ticks_ = 0;
  drawn_revision_ = model_.Revision();
  filling_ = true;
  setWindowTitle(Q(model_.caption));
  for (QLabel* l : labels_) {
    const std::string name = l->objectName().toStdString();
    const Ui_component& c = model_.Comp(name);
    l->setText(Q(c.text));
    l->setVisible(c.visible);
    l->setStyleSheet(Q("color: " + model_.Colour(name)));
  }
  for (QLineEdit* edit : edits_) {
    const Ui_component& c = model_.Comp(edit->objectName().toStdString());
    if (edit->displayText() != Q(c.text) && edit->text() != Q(c.text)) edit->setText(Q(c.text));
    edit->setVisible(c.visible);
  }
  for (auto& [t, g] : grids_) Fill_grid(t, g);
  for (QPushButton* b : buttons_) {
    const Ui_component& c = model_.Comp(b->objectName().toStdString());
    b->setText(Q(c.text));
    b->setVisible(c.visible);
    b->setEnabled(c.enabled);
  }
  filling_ = false;
}

void Screen_view::closeEvent(QCloseEvent* e) {
  // The window lives until the program ends: closing a top-level widget only
  // hides it. The close is accepted, since the end of the program closes
  // every window and a refused close would keep the program running.
  model_.Closed();
  e->accept();
}

bool Screen_view::event(QEvent* e) {
  if (e->type() == QEvent::WindowActivate) {
    model_.Activated();
    Refresh();
  }
  return QWidget::event(e);
}

Screen_views::Screen_views() {
  timer_ = new QTimer(this);
  connect(timer_, &QTimer::timeout, this, [this] { Sync(); });
  timer_->start(200);
  Sync();
}

Screen_views::~Screen_views() = default;

void Screen_views::Sync() {
  for (const char* name : Screen_classes) {
    Screen_model* m = Screen(name);
    auto it = views_.find(name);
    if (!m) {
      if (it != views_.end()) views_.erase(it);
      continue;
    }
    if (it == views_.end() || &it->second->Model() != m)
      it = views_.insert_or_assign(name, std::make_unique<Screen_view>(*m)).first;
    Screen_view& v = *it->second;
    if (m->visible && !v.isVisible()) {
      v.Refresh();
      v.show();
      v.raise();
    } else if (!m->visible && v.isVisible()) {
      v.hide();
    }
  }
}

Screen_view* Screen_views::View(const std::string& class_name) {
  const auto it = views_.find(class_name);
  return it == views_.end() ? nullptr : it->second.get();
}
