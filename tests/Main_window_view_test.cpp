// The main window's view shows its model: menus as the model has them, the
// role labels, and closing ends the loop. Runs with the offscreen platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMenuBar>

#include "program/IEC_serv.h"
#include "core/Settings_file.h"
#include "core/Stand_in.h"
#include "platform/Clock.h"
#include "platform/Main_loop.h"
#include "platform/Platform_log.h"
#include "platform/System_layer.h"
#include "program/Main_window_view.h"
#include "core/Windows.h"
#include "tests/Test_folder.h"

namespace {

QStringList Top_menus(QMainWindow& w) {
  QStringList titles;
  for (QAction* a : w.menuBar()->actions()) titles << a->text();
  return titles;
}

TEST(Main_window_view, ShowsTheModel) {
  Test_folder dir;
  Working_folder = dir.Path();
  Recording_system sys;
  Set_sys(&sys);
  TForm2_main* model = Program_block_create_windows();
  {
    Main_window_view view(*model);
    view.show();
    QApplication::processEvents();
    // Before the terms are loaded the first four menus are hidden.
    EXPECT_FALSE(Top_menus(view).contains("Seadmine"));
    model->Timer1Timer();  // third stage: the terms make them visible
    model->Comp("Label4").text = "Active";
    model->Comp("Label4").visible = true;
    view.Refresh();
    EXPECT_TRUE(Top_menus(view).contains("Seadmine"));
    EXPECT_TRUE(Top_menus(view).contains("Programmist"));
    bool found = false;
    for (QLabel* l : view.findChildren<QLabel*>()) found = found || l->text() == "Active";
    EXPECT_TRUE(found);
  }
  model->FormDestroy();
  Destroy_all_windows();
  Set_platform_log(nullptr);
  Set_sys(nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  Mark_main_thread();
  Set_delay_function([](int) {});
  return RUN_ALL_TESTS();
}
