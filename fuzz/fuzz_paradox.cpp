// Paradox table files come from outside tools and old stations: any bytes must
// be refused or imported, never crash or hang the import.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "core/Paradox_import.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string folder = [] {
    char tmpl[] = "/tmp/pxr_fuzz_px_XXXXXX";
    return std::string(mkdtemp(tmpl)) + "/";
  }();
  const std::string table = folder + "Kanal.db";
  const std::string target = folder + "out.sqlite";
  {
    std::ofstream out(table, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::string error;
  Import_paradox_folder(folder, target, error, nullptr);
  unlink(target.c_str());
  unlink(table.c_str());
  return 0;
}
