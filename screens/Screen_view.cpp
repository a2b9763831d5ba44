#include "screens/Screen_view.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>
#include <QScreen>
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
#include "screens/Dialogs.h"
#include "screens/Grid_table_view.h"
#include "screens/String_grid_view.h"

namespace {
QString Q(const std::string& s) { return QString::fromStdString(s); }

const char* Screen_classes[] = {"TForm16_juhtimine", "TForm3_IEC_objects", "TForm4_downdevice_state",
                                "TForm8_upper_channels", "TForm1", "TForm7_object_config",
                                "TForm9_reset_controller", "TForm5_ralvo_objects", "TForm6_ralvo_events",
                                "TNum_Brd_Form", "TRestart_Warning_Form", "TForm10_about"};

// The dialogs of the windows as the platform's own.
class Qt_dialogs : public Dialog_service {
 public:
  std::optional<std::string> Save_file_name(const File_question& q) override { return Ask(q, true); }
  std::optional<std::string> Open_file_name(const File_question& q) override { return Ask(q, false); }
  bool Confirm(const std::string& text) override {
    return QMessageBox::question(QApplication::activeWindow(), QString(), Q(text)) == QMessageBox::Yes;
  }
  void Message(const std::string& text) override {
    // Shown once the event at hand is done: a refusal comes while a cell's
    // editor commits, and a modal box at that moment would take the
    // editor's focus and make it commit again.
    const QString t = Q(text);
    QTimer::singleShot(0, [t] { QMessageBox::warning(QApplication::activeWindow(), QString(), t); });
  }
  std::optional<size_t> Pick(const std::string& title, const std::vector<std::string>& items) override {
    QStringList list;
    for (const std::string& i : items) list << Q(i);
    bool ok = false;
    const QString chosen = QInputDialog::getItem(QApplication::activeWindow(), Q(title), Q(title), list, 0, false, &ok);
    if (!ok) return std::nullopt;
    const auto at = list.indexOf(chosen);
    if (at < 0) return std::nullopt;
    return static_cast<size_t>(at);
  }

 private:
  static std::optional<std::string> Ask(const File_question& q, bool save) {
    // "Description|pattern" as Qt's "Description (pattern)".
    QString filter = Q(q.filter);
    const auto bar = filter.indexOf('|');
    if (bar >= 0) filter = filter.left(bar) + " (" + filter.mid(bar + 1) + ")";
    QFileDialog d(QApplication::activeWindow(), QString(), Q(q.folder), filter);
    d.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    d.setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    d.setDefaultSuffix(Q(q.default_extension));
    if (!q.file_name.empty()) d.selectFile(Q(q.file_name));
    if (save && !q.ask_overwrite) d.setOption(QFileDialog::DontConfirmOverwrite);
    if (d.exec() != QDialog::Accepted || d.selectedFiles().isEmpty()) return std::nullopt;
    return d.selectedFiles().front().toStdString();
  }
};
Qt_dialogs qt_dialogs;
}  // namespace

Screen_view::Screen_view(Screen_model& model, QWidget* parent) : QWidget(parent), model_(model) {
  setObjectName(Q(model.Class_name()));
  const Screen_layout& l = model.Layout();
  if (l.stays_on_top) setWindowFlags(windowFlags() | Qt::WindowStaysOnTopHint);
  auto* layout = new QVBoxLayout(this);
  auto make_label = [&](const std::string& name) {
    auto* label = new QLabel(this);
    label->setObjectName(Q(name));
    if (std::find(l.wrapped_labels.begin(), l.wrapped_labels.end(), name) != l.wrapped_labels.end()) {
      label->setWordWrap(true);
      label->setMinimumWidth(360);
    }
    labels_.push_back(label);
    return label;
  };
  for (const std::string& name : l.labels) layout->addWidget(make_label(name));
  for (const auto& names : l.label_rows) {
    auto* row = new QHBoxLayout();
    for (const std::string& name : names) row->addWidget(make_label(name));
    row->addStretch();
    layout->addLayout(row);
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
    if (e.max_length > 0) {
      edit->setMaxLength(e.max_length);
      // A field of a few places is drawn as wide as they are.
      edit->setMaximumWidth(edit->fontMetrics().horizontalAdvance(QString(e.max_length + 3, QChar('0'))) + 12);
    }
    // The text as shown: a mask's blanks are the model's to drop.
    const std::string on_change = e.on_change;
    connect(edit, &QLineEdit::textEdited, this, [this, edit, on_change](const QString&) {
      model_.Comp(edit->objectName().toStdString()).text = edit->displayText().toStdString();
      model_.Changed_something();
      if (!on_change.empty()) {
        model_.Handle(on_change);
        Refresh();
      }
    });
    edits_.push_back(edit);
    row->addWidget(edit, e.max_length > 0 ? 0 : 1);
    if (e.max_length > 0) row->addStretch();
    layout->addLayout(row);
  }
  if (!l.check_boxes.empty()) {
    auto* row = new QHBoxLayout();
    for (const std::string& name : l.check_boxes) {
      auto* b = new QCheckBox(this);
      b->setObjectName(Q(name));
      connect(b, &QCheckBox::clicked, this, [this, name] {
        model_.Handle(name);
        Refresh();
      });
      check_boxes_.push_back(b);
      row->addWidget(b);
    }
    row->addStretch();
    layout->addLayout(row);
  }
  if (!l.grids.empty()) {
    QBoxLayout* row = l.stack_grids ? static_cast<QBoxLayout*>(new QVBoxLayout()) : new QHBoxLayout();
    for (const Screen_grid_layout& g : l.grids) {
      if (g.table) {
        auto* tv = new Grid_table_view(model_, g, this);
        table_grids_.push_back(tv);
        row->addWidget(tv, 1);
        continue;
      }
      auto* t = new String_grid_view(model_, g, this);
      const std::string name = g.name;
      connect(t->selectionModel(), &QItemSelectionModel::currentChanged, this,
              [this, t, name](const QModelIndex& now, const QModelIndex&) {
                if (!filling_ && !t->Grid_model()->Filling() && now.isValid())
                  model_.Cell_selected(name, static_cast<size_t>(now.row()) + 1);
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
    if (!s.popup.empty()) {
      a->setText(Q(s.popup));
      for (Grid_table_view* tv : table_grids_) tv->View()->addAction(a);
    }
  }
  int width = 0;
  for (auto& [t, g] : grids_) width += t->Content_width();
  if (table_grids_.empty()) {
    // As wide as the grids' columns up to the screen, as tall as the window needs.
    QSize room(1600, 1000);
    if (const QScreen* screen = QApplication::primaryScreen()) room = screen->availableGeometry().size();
    if (grids_.empty())
      adjustSize();
    else
      resize(std::min(std::max(width + 40, 320), room.width()), std::min(420, room.height()));
    if (l.centred && QApplication::primaryScreen())
      move(QApplication::primaryScreen()->availableGeometry().center() - rect().center());
  } else {
    Fit_to_grids();
  }
  auto* timer = new QTimer(this);
  connect(timer, &QTimer::timeout, this, [this] {
    if (++ticks_ >= 4 || model_.Revision() != drawn_revision_) Refresh();
  });
  timer->start(250);
  Refresh();
}

void Screen_view::Fit_to_grids() {
  if (table_grids_.empty()) return;
  for (Grid_table_view* tv : table_grids_) tv->Sync();
  // As wide as the widest grid's columns and as tall as a few rows of each
  // grid, up to the screen.
  const bool stacked = model_.Layout().stack_grids;
  int width = 0;
  int height = 90;
  for (Grid_table_view* tv : table_grids_) {
    if (tv->isHidden()) continue;
    const int w = tv->Content_width() + 24;
    width = stacked ? std::max(width, w) : width + w;
    height += tv->View()->verticalHeader()->defaultSectionSize() * 8 + 110;
  }
  QSize room(1600, 1000);
  if (const QScreen* screen = QApplication::primaryScreen()) room = screen->availableGeometry().size();
  resize(std::min(std::max(width, 320), room.width()), std::min(height, room.height()));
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
    edit->setEnabled(c.enabled);
  }
  int grids_width = 0;
  for (auto& [t, g] : grids_) {
    t->Sync();
    grids_width += t->Content_width();
  }
  // Columns that widened to what they show widen the window with them, up
  // to the screen; it never shrinks under the operator.
  if (!grids_.empty() && table_grids_.empty() && grids_width + 40 > width()) {
    int room = 1600;
    if (const QScreen* screen = QApplication::primaryScreen()) room = screen->availableGeometry().width();
    resize(std::min(grids_width + 40, room), height());
  }
  for (Grid_table_view* tv : table_grids_) tv->Sync();
  for (QCheckBox* b : check_boxes_) {
    const std::string name = b->objectName().toStdString();
    const Ui_component& c = model_.Comp(name);
    b->setText(Q(c.text));
    b->setVisible(c.visible);
    b->setChecked(model_.Checked(name));
  }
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
  if (!Dialogs_installed()) Set_dialogs(&qt_dialogs);
  timer_ = new QTimer(this);
  connect(timer_, &QTimer::timeout, this, [this] { Sync(); });
  timer_->start(200);
  Sync();
}

Screen_views::~Screen_views() {
  if (&Dialogs() == &qt_dialogs) Set_dialogs(nullptr);
}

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
      v.Fit_to_grids();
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
