// Pictures of windows as an operator sees them, and the checks that what a
// window shows reads whole: a window is shown, the event loop lays it out
// and polishes it, and it is taken at the size it then has, never resized
// for the picture. The pictures land in screens/ of the build folder.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QAbstractButton>
#include <QAbstractItemModel>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QProgressBar>
#include <QScreen>
#include <QFontMetrics>
#include <QHeaderView>
#include <QLabel>
#include <QPixmap>
#include <QTableView>
#include <QTest>
#include <QWidget>
#include <string>

// Lets the event loop do what a shown window waits for: its layout, its
// polish, the resizes those ask for, the posted refreshes.
inline void Settle_window(QWidget& w) {
  if (!w.isVisible()) w.show();
  if (w.isWindow()) (void)QTest::qWaitForWindowExposed(&w, 2000);
  for (int i = 0; i < 8; ++i) {
    QCoreApplication::sendPostedEvents();
    QApplication::processEvents();
  }
}

// The screen the tests run on (Offscreen_screen of Test_screen.h): the
// pictures of the smaller one go to a folder of their own.
inline std::string Screen_folder() {
  std::string folder = std::string(PXR_BUILD_DIR) + "/screens";
  mkdir(folder.c_str(), 0755);
  if (const QScreen* s = QApplication::primaryScreen()) {
    const QSize size = s->geometry().size();
    if (size != QSize(1366, 768)) {
      folder += "/" + std::to_string(size.width()) + "x" + std::to_string(size.height());
      mkdir(folder.c_str(), 0755);
    }
  }
  return folder;
}

inline QString Picture_path(const std::string& file) { return QString::fromStdString(Screen_folder() + "/" + file); }

// What a window manager adds around a window: a title bar and thin borders
// (openbox's are about 30 and 4 pixels). The offscreen platform draws none.
constexpr int Frame_title_px = 30;
constexpr int Frame_border_px = 4;

// The window with a window manager's frame lies on the screen's available
// area, and every shown button, text and bar of it lies inside the window
// where the operator can see it: not cut by the window's edges nor by the
// panel or page that holds it. Widgets in a scrolled view are the view's to
// show.
inline void Expect_on_screen(QWidget& w) {
  const QScreen* screen = w.screen() ? w.screen() : QApplication::primaryScreen();
  ASSERT_NE(screen, nullptr);
  const QRect room = screen->availableGeometry();
  const std::string name = w.objectName().toStdString();
  const QPoint at = w.frameGeometry().topLeft();
  QRect framed(at, QSize(w.width() + 2 * Frame_border_px, w.height() + Frame_title_px + Frame_border_px));
  // Under a real window manager, the frame it really drew.
  if (QGuiApplication::platformName() == QLatin1String("xcb") && w.frameGeometry().size() != w.size())
    framed = w.frameGeometry();
  EXPECT_TRUE(room.contains(framed)) << name << ": " << w.width() << "x" << w.height() << " at " << at.x() << ","
                                     << at.y() << " with its frame is not inside the screen's " << room.width()
                                     << "x" << room.height();
  // The title bar shows the whole caption beside a window manager's icon
  // and buttons.
  QFont title_font = w.font();
  title_font.setBold(true);
  EXPECT_GE(w.width(), QFontMetrics(title_font).horizontalAdvance(w.windowTitle()) + 100)
      << name << ": the title \"" << w.windowTitle().toStdString() << "\" is cut at " << w.width();
  auto in_scrolled_view = [&](QWidget* c) {
    for (QWidget* p = c->parentWidget(); p && p != &w; p = p->parentWidget())
      if (auto* area = qobject_cast<QAbstractScrollArea*>(p->parentWidget()); area && area->viewport() == p)
        return true;
    return false;
  };
  std::vector<QWidget*> shown;
  for (QAbstractButton* b : w.findChildren<QAbstractButton*>()) shown.push_back(b);
  for (QLabel* l : w.findChildren<QLabel*>())
    if (!l->text().isEmpty()) shown.push_back(l);
  for (QProgressBar* b : w.findChildren<QProgressBar*>()) shown.push_back(b);
  for (QWidget* c : shown) {
    if (!c->isVisibleTo(&w) || c->window() != &w || in_scrolled_view(c)) continue;
    // Every holder up to the window shows the whole of it.
    QRect r(QPoint(0, 0), c->size());
    for (QWidget* p = c; p != &w; p = p->parentWidget()) {
      r.translate(p->pos());
      EXPECT_TRUE(p->parentWidget()->rect().contains(r))
          << name << ": " << c->metaObject()->className() << " " << c->objectName().toStdString() << " at "
          << r.x() << "," << r.y() << " " << r.width() << "x" << r.height() << " is cut by "
          << p->parentWidget()->objectName().toStdString() << " " << p->parentWidget()->width() << "x"
          << p->parentWidget()->height();
      if (!p->parentWidget()->rect().contains(r)) break;
    }
  }
}

inline void Save_picture(const QPixmap& pic, const std::string& file) {
  EXPECT_TRUE(pic.save(Picture_path(file))) << file;
}

// The window at the size it really has once shown; a window of its own
// lies on the screen with all it shows.
inline void Window_picture(QWidget& w, const std::string& file) {
  Settle_window(w);
  Save_picture(w.grab(), file);
  if (!w.isWindow()) return;
  Expect_on_screen(w);
  // Under a real X server the whole screen too, with the window manager's
  // frame as the operator sees it.
  if (QGuiApplication::platformName() == QLatin1String("xcb"))
    if (QScreen* s = w.screen()) {
      QTest::qWait(300);
      Save_picture(s->grabWindow(0), "screen_" + file);
    }
}

// Every column as wide as its title and its cells, on one line a row.
inline void Expect_nothing_cut(QTableView* t) {
  const QFontMetrics body(t->font());
  const QFontMetrics head(t->horizontalHeader()->font());
  QAbstractItemModel* m = t->model();
  for (int c = 0; c < m->columnCount(); ++c) {
    if (t->isColumnHidden(c)) continue;
    const int w = t->columnWidth(c);
    const QString title = m->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString();
    EXPECT_LE(head.horizontalAdvance(title) + 8, w) << t->objectName().toStdString() << " " << title.toStdString();
    for (int r = 0; r < m->rowCount(); ++r) {
      const QString cell = m->data(m->index(r, c), Qt::DisplayRole).toString();
      EXPECT_LE(body.horizontalAdvance(cell) + 6, w) << title.toStdString() << " row " << r << " " << cell.toStdString();
    }
  }
  EXPECT_FALSE(t->wordWrap());
  EXPECT_LE(t->verticalHeader()->defaultSectionSize(), body.height() + 8);
}

// Every shown label inside the window and its text inside its rectangle: one line as wide as the
// text, or wrapped lines as tall as they need at the label's width.
inline void Expect_labels_whole(QWidget& v) {
  for (QLabel* l : v.findChildren<QLabel*>()) {
    if (!l->isVisible() || l->text().isEmpty()) continue;
    const std::string name = l->objectName().toStdString();
    const QRect inside = l->contentsRect();
    // A label whole in its rectangle is still cut where the window ends.
    EXPECT_TRUE(v.rect().contains(QRect(l->mapTo(&v, QPoint(0, 0)), l->size())))
        << name << " beyond the window's " << v.width() << "x" << v.height();
    if (!l->wordWrap()) {
      for (const QString& line : l->text().split('\n'))
        EXPECT_LE(l->fontMetrics().horizontalAdvance(line), inside.width()) << name;
      EXPECT_LE(l->fontMetrics().lineSpacing() * static_cast<int>(l->text().count('\n') + 1), inside.height() + 2)
          << name;
      continue;
    }
    EXPECT_GE(l->height(), l->heightForWidth(l->width())) << name << " " << l->width() << " wide";
    // And no other widget of the window lies over it.
    const QRect at(l->mapTo(&v, QPoint(0, 0)), l->size());
    for (QWidget* other : v.findChildren<QWidget*>()) {
      if (other == l || !other->isVisible() || other->isAncestorOf(l) || l->isAncestorOf(other) ||
          other->parentWidget() != l->parentWidget())
        continue;
      const QRect o(other->mapTo(&v, QPoint(0, 0)), other->size());
      EXPECT_FALSE(at.intersects(o)) << name << " under " << other->objectName().toStdString();
    }
  }
}

// One widget does not lie over another (a panel over a button).
inline void Expect_apart(QWidget& window, QWidget* a, QWidget* b) {
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  const QRect ra(a->mapTo(&window, QPoint(0, 0)), a->size());
  const QRect rb(b->mapTo(&window, QPoint(0, 0)), b->size());
  EXPECT_FALSE(ra.intersects(rb)) << a->objectName().toStdString() << " over " << b->objectName().toStdString();
}
