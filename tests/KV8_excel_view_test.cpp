// The spreadsheet progress window and the protocol help window on the
// offscreen platform: every line of the help texts shows whole, the bar
// follows the model and "Cancel" reaches it; their pictures land in
// screens/.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <string>

#include "config_tools/ExcelDialogKV8.h"
#include "config_tools/ProtHelpForm.h"
#include "core/Windows.h"
#include "screens/Screen_view.h"
#include "tests/Window_picture.h"

namespace {

void Settle() {
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
}

void Picture(QWidget& w, const char* file) { Window_picture(w, file); }

class KV8_excel_view : public ::testing::Test {
 protected:
  void SetUp() override {
    Register_KV8_excel_windows();
    progress = dynamic_cast<TExcelDKV8*>(Create_window("TExcelDKV8"));
    help = dynamic_cast<TProtHelp*>(Create_window("TProtHelp"));
  }
  void TearDown() override {
    views.reset();
    Destroy_all_windows();
  }
  TExcelDKV8* progress = nullptr;
  TProtHelp* help = nullptr;
  std::unique_ptr<Screen_views> views = std::make_unique<Screen_views>();
};

TEST_F(KV8_excel_view, TheProgressWindowShowsTheDirectionTheBarAndCancel) {
  ASSERT_NE(progress, nullptr);
  progress->Prepare(Excel_direction::Import, nullptr);
  progress->Set_progress_maximum(40);
  for (int i = 0; i < 20; ++i) progress->Step_progress();
  progress->Show();
  views->Sync();
  Screen_view* v = views->View("TExcelDKV8");
  ASSERT_NE(v, nullptr);
  ASSERT_TRUE(v->isVisible());
  v->Refresh();
  Settle();
  EXPECT_EQ(v->windowTitle(), "ExcelDKV8");
  auto* label = v->findChild<QLabel*>("Label1");
  ASSERT_NE(label, nullptr);
  EXPECT_EQ(label->text(), "Import");
  auto* bar = v->findChild<QProgressBar*>("ProgressBar1");
  ASSERT_NE(bar, nullptr);
  EXPECT_EQ(bar->value(), 51);
  Picture(*v, "kv8_excel_progress.png");
  auto* cancel = v->findChild<QPushButton*>("Button1");
  ASSERT_NE(cancel, nullptr);
  EXPECT_EQ(cancel->text(), "Cancel");
  Excel_abort = 0;
  QTest::mouseClick(cancel, Qt::LeftButton);
  EXPECT_EQ(Excel_abort.load(), 1);
  EXPECT_FALSE(progress->visible) << "nothing runs: the window closes";
  // A failure's reason, shown whole until the operator closes the window.
  progress->Prepare(Excel_direction::Export, nullptr);
  progress->Failed("Error with excel: cannot create /media/stick/objects.xlsx.Xq3Y2a: Read-only file system");
  progress->Show();
  views->Sync();
  v->Refresh();
  Settle();
  auto* reason = v->findChild<QLabel*>("Label2");
  ASSERT_NE(reason, nullptr);
  EXPECT_TRUE(reason->isVisible());
  Picture(*v, "kv8_excel_failed.png");
  EXPECT_GE(reason->width(), reason->fontMetrics().horizontalAdvance(reason->text()));
  // A refused import: eleven lines naming the cells, every one shown whole.
  std::string refusal = "Import refused, the configuration is as it was: 12 cells cannot be held as written";
  for (int r = 3; r < 13; ++r)
    refusal += "\nSheet1 row " + std::to_string(r) + " column N (obj. addrss (up)): \"16777216\" outside 0 to 16777215";
  refusal += "\nand 2 more.";
  progress->Prepare(Excel_direction::Import, nullptr);
  progress->Failed(refusal);
  views->Sync();
  v->Refresh();
  Settle();
  Picture(*v, "kv8_excel_refused.png");
  EXPECT_EQ(reason->text().toStdString(), refusal);
  EXPECT_GE(reason->height(), 11 * reason->fontMetrics().lineSpacing()) << "every line shown";
  for (const QString& line : reason->text().split('\n'))
    EXPECT_GE(reason->width(), reason->fontMetrics().horizontalAdvance(line));
  EXPECT_TRUE(v->findChild<QPushButton*>("Button1")->isVisible());
}

TEST_F(KV8_excel_view, BothHelpTextsShowEveryLineWhole) {
  ASSERT_NE(help, nullptr);
  struct Help_case {
    bool versions;
    const char *shown, *hidden, *caption, *picture;
  };
  const Help_case cases[] = {
      {true, "Memo1", "Memo2", "Help: Protocol version", "kv8_protocol_version_help.png"},
      {false, "Memo2", "Memo1", "Help: Port numbers", "kv8_port_number_help.png"}};
  for (const Help_case& c : cases) {
    SCOPED_TRACE(c.caption);
    if (c.versions)
      help->Show_protocol_version_help();
    else
      help->Show_port_number_help();
    views->Sync();
    Screen_view* v = views->View("TProtHelp");
    ASSERT_NE(v, nullptr);
    ASSERT_TRUE(v->isVisible());
    v->Refresh();
    Settle();
    Picture(*v, c.picture);
    EXPECT_EQ(v->windowTitle(), c.caption);
    auto* shown = v->findChild<QPlainTextEdit*>(c.shown);
    auto* hidden = v->findChild<QPlainTextEdit*>(c.hidden);
    ASSERT_NE(shown, nullptr);
    ASSERT_NE(hidden, nullptr);
    EXPECT_TRUE(shown->isVisible());
    EXPECT_FALSE(hidden->isVisible());
    EXPECT_TRUE(shown->isReadOnly());
    EXPECT_EQ(shown->toPlainText().toStdString(), help->Comp(c.shown).text);
    EXPECT_EQ(shown->horizontalScrollBar()->maximum(), 0) << "no line cut";
    EXPECT_EQ(shown->verticalScrollBar()->maximum(), 0) << "every line shown";
  }
}

}  // namespace
