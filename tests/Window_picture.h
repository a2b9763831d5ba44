// Pictures of windows as an operator sees them, and the checks that what a
// window shows reads whole: a window is shown, the event loop lays it out
// and polishes it, and it is taken at the size it then has, never resized
// for the picture. The pictures land in screens/ of the build folder.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QAbstractItemModel>
#include <QApplication>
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

inline QString Picture_path(const std::string& file) {
  const std::string folder = std::string(PXR_BUILD_DIR) + "/screens";
  mkdir(folder.c_str(), 0755);
  return QString::fromStdString(folder + "/" + file);
}

inline void Save_picture(const QPixmap& pic, const std::string& file) {
  EXPECT_TRUE(pic.save(Picture_path(file))) << file;
}

// The window at the size it really has once shown.
inline void Window_picture(QWidget& w, const std::string& file) {
  Settle_window(w);
  Save_picture(w.grab(), file);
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
