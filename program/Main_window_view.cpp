#include "program/Main_window_view.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <functional>

#include "program/IEC_serv.h"

namespace {
QString Q(const std::string& s) { return QString::fromStdString(s); }

void Add_items(QMenu* menu, const std::vector<Ui_menu_item>& items) {
  for (const auto& i : items) {
    if (!i.visible) continue;
    if (i.caption == "-") {
      menu->addSeparator();
    } else if (!i.items.empty()) {
      QMenu* sub = menu->addMenu(Q(i.caption));
      sub->setEnabled(i.enabled);
      Add_items(sub, i.items);
    } else {
      QAction* a = menu->addAction(Q(i.caption));
      a->setEnabled(i.enabled);
    }
  }
}

size_t Signature(const std::vector<Ui_menu_item>& items) {
  size_t h = items.size();
  for (const auto& i : items)
    h = h * 31 + std::hash<std::string>()(i.caption) + (i.visible ? 7 : 0) + (i.enabled ? 3 : 0) +
        Signature(i.items);
  return h;
}
}  // namespace

Main_window_view::Main_window_view(TForm2_main& model) : model_(model) {
  auto* central = new QWidget(this);
  auto* layout = new QVBoxLayout(central);
  role_ = new QLabel(central);
  partner_ = new QLabel(central);
  layout->addWidget(role_);
  layout->addWidget(partner_);
  layout->addStretch();
  setCentralWidget(central);
  resize(model_.Width > 0 ? model_.Width : 640, model_.Height > 0 ? model_.Height : 240);
  refresh_ = new QTimer(this);
  connect(refresh_, &QTimer::timeout, this, [this] { Refresh(); });
  refresh_->start(500);
  Refresh();
}

void Main_window_view::Rebuild_menu() {
  menuBar()->clear();
  for (const auto& top : model_.menu) {
    if (!top.visible) continue;
    QMenu* m = menuBar()->addMenu(Q(top.caption));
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
  const Ui_component& l4 = model_.Comp("Label4");
  role_->setText(Q(l4.text));
  role_->setVisible(l4.visible);
  const Ui_component& l5 = model_.Comp("Label5");
  partner_->setText(Q(l5.text));
  partner_->setVisible(l5.visible);
  if (model_.Minimized && !isMinimized()) showMinimized();
}

void Main_window_view::showEvent(QShowEvent* e) {
  QMainWindow::showEvent(e);
  model_.FormActivate();
}

void Main_window_view::closeEvent(QCloseEvent* e) {
  e->accept();
  QCoreApplication::quit();
}
