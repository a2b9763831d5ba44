// Every test runs with an application object (no display) on the main thread,
// as the program does, in a folder of its own: a file that a test writes by
// a relative name never lands in the source tree. Each test, with a fixture
// or without, starts from the shared state of program load.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <QCoreApplication>

#include "core/Object_updates.h"
#include "program/Shared_state.h"
#include "platform/Main_loop.h"
#include "upper/Upper_links.h"

namespace {
// Before the test's fixture is made, so that its members start from it too.
class Shared_state_guard : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { Reset_shared_state(); }
};
}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  char tmpl[] = "/tmp/pxr_tests_cwd_XXXXXX";
  const char* dir = mkdtemp(tmpl);
  if (!dir || chdir(dir) != 0) return 2;
  int rc;
  {
    QCoreApplication app(argc, argv);
    Mark_main_thread();
    Register_upper_links();
    // The status setters' requests are what their callers' tests look at.
    Watch_status_object_requests(true);
    ::testing::UnitTest::GetInstance()->listeners().Append(new Shared_state_guard);
    rc = RUN_ALL_TESTS();
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return rc;
}
