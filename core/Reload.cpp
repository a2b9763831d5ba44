#include "core/Reload.h"

#include <sys/stat.h>

#include <cstdio>

#include "core/Logs.h"
#include "core/Settings_file.h"
#include "core/Stand_in.h"
#include "platform/Files.h"

Shared<uint8_t> Restart_threads_request;

void Refresh_data() {
  Stand_in_called("Refresh_data");
}

void Restart_threads() {
  Stand_in_called("Restart_threads");
}

int Read_reset_command_file() {
  const std::string path = Conf.data_path + "Reset.cmp";
  struct stat st{};
  if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return 0;
  const int c = std::fgetc(f);
  std::fclose(f);
  if (!File_delete(path)) {
    // A command that stayed would be obeyed again every minute, a restart
    // after every start of the computer.
    Write_cs_log("Reset.cmp not deleted, command not obeyed");
    return 0;
  }
  if (c == '2') return 2;
  if (c == '3') return 3;
  return 1;
}
