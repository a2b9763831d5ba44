// The settings reader takes any bytes a station's PXR.conf may hold.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/Settings_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Set_default_settings();
  Apply_conf_lines(std::string(reinterpret_cast<const char*>(data), size));
  return 0;
}
