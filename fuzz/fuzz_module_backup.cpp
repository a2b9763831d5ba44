// The RTU module's backup reader on any bytes: a restore either replaces the
// tables with a backup's whole contents, no more rows than the module holds,
// or leaves them as they were, and leaves nothing behind in its work folder.
#include <dirent.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <vector>
#include <string>

#include "config_tools/Module_backup.h"
#include "config_tools/Ralvo_module.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string work = [] {
    char t[] = "/tmp/pxr_fuzz_backup_XXXXXX";
    const char* p = mkdtemp(t);
    return std::string(p ? p : "/tmp") + "/";
  }();
  auto live = Config_database::Open_memory(false);
  Complete_module_tables(*live);
  live->Insert("Ana_conf", {"SEQ_NO", "DEADBAND_1"}, {int64_t{1}, 1.5});
  std::string error;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  // The window's kind, by the input's length.
  const auto kind = static_cast<Module_kind>(size % 4);
  std::vector<std::string> restored;
  if (!Restore_module_backup(bytes, *live, kind, work, error, &restored)) {
    auto r = live->Read("Ana_conf", "SEQ_NO");
    if (!r->Next() || r->Float("DEADBAND_1") != 1.5 || r->Next()) std::abort();
    if (error.empty()) std::abort();
  } else {
    int64_t most_analog = 0;
    for (Module_kind k : {Module_kind::Analog, Module_kind::Digital, Module_kind::Control, Module_kind::Combined})
      most_analog = std::max<int64_t>(most_analog, Kind_geometry(k).analog_rows);
    const int64_t analog = Kind_geometry(kind).analog_rows ? Kind_geometry(kind).analog_rows : most_analog;
    if (live->Row_count("Com_conf") > 1 || live->Row_count("Ana_conf") > analog) std::abort();
  }
  // An older backup's files are gone again once the restore is over.
  if (DIR* d = opendir(work.c_str())) {
    int left = 0;
    while (const dirent* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") ++left;
    closedir(d);
    if (left) std::abort();
  }
  return 0;
}
