// The settings reader takes any bytes a station's PXR.conf may hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/Settings_file.h"

namespace {
// The log lines of refused settings go to a folder of the run's own, never
// to the folder the fuzzer was started in (the source tree under ./test.sh).
const std::string& Folder() {
  static const std::string f = [] {
    char tmpl[] = "/tmp/pxr_fuzz_XXXXXX";
    const char* p = mkdtemp(tmpl);
    return std::string(p ? p : "/tmp") + "/";
  }();
  return f;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Working_folder = Folder();
  Set_default_settings();
  Apply_conf_lines(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
