// A fresh folder under /tmp for one test, removed with everything in it at the
// end. Settings and the working folder are put back too.
#pragma once
#include <ftw.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "core/Settings_file.h"
#include "platform/Serial_names.h"
#include "platform/System_layer.h"

class Test_folder {
 public:
  Test_folder() {
    char tmpl[] = "/tmp/pxr_test_XXXXXX";
    const char* p = mkdtemp(tmpl);
    path_ = std::string(p ? p : "/tmp") + "/";
    saved_conf_ = Conf;
    saved_working_ = Working_folder;
  }
  ~Test_folder() {
    Conf = saved_conf_;
    Working_folder = saved_working_;
    // A settings file read in a test must not leave the real restart armed
    // for the tests after it.
    Set_computer_shutdown_allowed(Conf.computer_shutdown_allowed != 0);
    Set_serial_port_map(Conf.com_ports);
    nftw(path_.c_str(), [](const char* f, const struct stat*, int, struct FTW*) { return remove(f); },
         16, FTW_DEPTH | FTW_PHYS);
  }
  Test_folder(const Test_folder&) = delete;
  Test_folder& operator=(const Test_folder&) = delete;

  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + name; }

  // Writes bytes as they are (the test chooses the encoding and line ends).
  void Write(const std::string& name, const std::string& bytes) const {
    std::ofstream(path_ + name, std::ios::binary) << bytes;
  }
  std::string Read(const std::string& name) const {
    std::ifstream in(path_ + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::string path_;
  Settings saved_conf_;
  std::string saved_working_;
};
