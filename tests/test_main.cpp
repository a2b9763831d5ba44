// Every test runs with an application object (no display) on the main thread,
// as the program does.
#include <gtest/gtest.h>

#include <QCoreApplication>

#include "platform/Main_loop.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QCoreApplication app(argc, argv);
  Mark_main_thread();
  return RUN_ALL_TESTS();
}
