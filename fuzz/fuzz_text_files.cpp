// The small text files of a station folder and "terms.txt" come from outside
// tools and hands: any bytes must read without harm. The first byte chooses
// the file, the rest is its content.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "core/Start_up.h"
#include "program/IEC_serv.h"
#include "core/Settings_file.h"
#include "core/Small_files.h"
#include "core/UI_terms.h"
#include "core/Main_menu.h"
#include "core/Windows.h"

namespace {
std::string Folder() {
  // The static initialiser runs once per process, so every input reuses the same folder instead of
  // leaving a new one behind each time.
  static std::string f = [] {
    char tmpl[] = "/tmp/pxr_fuzz_XXXXXX";
    std::string p = mkdtemp(tmpl);
    p += "/";
    // An ofstream creates no directories, so "config/conc.txt" could not be opened without this
    // one.
    mkdir((p + "config").c_str(), 0700);
    return p;
  }();
  return f;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without a first byte there is nothing to choose by, and size - 1 below would wrap round.
  if (size == 0) return 0;
  static const char* files[] = {"param.txt", "timeouts.txt", "Tariff_t.txt", "st_delay.txt",
                                "config/conc.txt", "terms.txt", "rest_cnt.txt"};
  // The remainder indexes files and selects the case below: a first byte of 9 gives 2,
  // "Tariff_t.txt", which goes through Read_param_file.
  const int which = data[0] % 7;
  const std::string dir = Folder();
  Working_folder = dir;
  Conf.data_path = dir;
  {
    // The inner block closes the stream, so the content is flushed before a reader opens the file.
    std::ofstream out(dir + files[which], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  }
  switch (which) {
    case 0:
    case 2:
    case 3:
      Read_param_file();
      break;
    case 1:
      Read_timeouts_file();
      break;
    case 4:
      Read_conc_file();
      break;
    case 5: {
      // The windows outlive one input, so they are built only on the first that chooses
      // "terms.txt".
      static bool windows = [] {
        Build_main_menu(*Create_window("TForm2_main"));
        for (const char* w : {"TForm1", "TForm3_IEC_objects", "TForm4_downdevice_state",
                              "TForm7_object_config", "TForm15_ralvo_config_old",
                              "TForm17_IEC_converter_config"})
          Create_window(w);
        return true;
      }();
      (void)windows;
      Load_terms_file();
      break;
    }
    case 6:
      Count_restarts();
      break;
  }
  // Removed so that the next input, which may choose another name, does not find this one's
  // content.
  unlink((dir + files[which]).c_str());
  return 0;
}
