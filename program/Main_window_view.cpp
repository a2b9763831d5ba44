/*
 * Draws the model's state into Qt widgets and hands clicks back to it. Refresh reads the model and
 * overwrites the widgets, so the button and menu handlers change the model first and then call
 * Refresh. A timer started in the constructor calls it too, and the model can ask for a drawing at
 * once through Draw_now, which the view sets and clears. To spare needless work, the menu is
 * rebuilt only when its signature changes and the memo refilled only when its line count or last
 * line differs.
 */
#include "program/Main_window_view.h"

#include <QApplication>
#include <QCloseEvent>
#include <QScreen>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QMenu>
#include <QMenuBar>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <functional>

#include "core/Windows.h"
#include "platform/Main_loop.h"
#include "platform/System_layer.h"
#include "program/IEC_serv.h"
#include "upper/IEC104_server.h"

namespace {
QString Q(const std::string& s) { return QString::fromStdString(s); }

// Folds captions, flags and sub-items into one number, in order, so moving an item changes it too.
// The flags add 0, 3, 7 or 10, a different sum for each combination. The name is left out: a new
// name alone brings no rebuild. An empty menu gives 0, the value menu_signature_ starts with.
size_t Signature(const std::vector<Ui_menu_item>& items) {
  size_t h = items.size();
  for (const auto& i : items)
    h = h * 31 + std::hash<std::string>()(i.caption) + (i.visible ? 7 : 0) + (i.enabled ? 3 : 0) +
        Signature(i.items);
  return h;
}
}  // namespace

// The cast fails for a plain QCoreApplication and for no application at all; QApplication::beep
// needs the full one. A refusal also removes a bell given earlier.
bool Install_desktop_bell(const QString& platform) {
  if (!qobject_cast<QApplication*>(QCoreApplication::instance()) || platform == QLatin1String("offscreen") ||
      platform == QLatin1String("minimal")) {
    Set_desktop_bell(nullptr);
    return false;
  }
  Set_desktop_bell([] {
    // Beeps come from the tick and from the orderly stop: the bell is
    // rung on the main thread, at once when the beep comes from there.
    if (QCoreApplication* app = QCoreApplication::instance())
      QMetaObject::invokeMethod(app, [] { QApplication::beep(); });
  });
  return true;
}

// The model must outlive the view, whose destructor still writes to it. All widgets are made
// before the first Refresh, which uses them without a null check.
Main_window_view::Main_window_view(TForm2_main& model) : model_(model) {
  auto* central = new QWidget(this);
  auto* layout = new QVBoxLayout(central);
  role_ = Label("Label4");
  partner_ = Label("Label5");
  layout->addWidget(role_);
  layout->addWidget(partner_);
  layout->addWidget(Label("Label3"));
  layout->addWidget(Label("Image1"));
  auto* row = new QHBoxLayout();
  for (const char* name : {"Button1", "Button8", "Button11", "Button12", "Button10"}) row->addWidget(Button(name));
  row->addStretch();
  layout->addLayout(row);
  auto* work = new QHBoxLayout();
  work_label_ = new QLabel(central);
  work_label_->setObjectName("Work_label");
  work_bar_ = new QProgressBar(central);
  work_bar_->setObjectName("Work_bar");
  work_bar_->setRange(0, 100);
  work_cancel_ = new QPushButton(central);
  work_cancel_->setObjectName("Work_cancel");
  connect(work_cancel_, &QPushButton::clicked, this, [this] {
    // Once: the work ends at its next step, and the row goes with it.
    work_cancel_->setEnabled(false);
    if (model_.Cancel_work) model_.Cancel_work();
  });
  work->addWidget(work_label_);
  work->addWidget(work_bar_, 1);
  work->addWidget(work_cancel_);
  layout->addLayout(work);
  memo_ = new QPlainTextEdit(central);
  memo_->setObjectName("Memo1");
  memo_->setReadOnly(true);
  layout->addWidget(memo_);
  layout->addStretch();
  setCentralWidget(central);
  // The model's size, within the screen less a window manager's frame.
  QSize want(model_.Width > 0 ? model_.Width : 640, model_.Height > 0 ? model_.Height : 240);
  // At the top left, where the other windows open below and right of it.
  if (const QScreen* screen = QApplication::primaryScreen()) {
    // An available area of 1024 by 768 leaves at most 1016 by 734.
    want = want.boundedTo(screen->availableGeometry().size() - QSize(8, 34));
    move(screen->availableGeometry().topLeft());
  }
  resize(want);
  refresh_ = new QTimer(this);
  connect(refresh_, &QTimer::timeout, this, [this] { Refresh(); });
  refresh_->start(500);
  // Fills the widgets now; the timer's first call comes only after 500 ms.
  Refresh();
  // A long import draws each change of its progress at once.
  model_.Draw_now = [this] {
    // Refresh only schedules painting, which waits for the event loop; repaint paints before it
    // returns, even while a long piece of work holds the loop.
    Refresh();
    repaint();
  };
}

// Draw_now holds this view's pointer, and the model lives on after the view, so the hook must go
// first.
Main_window_view::~Main_window_view() { model_.Draw_now = nullptr; }

// The name is also the key by which Refresh finds the component. The list only refers to the
// labels; their Qt parent deletes them.
QLabel* Main_window_view::Label(const char* name) {
  auto* l = new QLabel(this);
  l->setObjectName(name);
  labels_.push_back(l);
  return l;
}

QPushButton* Main_window_view::Button(const char* name) {
  auto* b = new QPushButton(this);
  b->setObjectName(name);
  const std::string component = name;
  connect(b, &QPushButton::clicked, this, [this, component] {
    model_.Button_click(component);
    Refresh();
  });
  buttons_.push_back(b);
  return b;
}

// Calls itself for each submenu. An item counts as a submenu as soon as it has sub-items, even if
// all of them are hidden, and a caption of "-" makes a separator before sub-items are looked at.
void Main_window_view::Add_items(QMenu* menu, const std::vector<Ui_menu_item>& items) {
  for (const auto& i : items) {
    if (!i.visible) continue;
    if (i.caption == "-") {
      menu->addSeparator();
    } else if (!i.items.empty()) {
      QMenu* sub = menu->addMenu(Q(i.caption));
      sub->setObjectName(Q(i.name));
      sub->setEnabled(i.enabled);
      Add_items(sub, i.items);
    } else {
      Connect_item(menu->addAction(Q(i.caption)), i);
    }
  }
}

void Main_window_view::Connect_item(QAction* a, const Ui_menu_item& i) {
  a->setObjectName(Q(i.name));
  a->setEnabled(i.enabled);
  // A copy, because the item belongs to the model's menu, which may have changed by the time of
  // the click.
  const std::string name = i.name;
  // Queued: the menu is rebuilt by the click's own refresh.
  connect(a, &QAction::triggered, this, [this, name] {
    QMetaObject::invokeMethod(this, [this, name] {
      model_.Menu_click(name);
      Refresh();
    }, Qt::QueuedConnection);
  });
}

void Main_window_view::Rebuild_menu() {
  // The old menus go once no signal of theirs runs any more.
  for (QMenu* m : menuBar()->findChildren<QMenu*>(Qt::FindDirectChildrenOnly)) m->deleteLater();
  // This takes the entries off the bar but does not delete the QMenu objects, hence the loop
  // before it. That loop runs before new menus are added, so it finds only old ones.
  menuBar()->clear();
  for (const auto& top : model_.menu) {
    if (!top.visible) continue;
    if (top.items.empty()) {
      // A top-level item of its own ("Programmist") is clicked like any other.
      Connect_item(menuBar()->addAction(Q(top.caption)), top);
      continue;
    }
    QMenu* m = menuBar()->addMenu(Q(top.caption));
    m->setObjectName(Q(top.name));
    m->setEnabled(top.enabled);
    Add_items(m, top.items);
  }
}

void Main_window_view::Refresh() {
  setWindowTitle(Q(model_.caption));
  const size_t sig = Signature(model_.menu);
  if (sig != menu_signature_) {
    menu_signature_ = sig;
    Rebuild_menu();
  }
  for (QLabel* l : labels_) {
    const Ui_component& c = model_.Comp(l->objectName().toStdString());
    l->setText(Q(c.text));
    l->setVisible(c.visible);
  }
  for (QPushButton* b : buttons_) {
    const Ui_component& c = model_.Comp(b->objectName().toStdString());
    b->setText(Q(c.text));
    b->setVisible(c.visible);
    b->setEnabled(c.enabled);
  }
  memo_->setVisible(model_.Comp("Memo1").visible);
  // A negative percent means no work is under way; 0 already shows the row.
  const bool working = model_.Work.percent >= 0;
  work_label_->setVisible(working);
  work_bar_->setVisible(working);
  // Work without a cancel caption shows its progress but offers no button.
  work_cancel_->setVisible(working && !model_.Work.cancel.empty());
  if (working) {
    work_label_->setText(Q(model_.Work.text));
    work_bar_->setValue(model_.Work.percent);
    work_cancel_->setText(Q(model_.Work.cancel));
  } else {
    // Undoes the disabling done by the click, so that the next piece of work can be cancelled
    // again.
    work_cancel_->setEnabled(true);
  }
  const std::vector<std::string>& lines = Memo1_lines();
  const std::string last = lines.empty() ? std::string() : lines.back();
  // The count alone would miss a line added while an old one is dropped. memo_shown_ starts at the
  // largest size_t, so the first call fills the memo even from an empty list.
  if (lines.size() != memo_shown_ || last != memo_last_) {
    QString text;
    for (const std::string& line : lines) text += Q(line) + "\n";
    memo_->setPlainText(text);
    memo_shown_ = lines.size();
    memo_last_ = last;
  }
  // Works one way only: nothing here restores the window when Minimized turns false.
  if (model_.Minimized && !isMinimized()) showMinimized();
}

// Qt sends this event at each showing, so FormActivate can run more than once.
void Main_window_view::showEvent(QShowEvent* e) {
  QMainWindow::showEvent(e);
  model_.FormActivate();
}

// The log entry comes before the flag is set, so a second stop request does not log the dropped
// changes again.
void Stop_program_in_order() {
  if (!Stop_requested()) Log_unsaved_changes_dropped();
  Set_stop_requested(true);
  QCoreApplication::quit();
}

void Main_window_view::closeEvent(QCloseEvent* e) {
  e->accept();
  // A long import or export ends at its next step, undone, so that the
  // program can end.
  if (model_.Cancel_work) model_.Cancel_work();
  // Asked for explicitly, since Qt by itself ends the loop only when the last window closes and
  // others may still be open.
  QCoreApplication::quit();
}
