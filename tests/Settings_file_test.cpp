#include <gtest/gtest.h>

#include "core/Settings_file.h"

namespace {
// Defaults, then the lines, then the derived values: what Read_conf_file does,
// without a file.
void Read(const std::string& text) {
  Set_default_settings();
  Apply_conf_lines(text);
}
}  // namespace

TEST(Settings_file, Smoke) {
  Conf = Settings{};
  Read("server_port = 2403 # main\n");
  EXPECT_EQ(Conf.server_port, 2403);
}
