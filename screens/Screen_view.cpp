#include "screens/Screen_view.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFrame>
#include <QAbstractItemView>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QTabBar>
#include <QTabWidget>
#include <functional>
#include <QFileDialog>
#include <QInputDialog>
#include <QMessageBox>
#include <QWindow>
#include <QPointer>
#include <QScreen>
#include <QResizeEvent>
#include <QShowEvent>
#include <QSpacerItem>
#include <QHideEvent>
#include <QEvent>
#include <QFont>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "core/Windows.h"
#include "screens/Dialogs.h"
#include "screens/Grid_table_view.h"
#include "screens/String_grid_view.h"
#include "platform/Main_loop.h"

namespace {
QString Q(const std::string& s) { return QString::fromStdString(s); }

const char* Screen_classes[] = {"TForm16_juhtimine", "TForm3_IEC_objects", "TForm4_downdevice_state",
                                "TForm8_upper_channels", "TForm1", "TForm7_object_config",
                                "TForm9_reset_controller", "TForm5_ralvo_objects", "TForm6_ralvo_events",
                                "TNum_Brd_Form", "TRestart_Warning_Form", "TForm10_about",
                                "TKV8_form"};
// The tools' windows: the KV8 tool's spreadsheet progress window and protocol
// help window, the RTU module and the converter configuration windows.
const char* Tool_screen_classes[] = {"TExcelDKV8", "TProtHelp", "TForm15_ralvo_config_old",
                                     "TForm17_IEC_converter_config"};

// Room in a window's title bar for its whole title and a window manager's
// icon and buttons.
constexpr int Title_bar_buttons_px = 130;
int Title_width(const QWidget& w, const QString& title) {
  QFont f = w.font();
  f.setBold(true);
  return QFontMetrics(f).horizontalAdvance(title) + Title_bar_buttons_px;
}

// What a window manager adds around a window: a title bar and thin borders.
// The window itself gets the screen's available area less those.
constexpr int Frame_title_px = 30;
constexpr int Frame_border_px = 4;
QSize Frame_extra(const QWidget* w) {
  QSize extra(2 * Frame_border_px, Frame_title_px + Frame_border_px);
  // Once shown, the frame the platform really draws, when it is larger.
  if (w && w->isVisible()) extra = extra.expandedTo(w->frameGeometry().size() - w->size());
  return extra;
}
QRect Screen_area(const QWidget* w) {
  const QScreen* screen = w && w->screen() ? w->screen() : QApplication::primaryScreen();
  return screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
}
// The main window stands at the screen's top left and its own controls
// stay free: its menu bar and its buttons ("Heli maha!" silences the alarm).
// Without a window manager a window over them has no title bar to be moved
// or closed by, and they are out of reach until it goes. The other windows
// lie below the lowest of them, as the main window really shows them (with
// a window manager's title bar above it, at least as tall as the one the
// windows' own room is kept for, or without). A main window the operator
// moved down the screen holds nothing.
constexpr int Main_menus_reach_px = 120;
int Main_controls_bottom(const QWidget* w) {
  const QRect area = Screen_area(w);
  int bottom = area.top();
  for (QWidget* t : QApplication::topLevelWidgets()) {
    auto* main = qobject_cast<QMainWindow*>(t);
    const QWidget* bar = main && main->isVisible() && !main->isMinimized() ? main->menuWidget() : nullptr;
    if (!bar || !bar->isVisible()) continue;
    const int top = main->frameGeometry().top();
    const int title = std::max(main->mapToGlobal(QPoint(0, 0)).y() - top, Frame_title_px);
    auto bottom_of = [&](const QWidget* c) { return top + title + c->mapTo(main, QPoint(0, c->height())).y(); };
    int below = bottom_of(bar);
    if (below > area.top() + Main_menus_reach_px) continue;
    for (const QPushButton* b : main->findChildren<QPushButton*>())
      if (b->isVisible() && b->window() == main) below = std::max(below, bottom_of(b));
    bottom = std::max(bottom, below);
  }
  return bottom;
}
// The room for a window below the main window's controls.
QRect Window_area(const QWidget* w) {
  QRect area = Screen_area(w);
  area.setTop(std::min(Main_controls_bottom(w), area.bottom()));
  return area;
}
QSize Window_room(const QWidget* w) { return Window_area(w).size() - Frame_extra(w); }

// The windows' views while they exist (one set in a program).
Screen_views* live_views = nullptr;

// The keyboard goes back to `back` (when it is gone or hidden: to the main
// window) from a window or box that is about to close and has it. It moves
// before the closing one is hidden: without a window manager the X server
// gives the keyboard to no window when the window that has it goes, and a
// request to move it after that carries a time older than the server's own
// change and is ignored, so keyboard-only work would stop there.
void Give_keyboard_back(QWidget* closing, QWidget* back) {
  if (!closing->isActiveWindow()) return;
  if (!back || back == closing || !back->isVisible()) {
    back = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
      if (w != closing && w->inherits("QMainWindow") && w->isVisible()) back = w;
  }
  if (!back) return;
  back->raise();
  back->activateWindow();
}

// A dialog of the program's that gives the keyboard back to the window it
// was asked over as it closes.
template <class Dialog>
class Returning : public Dialog {
 public:
  using Dialog::Dialog;
  void setVisible(bool visible) override {
    if (!visible && this->isVisible()) Give_keyboard_back(this, back_ ? back_.data() : this->parentWidget());
    Dialog::setVisible(visible);
  }
  // The window the keyboard was in when it opened.
  QPointer<QWidget> back_ = QApplication::activeWindow();
};

// The window a question is asked over: the window that opened to ask it
// (the event viewer asks for its file as it opens), shown first so that its
// question lies over it; else the active one.
QWidget* Asking_window() {
  if (live_views)
    if (QWidget* opened = live_views->Show_opened()) return opened;
  return QApplication::activeWindow();
}

// A message box is titled by the window it speaks for; the main window's
// title when none of the program's windows is active.
QString Box_title(const QWidget* parent) {
  if (parent && !parent->windowTitle().isEmpty()) return parent->windowTitle();
  for (const QWidget* w : QApplication::topLevelWidgets())
    if (w->inherits("QMainWindow") && !w->windowTitle().isEmpty()) return w->windowTitle();
  return QApplication::applicationDisplayName();
}

// A dialog over the window that asks, within the room below the main
// window's menus: Qt centres it over its parent and, over the main window
// at the screen's top, pushes it up over the menus.
void Place_dialog(QWidget& d, const QWidget* over) {
  d.resize(d.sizeHint().expandedTo(d.minimumSizeHint()).boundedTo(Window_room(&d)));
  const QRect area = Window_area(&d);
  const QSize framed = d.size() + Frame_extra(&d);
  const QPoint centre = over && over->isVisible() ? over->frameGeometry().center() : area.center();
  const int x = std::clamp(centre.x() - framed.width() / 2, area.left(),
                           std::max(area.left(), area.right() + 1 - framed.width()));
  const int y = std::clamp(centre.y() - framed.height() / 2, area.top(),
                           std::max(area.top(), area.bottom() + 1 - framed.height()));
  d.move(x, y);
}

// A box is as wide as its text by itself; its title bar then cuts the
// window's title it carries. A row of no height as wide as the title keeps
// the box wide enough for it.
void Widen_for_title(QMessageBox& box) {
  auto* grid = qobject_cast<QGridLayout*>(box.layout());
  if (!grid) return;
  const QMargins m = grid->contentsMargins();
  const int room = Title_width(box, box.windowTitle()) - m.left() - m.right();
  grid->addItem(new QSpacerItem(room, 0, QSizePolicy::Minimum, QSizePolicy::Fixed), grid->rowCount(), 0, 1,
                std::max(grid->columnCount(), 1));
}

// Shown once the event at hand is done: a refusal comes while a cell's editor
// commits, and a modal box at that moment would take the editor's focus and
// make it commit again. The window is the one active when it was told.
void Show_later(QMessageBox::Icon icon, const std::string& text) {
  const QString t = Q(text);
  QPointer<QWidget> parent = QApplication::activeWindow();
  const QString title = Box_title(parent);
  QTimer::singleShot(0, [t, parent, title, icon] {
    Returning<QMessageBox> box(icon, title, t, QMessageBox::Ok, parent);
    Widen_for_title(box);
    box.exec();
  });
}

// The dialogs of the windows as the platform's own.
class Qt_dialogs : public Dialog_service {
 public:
  std::optional<std::string> Save_file_name(const File_question& q) override { return Ask(q, true); }
  std::optional<std::string> Open_file_name(const File_question& q) override { return Ask(q, false); }
  bool Confirm(const std::string& text) override {
    QWidget* parent = Asking_window();
    Returning<QMessageBox> box(QMessageBox::Question, Box_title(parent), Q(text), QMessageBox::Yes | QMessageBox::No,
                               parent);
    Widen_for_title(box);
    return box.exec() == QMessageBox::Yes;
  }
  void Message(const std::string& text) override { Show_later(QMessageBox::Warning, text); }
  void Inform(const std::string& text) override { Show_later(QMessageBox::Information, text); }
  std::optional<size_t> Pick(const std::string& title, const std::vector<std::string>& items, size_t current,
                             const std::string& note) override {
    QStringList list;
    for (const std::string& i : items) list << Q(i);
    Returning<QInputDialog> d(Asking_window());
    d.setWindowTitle(Q(title));
    d.setLabelText(note.empty() ? Q(title) : Q(title) + "\n" + Q(note));
    d.setComboBoxItems(list);
    d.setComboBoxEditable(false);
    if (current < items.size()) d.setTextValue(list[static_cast<int>(current)]);
    // The title bar shows the whole title beside the window manager's buttons:
    // the list, which sets the dialog's width, is as wide.
    d.setStyleSheet(QStringLiteral("QComboBox { min-width: %1px; }").arg(Title_width(d, Q(title)) - 40));
    if (d.exec() != QDialog::Accepted) return std::nullopt;
    const auto at = list.indexOf(d.textValue());
    if (at < 0) return std::nullopt;
    return static_cast<size_t>(at);
  }

 private:
  static std::optional<std::string> Ask(const File_question& q, bool save) {
    // "Description|pattern" as Qt's "Description (pattern)"; a pattern that
    // is its own description once.
    QString filter = Q(q.filter);
    const auto bar = filter.indexOf('|');
    if (bar >= 0)
      filter = filter.left(bar) == filter.mid(bar + 1) ? filter.mid(bar + 1)
                                                       : filter.left(bar) + " (" + filter.mid(bar + 1) + ")";
    Returning<QFileDialog> d(Asking_window(), QString(), Q(q.folder), filter);
    d.setAcceptMode(save ? QFileDialog::AcceptSave : QFileDialog::AcceptOpen);
    d.setFileMode(save ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    d.setDefaultSuffix(Q(q.default_extension));
    if (!q.file_name.empty()) d.selectFile(Q(q.file_name));
    if (save && !q.ask_overwrite) d.setOption(QFileDialog::DontConfirmOverwrite);
    Place_dialog(d, d.parentWidget());
    if (d.exec() != QDialog::Accepted || d.selectedFiles().isEmpty()) return std::nullopt;
    return d.selectedFiles().front().toStdString();
  }
};
Qt_dialogs qt_dialogs;

// The property of a label whose words flow onto more lines.
constexpr const char* Flowing = "pxr_flowing";

// A wrapped label's run of blanks was its line break: the text was padded to
// the label's width. The words after it start the next line.
QString Wrapped_text(const std::string& text) {
  static const QRegularExpression blanks(QStringLiteral(" {2,}"));
  return Q(text).replace(blanks, QStringLiteral("\n"));
}

// A wrapped label is never shorter than its lines at its narrowest: a window
// laid out before the text wrapped would cut it or lay the next row over it.
// Measured whenever the text changes.
void Hold_wrapped_height(QLabel* l) {
  l->setMinimumHeight(l->text().isEmpty() ? 0 : l->heightForWidth(std::max(l->minimumWidth(), 1)));
}

// The corners of the windows open besides one, and what of them a place
// for it would take: the start of a title bar (where a window manager puts
// the title and the menu to close it by), or a window's own place (within
// half a cascade step of its corner).
struct Open_windows {
  static constexpr int step_x = 48;
  static constexpr int step_y = 60;
  std::vector<QPoint> held;
  explicit Open_windows(const QWidget& w) {
    for (QWidget* t : QApplication::topLevelWidgets())
      if (t != &w && t->isVisible()) held.push_back(t->frameGeometry().topLeft());
  }
  bool Hides_a_title(const QRect& framed) const {
    return std::any_of(held.begin(), held.end(),
                       [&](QPoint h) { return framed.intersects(QRect(h, QSize(step_x, Frame_title_px))); });
  }
  bool On_a_place(QPoint p) const {
    return std::any_of(held.begin(), held.end(), [&](QPoint h) {
      return std::abs(p.x() - h.x()) < step_x / 2 && std::abs(p.y() - h.y()) < step_y / 2;
    });
  }
};

// A combo box that tells when its list closes up, chosen or not.
class Drop_list : public QComboBox {
 public:
  using QComboBox::QComboBox;
  std::function<void()> closed;
  void hidePopup() override {
    QComboBox::hidePopup();
    if (closed) closed();
  }
};
}  // namespace

Screen_view::Screen_view(Screen_model& model, QWidget* parent) : QWidget(parent), model_(model) {
  setObjectName(Q(model.Class_name()));
  const Screen_layout& l = model.Layout();
  if (l.stays_on_top) setWindowFlags(windowFlags() | Qt::WindowStaysOnTopHint);
  auto* layout = new QVBoxLayout(this);
  Build(l, this, layout);
  // Panels lie over everything else, where the model places them.
  for (const Screen_panel& p : l.panels) {
    auto* frame = new QFrame(this);
    frame->setObjectName(Q(p.name));
    frame->setFrameShape(p.bare ? QFrame::NoFrame : QFrame::Box);
    frame->setAutoFillBackground(!p.bare);
    if (!p.colour.empty()) {
      QPalette pal = frame->palette();
      pal.setColor(QPalette::Window, QColor(Q(p.colour)));
      frame->setPalette(pal);
    }
    auto* rows = new QVBoxLayout(frame);
    const int margin = p.bare ? 0 : 6;
    rows->setContentsMargins(margin, margin, margin, margin);
    Build(p.content, frame, rows);
    frame->hide();
    panels_.push_back({frame, p.name});
  }
  for (const Screen_shortcut& s : l.shortcuts) {
    auto* a = new QAction(this);
    a->setObjectName(Q(s.handler));
    a->setShortcut(QKeySequence(Q(s.key)));
    a->setShortcutContext(Qt::WindowShortcut);
    const std::string handler = s.handler;
    connect(a, &QAction::triggered, this, [this, handler] { Run(handler); });
    addAction(a);
    if (!s.popup.empty()) {
      a->setText(Q(s.popup));
      for (Grid_table_view* tv : table_grids_) tv->View()->addAction(a);
      for (auto& [t, g] : grids_) {
        t->setContextMenuPolicy(Qt::ActionsContextMenu);
        t->addAction(a);
      }
    }
  }
  // Closed from the keyboard as a dialog is (Escape), and with the keys a
  // window manager closes a window by: without one there is no title bar
  // and no close button. A cell's editor takes its Escape first; a row
  // being edited or inserted is given back by Escape, as a data grid's
  // Escape gives it back, and the next one closes the window (closing
  // would post the row: Escape never keeps what was not asked to be kept).
  auto* escape = new QAction(this);
  escape->setObjectName("pxr_escape");
  escape->setShortcut(QKeySequence(Qt::Key_Escape));
  escape->setShortcutContext(Qt::WindowShortcut);
  connect(escape, &QAction::triggered, this, [this] {
    if (!isWindow()) return;
    bool gave_back = false;
    for (Grid_table_view* tv : table_grids_) {
      Grid_table& t = tv->Model()->Table();
      const std::string mark = t.Row_count() > 0 ? t.Row_mark(t.Current_row()) : "";
      if (mark != "I" && mark != "*") continue;
      t.Navigate("cancel");
      tv->Sync();
      gave_back = true;
    }
    if (!gave_back) close();
  });
  addAction(escape);
  auto* close_keys = new QAction(this);
  close_keys->setObjectName("pxr_close_keys");
  close_keys->setShortcuts({QKeySequence(Qt::CTRL | Qt::Key_W), QKeySequence(Qt::ALT | Qt::Key_F4)});
  close_keys->setShortcutContext(Qt::WindowShortcut);
  connect(close_keys, &QAction::triggered, this, [this] {
    if (isWindow()) close();
  });
  addAction(close_keys);
  // Runs only while the window is shown: a hidden window costs nothing and
  // is drawn as it is now when it is shown again.
  timer_ = new QTimer(this);
  connect(timer_, &QTimer::timeout, this, [this] {
    if (++ticks_ >= 4 || model_.Revision() != drawn_revision_) Refresh();
  });
  // Sized for what it shows: its texts are in once it was drawn.
  Refresh();
  Fit_to_grids();
  if (l.centred) Centre();
}

void Screen_view::Centre() {
  const QRect area = Window_area(this);
  const QSize framed = size() + Frame_extra(this);
  move(area.x() + std::max(0, (area.width() - framed.width()) / 2),
       area.y() + std::max(0, (area.height() - framed.height()) / 2));
}

void Screen_view::Size_to_content() {
  // As wide as the grids' columns up to the screen, as tall as the window needs.
  const QSize room = Window_room(this);
  int width = 0;
  for (auto& [t, g] : grids_) width += t->Content_width();
  if (!pages_.empty()) {
    // Pages: as wide as the widest grid on any of them, a screenful high.
    int widest = 0;
    for (auto& [t, g] : grids_) widest = std::max(widest, t->Content_width());
    adjustSize();
    resize(std::min(std::max({this->width(), widest + 60, 640}), room.width()), std::min(std::max(height(), 720), room.height()));
  } else if (grids_.empty()) {
    adjustSize();
  } else {
    // Room for the grids' rows (as many as they hint) under the fields.
    if (QLayout* l = layout()) l->activate();
    const int tall = layout() ? layout()->sizeHint().height() : 420;
    resize(std::min(std::max(width + 40, 320), room.width()), std::min(std::max(420, tall), room.height()));
  }
  // Never beyond the screen; and wide enough that the title bar shows the
  // whole caption.
  const int titled = Title_width(*this, windowTitle());
  resize(std::min(std::max(this->width(), titled), room.width()), std::min(height(), room.height()));
}

void Screen_view::showEvent(QShowEvent* e) {
  // A centred window is centred at the size it opens with.
  if (model_.Layout().centred) {
    // At the size its laid-out texts and bar give it, which it takes now.
    if (QLayout* l = layout()) l->activate();
    resize(size().expandedTo(minimumSizeHint()).boundedTo(Window_room(this)));
    Centre();
  }
  QWidget::showEvent(e);
  shown_once_ = true;
  // Drawn at its making (and by whoever showed it) already: drawn again only
  // when the model moved since, or when it comes back from being hidden.
  if (hidden_ || model_.Revision() != drawn_revision_) Refresh();
  hidden_ = false;
  timer_->start(250);
}

void Screen_view::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  // A window that grew with what it shows stays on the screen, frame and all.
  if (!isWindow() || !isVisible()) return;
  const QRect area = Window_area(this);
  const QSize framed = size() + Frame_extra(this);
  const QPoint at = frameGeometry().topLeft();
  const int x = std::max(area.left(), std::min(at.x(), area.left() + area.width() - framed.width()));
  const int y = std::max(area.top(), std::min(at.y(), area.top() + area.height() - framed.height()));
  if (QPoint(x, y) != at) move(x, y);
}

void Screen_view::setVisible(bool visible) {
  if (!visible && isVisible()) Give_keyboard_back(this, opener_);
  QWidget::setVisible(visible);
}

void Screen_view::hideEvent(QHideEvent* e) {
  QWidget::hideEvent(e);
  hidden_ = true;
  // A minimised window (a hide of the window system's) keeps its timer.
  if (!e->spontaneous()) timer_->stop();
}

void Screen_view::Run(const std::string& handler) {
  model_.Handle(handler);
  Refresh();
}

void Screen_view::Build(const Screen_layout& l, QWidget* host, QBoxLayout* layout) {
  auto make_label = [&](const std::string& name) {
    auto* label = new QLabel(host);
    label->setObjectName(Q(name));
    if (std::find(l.wrapped_labels.begin(), l.wrapped_labels.end(), name) != l.wrapped_labels.end()) {
      label->setWordWrap(true);
      label->setMinimumWidth(360);
    }
    if (std::find(l.flowing_labels.begin(), l.flowing_labels.end(), name) != l.flowing_labels.end()) {
      label->setWordWrap(true);
      label->setMinimumWidth(360);
      label->setProperty(Flowing, true);
    }
    labels_.push_back(label);
    label_colours_.emplace_back();
    label_texts_.emplace_back();
    return label;
  };
  auto hint = [&](QWidget* w, const std::string& name) {
    const auto it = l.hints.find(name);
    if (it != l.hints.end()) w->setToolTip(Q(it->second));
  };
  for (const std::string& name : l.labels) layout->addWidget(make_label(name));
  // The fields laid out in columns, captions and fields aligned; made where
  // the first of them comes.
  QGridLayout* columns = nullptr;
  // A field's row: its caption (nullptr for none) and the rest, left to right.
  auto put_field = [&](const std::string& key, QWidget* caption, QHBoxLayout* rest) {
    for (size_t c = 0; c < l.field_columns.size(); ++c) {
      const std::vector<std::string>& names = l.field_columns[c];
      const auto at = std::find(names.begin(), names.end(), key);
      if (at == names.end()) continue;
      if (!columns) {
        columns = new QGridLayout();
        columns->setHorizontalSpacing(8);
        layout->addLayout(columns);
      }
      const int r = static_cast<int>(at - names.begin());
      const int column = 2 * static_cast<int>(c);
      if (caption) columns->addWidget(caption, r, column);
      columns->addLayout(rest, r, column + 1);
      return;
    }
    if (caption) rest->insertWidget(0, caption);
    layout->addLayout(rest);
  };
  for (const auto& names : l.label_rows) {
    auto* row = new QHBoxLayout();
    QLabel* caption = names.empty() ? nullptr : make_label(names.front());
    for (size_t i = 1; i < names.size(); ++i) row->addWidget(make_label(names[i]));
    row->addStretch();
    put_field(names.empty() ? "" : names.front(), caption, row);
  }
  for (const Screen_edit& e : l.edits) {
    auto* row = new QHBoxLayout();
    QLabel* caption = e.label.empty() ? nullptr : make_label(e.label);
    auto* edit = new QLineEdit(host);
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
      if (!on_change.empty()) Run(on_change);
    });
    if (!e.on_exit.empty()) {
      // Leaving the field, however the focus goes.
      exit_handlers_[edit] = e.on_exit;
      edit->installEventFilter(this);
    }
    hint(edit, e.name);
    edits_.push_back(edit);
    row->addWidget(edit, e.max_length > 0 ? 0 : 1);
    if (!e.label_after.empty()) row->addWidget(make_label(e.label_after));
    if (e.max_length > 0) row->addStretch();
    put_field(e.name, caption, row);
  }
  if (!l.check_boxes.empty()) {
    auto* row = new QHBoxLayout();
    for (const std::string& name : l.check_boxes) {
      auto* b = new QCheckBox(host);
      b->setObjectName(Q(name));
      connect(b, &QCheckBox::clicked, this, [this, name] { Run(name); });
      hint(b, name);
      check_boxes_.push_back(b);
      row->addWidget(b);
    }
    row->addStretch();
    layout->addLayout(row);
  }
  // A row of push buttons, clicked by name; toggles stay down as the model says.
  auto button_row = [&](const std::vector<std::string>& names, bool toggles, std::vector<QPushButton*>& into) {
    if (names.empty()) return;
    auto* row = new QHBoxLayout();
    if (toggles) row->setSpacing(2);
    // A row of push buttons wider than the screen goes on in a second row.
    const int room = Window_room(nullptr).width() - 40;
    int used = 0;
    for (const std::string& name : names) {
      if (!toggles) {
        QPushButton measure;
        measure.setText(Q(model_.Comp(name).text));
        const int w = measure.sizeHint().width() + 8;
        if (used > 0 && used + w > room) {
          row->addStretch();
          layout->addLayout(row);
          row = new QHBoxLayout();
          used = 0;
        }
        used += w;
      }
      auto* b = new QPushButton(host);
      b->setObjectName(Q(name));
      if (toggles) {
        b->setCheckable(true);
        // A button as wide as its caption: a row of twenty fits the window.
        b->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
      }
      connect(b, &QPushButton::clicked, this, [this, name] { Run(name); });
      hint(b, name);
      into.push_back(b);
      row->addWidget(b);
    }
    row->addStretch();
    layout->addLayout(row);
  };
  button_row(l.toggle_buttons, true, toggles_);
  for (const std::string& name : l.progress_bars) {
    auto* bar = new QProgressBar(host);
    bar->setObjectName(Q(name));
    bar->setRange(0, 100);
    bars_.push_back(bar);
    layout->addWidget(bar);
  }
  for (const Screen_list& sl : l.lists) {
    // A list over a cell belongs to the window, so that it can lie over any grid.
    auto* box = new Drop_list(sl.over_cell ? this : host);
    box->setObjectName(Q(sl.name));
    box->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    const std::string name = sl.name;
    const std::string handler = sl.on_change;
    // The close-up: after the choice (if any) was made, whatever closed it.
    box->closed = [this, box, name, handler] {
      QTimer::singleShot(0, this, [this, box, name, handler] {
        Screen_model::List_state& st = model_.List(name);
        if (!st.dropped) return;
        st.dropped = false;
        st.index = box->currentIndex();
        model_.Changed_something();
        if (!handler.empty()) model_.Handle(handler);
        Refresh();
      });
    };
    if (!sl.over_cell) {
      connect(box, &QComboBox::activated, this, [this, name, handler](int index) {
        model_.List(name).index = index;
        model_.Changed_something();
        if (!handler.empty()) Run(handler);
      });
      auto* row = new QHBoxLayout();
      QLabel* caption = sl.label.empty() ? nullptr : make_label(sl.label);
      row->addWidget(box);
      if (!sl.label_after.empty()) row->addWidget(make_label(sl.label_after));
      row->addStretch();
      put_field(sl.name, caption, row);
    } else {
      box->hide();
    }
    hint(box, sl.name);
    lists_.push_back({box, sl, 0});
  }
  if (!l.grids.empty()) {
    QBoxLayout* row = l.stack_grids ? static_cast<QBoxLayout*>(new QVBoxLayout()) : new QHBoxLayout();
    const size_t first_grid = grids_.size();
    for (const Screen_grid_layout& g : l.grids) {
      if (g.table) {
        auto* tv = new Grid_table_view(model_, g, host);
        table_grids_.push_back(tv);
        row->addWidget(tv, 1);
        continue;
      }
      if (!g.label.empty()) {
        auto* label = new QLabel(host);
        label->setObjectName(Q(g.label));
        labels_.push_back(label);
        label_colours_.emplace_back();
        label_texts_.emplace_back();
        row->addWidget(label);
      }
      auto* t = new String_grid_view(model_, g, host);
      t->after_event = [this] { QTimer::singleShot(0, this, [this] { Refresh(); }); };
      const std::string name = g.name;
      connect(t->selectionModel(), &QItemSelectionModel::currentChanged, this,
              [this, t, name](const QModelIndex& now, const QModelIndex&) {
                if (!filling_ && !t->Grid_model()->Filling() && now.isValid())
                  model_.Cell_selected(name, static_cast<size_t>(now.row()) + 1);
              });
      grids_.push_back({t, g});
      // As tall as its rows where the screen has room; scrolled inside the
      // window where it has not, so that the buttons under it stay on screen.
      if (g.all_rows) t->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
      row->addWidget(t, g.all_rows ? 0 : static_cast<int>(g.column_widths.size()));
    }
    // Grids that scroll together.
    for (size_t i = first_grid; i < grids_.size(); ++i) {
      auto& [t, g] = grids_[i];
      if (g.scrolls_with.empty()) continue;
      for (auto& [other, og] : grids_)
        if (og.name == g.scrolls_with)
          connect(t->verticalScrollBar(), &QScrollBar::valueChanged, other->verticalScrollBar(),
                  &QScrollBar::setValue);
    }
    layout->addLayout(row, 1);
  }
  button_row(l.buttons, false, buttons_);
  QHBoxLayout* notes_row = l.notes_in_row && !l.notes.empty() ? new QHBoxLayout() : nullptr;
  if (notes_row) layout->addLayout(notes_row);
  for (const std::string& name : l.notes) {
    QLabel* label = make_label(name);
    QFont f = label->font();
    f.setBold(true);
    label->setFont(f);
    if (notes_row) notes_row->addWidget(label, 1);
    else layout->addWidget(label);
  }
  for (const std::string& name : l.memos) {
    auto* memo = new QPlainTextEdit(host);
    memo->setObjectName(Q(name));
    memo->setReadOnly(true);
    memo->setLineWrapMode(QPlainTextEdit::NoWrap);
    // Room for every line of the text as it is at the start.
    const QStringList lines = Q(model_.Comp(name).text).split('\n');
    int widest = 0;
    for (const QString& line : lines) widest = std::max(widest, memo->fontMetrics().horizontalAdvance(line));
    memo->setMinimumSize(std::min(widest + 40, 1200),
                         std::min(static_cast<int>(lines.size()) * memo->fontMetrics().lineSpacing() + 24, 700));
    memos_.push_back(memo);
    layout->addWidget(memo, 1);
  }
  if (!l.pages.empty()) {
    auto* tabs = new QTabWidget(host);
    for (const Screen_page& p : l.pages) {
      auto* page = new QWidget(tabs);
      page->setObjectName(Q(p.name));
      auto* rows = new QVBoxLayout(page);
      Build(p.content, page, rows);
      // A page without a grid keeps its rows at the top.
      if (p.content.grids.empty()) rows->addStretch();
      tabs->addTab(page, QString());
    }
    const size_t at = pages_.size();
    pages_.push_back({tabs, l.pages});
    connect(tabs, &QTabWidget::currentChanged, this, [this, at](int index) {
      if (filling_ || index < 0) return;
      const Screen_page& p = pages_[at].pages[static_cast<size_t>(index)];
      if (model_.Page() == p.name) return;
      model_.Set_page(p.name);
      if (!p.on_show.empty()) model_.Handle(p.on_show);
      Refresh();
    });
    layout->addWidget(tabs, 1);
  }
}

void Screen_view::Fit_to_grids() {
  // A window of fields and texts is sized before it is first shown; after
  // that its size is the operator's.
  if (table_grids_.empty()) {
    if (!shown_once_) Size_to_content();
    return;
  }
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
  const QSize room = Window_room(this);
  QSize fit(std::min(std::max(width, 320), room.width()), std::min(height, room.height()));
  // Once shown, the size is the operator's: it only grows for wider columns.
  if (shown_once_) fit = fit.expandedTo(size()).boundedTo(size().expandedTo(room));
  resize(fit);
}

void Screen_view::Refresh() {
  ticks_ = 0;
  drawn_revision_ = model_.Revision();
  filling_ = true;
  setWindowTitle(Q(model_.caption));
  for (size_t i = 0; i < labels_.size(); ++i) {
    QLabel* l = labels_[i];
    const std::string name = l->objectName().toStdString();
    const Ui_component& c = model_.Comp(name);
    // Labels are made without their text, so the first refresh sets it; a
    // text as last set is not made again (a wrapped one costs a replace).
    if (label_texts_[i] != c.text) {
      l->setText(l->wordWrap() && !l->property(Flowing).toBool() ? Wrapped_text(c.text) : Q(c.text));
      if (l->wordWrap()) Hold_wrapped_height(l);
      label_texts_[i] = c.text;
    }
    l->setVisible(c.visible);
    // A style sheet set again polishes the label again, even when it is the
    // same: set only when the colour changes.
    std::string colour = model_.Colour(name);
    if (label_colours_[i] != colour) {
      l->setStyleSheet(Q("color: " + colour));
      label_colours_[i] = std::move(colour);
    }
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
  if (!grids_.empty() && table_grids_.empty() && pages_.empty() && grids_width + 40 > width()) {
    const int room = Window_room(this).width();
    if (width() < room) resize(std::min(grids_width + 40, room), height());
  }
  for (Grid_table_view* tv : table_grids_) tv->Sync();
  auto draw_checkable = [this](QAbstractButton* b) {
    const std::string name = b->objectName().toStdString();
    const Ui_component& c = model_.Comp(name);
    b->setText(Q(c.text));
    b->setVisible(c.visible);
    b->setEnabled(c.enabled);
    b->setChecked(model_.Checked(name));
  };
  for (QCheckBox* b : check_boxes_) draw_checkable(b);
  for (QPushButton* b : toggles_) {
    draw_checkable(b);
    // As wide as the caption: a row of many stays within the window.
    b->setMaximumWidth(std::max(b->fontMetrics().horizontalAdvance(b->text()) + 18, 28));
  }
  for (QProgressBar* bar : bars_) {
    const std::string name = bar->objectName().toStdString();
    bar->setVisible(model_.Comp(name).visible);
    bar->setValue(std::clamp(model_.Progress(name), 0, 100));
  }
  for (Drawn_pages& p : pages_) {
    for (size_t i = 0; i < p.pages.size(); ++i) {
      const Ui_component& c = model_.Comp(p.pages[i].name);
      p.tabs->setTabText(static_cast<int>(i), Q(c.text));
      p.tabs->setTabVisible(static_cast<int>(i), c.visible);
      if (p.pages[i].name == model_.Page() && p.tabs->currentIndex() != static_cast<int>(i))
        p.tabs->setCurrentIndex(static_cast<int>(i));
    }
  }
  for (QPlainTextEdit* memo : memos_) {
    const Ui_component& c = model_.Comp(memo->objectName().toStdString());
    if (memo->toPlainText() != Q(c.text)) memo->setPlainText(Q(c.text));
    memo->setVisible(c.visible);
  }
  for (Drawn_list& l : lists_) Sync_list(l);
  for (QPushButton* b : buttons_) {
    const Ui_component& c = model_.Comp(b->objectName().toStdString());
    b->setText(Q(c.text));
    b->setVisible(c.visible);
    b->setEnabled(c.enabled);
  }
  // Sized by what their buttons say now.
  for (const Drawn_panel& p : panels_) Place_panel(p);
  filling_ = false;
}

void Screen_view::Sync_list(Drawn_list& l) {
  Screen_model::List_state& st = model_.List(l.layout.name);
  const Ui_component& c = model_.Comp(l.layout.name);
  QStringList items;
  for (const std::string& i : st.items) items << Q(i);
  bool same = l.box->count() == items.size();
  for (int i = 0; same && i < items.size(); ++i) same = l.box->itemText(i) == items[i];
  if (!same) {
    l.box->clear();
    l.box->addItems(items);
  }
  if (l.box->currentIndex() != st.index && !l.box->view()->isVisible()) l.box->setCurrentIndex(st.index);
  l.box->setEnabled(c.enabled);
  if (!l.layout.over_cell) {
    l.box->setVisible(c.visible);
    return;
  }
  if (!c.visible) {
    if (l.box->isVisible()) l.box->hide();
    return;
  }
  // Over its cell, as wide as the cell and the model's extra.
  String_grid_view* grid = Grid_view(st.grid);
  if (!grid || !grid->isVisible()) {
    l.box->hide();
    return;
  }
  const QRect cell = grid->Cell_rect(st.column, st.row, this);
  l.box->setGeometry(cell.x(), cell.y(), cell.width() + st.extra_width, std::max(cell.height(), l.box->sizeHint().height()));
  l.box->show();
  l.box->raise();
  if (st.dropped && st.drops != l.drops) {
    l.drops = st.drops;
    l.box->setFocus();
    l.box->showPopup();
  }
}

void Screen_view::Place_panel(const Drawn_panel& p) {
  const Ui_component& c = model_.Comp(p.name);
  if (!c.visible) {
    if (p.frame->isVisible()) p.frame->hide();
    return;
  }
  const Screen_place& at = model_.Place(p.name);
  // Measured afresh: while the panel is hidden its rows keep the measure of
  // the buttons as they were when it was last shown, not as they are now.
  if (QLayout* rows = p.frame->layout()) {
    rows->invalidate();
    rows->activate();
  }
  QSize size = p.frame->sizeHint();
  QPoint corner(at.left, at.top);
  QRect anchor;
  QRect holder;  // the page or panel the anchor lies on
  int row_end = -1;  // the right edge of the buttons in the anchor's row
  if (!at.anchor.empty()) {
    if (at.cell) {
      String_grid_view* grid = Grid_view(at.anchor);
      // A panel over a grid goes with it when its page is left.
      if (!grid || !grid->isVisible()) {
        p.frame->hide();
        return;
      }
      {
        anchor = grid->Cell_rect(at.column, at.row, this);
        if (at.square) {
          size = QSize(anchor.height(), anchor.height());
          p.frame->setGeometry(QRect(QPoint(anchor.right() + 1 - size.width(), anchor.top()), size));
          // Only while the whole cell is in the grid's view.
          const QRect in_grid(grid->viewport()->mapFrom(this, anchor.topLeft()), anchor.size());
          const bool inside = at.row == 0 ? in_grid.left() >= 0 && in_grid.right() < grid->viewport()->width()
                                          : grid->viewport()->rect().contains(in_grid);
          p.frame->setVisible(inside);
          p.frame->raise();
          return;
        }
        if (at.span_columns > 0) {
          const QRect last = grid->Cell_rect(at.column + at.span_columns - 1, at.row, this);
          size = QSize(last.right() - anchor.left() + 1, anchor.height());
        }
      }
    } else if (auto* w = findChild<QWidget*>(Q(at.anchor))) {
      anchor = QRect(w->mapTo(this, QPoint(0, 0)), w->size());
      row_end = Row_end(w);
      if (QWidget* p = w->parentWidget(); p && p != this) holder = QRect(p->mapTo(this, QPoint(0, 0)), p->size());
      // Under a button: under the rows of buttons that go on below its row,
      // so that none of them is hidden.
      if (qobject_cast<QPushButton*>(w) && !at.beside && !at.over && !at.above) {
        int bottom = anchor.bottom();
        for (bool grew = true; grew;) {
          grew = false;
          for (QPushButton* b : buttons_) {
            if (!b->isVisible() || b->parentWidget() != w->parentWidget()) continue;
            const QRect r(b->mapTo(this, QPoint(0, 0)), b->size());
            if (r.top() > bottom && r.top() <= bottom + 12 && r.bottom() > bottom) {
              bottom = r.bottom();
              grew = true;
            }
          }
        }
        anchor.setBottom(bottom);
      }
    }
    if (anchor.isValid()) {
      const int x = at.beside ? anchor.right() + 1 : at.right_aligned ? anchor.right() + 1 - size.width() : anchor.left();
      const int y = at.beside || at.over ? anchor.top() : at.above ? anchor.top() - size.height() : anchor.bottom() + 1;
      corner = QPoint(x + at.left, y + at.top);
    }
  }
  // A panel under a button of the window's head would lie over the page
  // tabs: it goes beside the button's row where there is room, else under
  // the tabs, so that every page stays in reach while it is asked.
  if (row_end >= 0 && !at.beside && !at.over && !at.above) {
    const QRect tabs = Tab_bars_over(QRect(corner, size));
    if (tabs.isValid()) {
      if (row_end + 8 + size.width() <= width() - at.margin) corner = QPoint(row_end + 8, anchor.top());
      else corner.setY(tabs.bottom() + 1);
    }
  }
  // Kept inside the window's right and bottom edges. A panel under its
  // anchor with no room below goes above it, never pushed up over it.
  const int lowest = height() - size.height() - at.margin;
  const bool below = anchor.isValid() && !at.beside && !at.over && !at.above && at.span_columns == 0;
  if (below && corner.y() > lowest && lowest <= anchor.bottom()) corner.setY(anchor.top() - size.height() + at.top);
  corner.setX(std::max(0, std::min(corner.x(), width() - size.width() - at.margin)));
  // And on the page of its anchor, never out over the page's frame.
  if (holder.isValid()) corner.setX(std::max(holder.left(), std::min(corner.x(), holder.right() + 1 - size.width())));
  corner.setY(std::max(0, std::min(corner.y(), lowest)));
  if (at.span_columns > 0) corner = anchor.topLeft() + QPoint(at.left, at.top);
  p.frame->setGeometry(QRect(corner, size));
  if (!p.frame->isVisible()) p.frame->show();
  p.frame->raise();
}

int Screen_view::Row_end(const QWidget* w) const {
  if (!qobject_cast<const QPushButton*>(w)) return -1;
  const QRect row(w->mapTo(this, QPoint(0, 0)), w->size());
  int end = row.right() + 1;
  for (QPushButton* b : buttons_) {
    if (!b->isVisible() || b->parentWidget() != w->parentWidget()) continue;
    const QRect r(b->mapTo(this, QPoint(0, 0)), b->size());
    if (r.top() <= row.bottom() && r.bottom() >= row.top()) end = std::max(end, r.right() + 1);
  }
  return end;
}

QRect Screen_view::Tab_bars_over(const QRect& r) const {
  QRect over;
  for (const QTabBar* bar : findChildren<QTabBar*>()) {
    if (!bar->isVisible()) continue;
    const QRect at(bar->mapTo(this, QPoint(0, 0)), bar->size());
    if (at.intersects(r)) over = over.united(at);
  }
  return over;
}

String_grid_view* Screen_view::Grid_view(const std::string& name) {
  for (auto& [t, g] : grids_)
    if (g.name == name) return t;
  return nullptr;
}

bool Screen_view::eventFilter(QObject* watched, QEvent* e) {
  if (e->type() == QEvent::FocusOut) {
    const auto it = exit_handlers_.find(watched);
    // Before whatever took the focus acts, as a field's exit comes first.
    if (it != exit_handlers_.end()) Run(it->second);
  }
  return QWidget::eventFilter(watched, e);
}

void Screen_view::closeEvent(QCloseEvent* e) {
  // A stop of the program asks nothing: the stop has logged what it drops,
  // and a question nobody answers would hold the program for ever.
  if (Stop_requested()) {
    e->accept();
    return;
  }
  // The window lives until the program ends: closing a top-level widget only
  // hides it. The close is accepted, since the end of the program closes
  // every window and a refused close would keep the program running.
  model_.Closed();
  // A model that stays visible refuses the close (it asks first).
  if (model_.visible) {
    e->ignore();
    Refresh();
    return;
  }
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
  live_views = this;
  if (!Dialogs_installed()) Set_dialogs(&qt_dialogs);
  timer_ = new QTimer(this);
  connect(timer_, &QTimer::timeout, this, [this] { Sync(); });
  timer_->start(200);
  Sync();
}

Screen_views::~Screen_views() {
  if (live_views == this) live_views = nullptr;
  if (&Dialogs() == &qt_dialogs) Set_dialogs(nullptr);
}

void Screen_views::Sync() { Sync(false); }

QWidget* Screen_views::Show_opened() {
  // Asked from within a window's handler: no view is made again or removed.
  if (syncing_) return nullptr;
  return Sync(true);
}

Screen_view* Screen_views::Sync(bool keep_views) {
  syncing_ = true;
  Screen_view* opened = nullptr;
  std::vector<const char*> classes(std::begin(Screen_classes), std::end(Screen_classes));
  classes.insert(classes.end(), std::begin(Tool_screen_classes), std::end(Tool_screen_classes));
  for (const char* name : classes) {
    Screen_model* m = Screen(name);
    auto it = views_.find(name);
    if (!m) {
      if (it != views_.end() && !keep_views) views_.erase(it);
      continue;
    }
    if (it == views_.end() || &it->second->Model() != m) {
      if (it != views_.end() && keep_views) continue;
      it = views_.insert_or_assign(name, std::make_unique<Screen_view>(*m)).first;
      fronted_[name] = 0;
    }
    Screen_view& v = *it->second;
    // A modal dialog stays over the window that asked it, and over every
    // other: a window that opens while it is up opens under it, and one the
    // operator asked for comes to the front once it is answered.
    QWidget* modal = QApplication::activeModalWidget();
    const bool to_front = fronted_[name] != m->Front_requests() && !modal;
    if (m->visible && !v.isVisible()) {
      v.Refresh();
      v.Fit_to_grids();
      Place(v);
      v.Opened_from(QApplication::activeWindow());
      v.show();
      // A window the program opens takes the keyboard (without a window
      // manager nothing else would give it), unless a question is up: that
      // keeps it, and gives it back to where it was asked.
      if (modal) {
        modal->raise();
      } else {
        v.raise();
        Give_keyboard(v);
      }
      opened = &v;
    } else if (!m->visible && v.isVisible()) {
      v.hide();
    }
    if (to_front) {
      fronted_[name] = m->Front_requests();
      if (v.isVisible()) {
        v.raise();
        Give_keyboard(v);
      }
    }
  }
  syncing_ = false;
  return opened;
}

void Screen_views::Give_keyboard(Screen_view& v) {
  if (wanted_ && wanted_ != &v && wanted_->windowHandle()) wanted_->windowHandle()->removeEventFilter(this);
  wanted_ = &v;
  if (QWindow* h = v.windowHandle()) h->installEventFilter(this);
  Give_wanted_keyboard();
}

void Screen_views::Give_wanted_keyboard() {
  if (!wanted_ || !wanted_->isVisible()) return;
  QWindow* h = wanted_->windowHandle();
  if (!h || !h->isExposed()) return;  // once it is: its exposure comes here
  h->removeEventFilter(this);
  Screen_view* v = wanted_;
  wanted_ = nullptr;
  v->activateWindow();
}

bool Screen_views::eventFilter(QObject* watched, QEvent* e) {
  if (e->type() == QEvent::Expose && wanted_ && watched == wanted_->windowHandle())
    QTimer::singleShot(0, this, [this] { Give_wanted_keyboard(); });
  return QObject::eventFilter(watched, e);
}

void Screen_views::Place(QWidget& w) {
  // A window that comes back goes where it was while that place is still
  // free, as the cascade tells a free place; else where the cascade puts
  // it, as at its first opening: never over windows opened since.
  if (!w.testAttribute(Qt::WA_Moved) || !Free_place(w, w.pos())) Cascade(w);
}

void Screen_views::Cascade(QWidget& w) {
  // The main window stands at the top left: the others open down and to the
  // right of it, each a step further, at the first step where the new
  // window hides the start of no open window's title bar. A window that
  // would reach past the screen's edge moves back inside it; one too large
  // to leave every title free at least opens where no other window stands.
  constexpr int step_x = Open_windows::step_x;
  constexpr int step_y = Open_windows::step_y;
  constexpr int steps = 8;
  const QRect screen = Screen_area(&w);
  const QRect area = Window_area(&w);
  const Open_windows windows(w);
  auto framed = [&] { return w.size() + Frame_extra(&w); };
  auto hides_a_title = [&](QPoint p) { return windows.Hides_a_title(QRect(p, framed())); };
  auto on_a_place = [&](QPoint p) { return windows.On_a_place(p); };
  auto inside = [&](int x, int y) {
    const QSize f = framed();
    x = std::min(x, screen.x() + std::max(0, screen.width() - f.width()));
    y = std::min(y, screen.y() + std::max(0, screen.height() - f.height()));
    return QPoint(std::max(screen.x(), x), std::max(area.top(), y));
  };
  auto places = [&] {
    // The steps, the steps half a step further on, then the screen row by
    // row in half steps.
    std::vector<QPoint> at;
    for (const QPoint shift : {QPoint(0, 0), QPoint(step_x / 2, step_y / 2)})
      for (int slot = 1; slot <= steps; ++slot)
        at.push_back(inside(screen.x() + slot * step_x + shift.x(), screen.y() + slot * step_y + shift.y()));
    for (int y = area.top(); y + framed().height() <= screen.bottom() + 1; y += step_y / 2)
      for (int x = screen.x(); x + framed().width() <= screen.right() + 1; x += step_x / 2) at.push_back(QPoint(x, y));
    return at;
  };
  for (const auto& fits : {std::function<bool(QPoint)>([&](QPoint p) { return !hides_a_title(p); }),
                           std::function<bool(QPoint)>([&](QPoint p) { return !on_a_place(p); })})
    for (const QPoint p : places())
      if (fits(p)) {
        w.move(p);
        return;
      }
  // Every place taken (by windows as large as the screen): a step smaller
  // and a step further than the one there, as often as it takes.
  const QSize smallest = w.minimumSizeHint().expandedTo(w.minimumSize()).expandedTo(QSize(200, 150));
  for (int k = 1; k <= steps; ++k) {
    const QSize smaller = (w.size() - QSize(step_x / 2, step_y / 2)).expandedTo(smallest);
    if (smaller == w.size()) break;
    w.resize(smaller);
    const QPoint p = inside(screen.x() + step_x + k * step_x / 2, screen.y() + step_y + k * step_y / 2);
    if (!on_a_place(p)) {
      w.move(p);
      return;
    }
  }
  w.move(inside(screen.x() + (1 + cascaded_++ % steps) * step_x, screen.y() + step_y));
}

bool Screen_views::Free_place(const QWidget& w, QPoint p) {
  const QRect framed(p, w.size() + Frame_extra(&w));
  const Open_windows windows(w);
  return Screen_area(&w).contains(framed) && p.y() >= Window_area(&w).top() && !windows.Hides_a_title(framed) &&
         !windows.On_a_place(p);
}

Screen_view* Screen_views::View(const std::string& class_name) {
  const auto it = views_.find(class_name);
  return it == views_.end() ? nullptr : it->second.get();
}
