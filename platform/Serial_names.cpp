#include "platform/Serial_names.h"

#include <mutex>

namespace {
std::mutex m;
std::map<int, std::string> port_map;
}  // namespace

std::string Serial_port_path(int n) {
  {
    std::lock_guard<std::mutex> l(m);
    auto it = port_map.find(n);
    if (it != port_map.end()) return it->second;
  }
  if (n < 1) return "";
  return "/dev/ttyS" + std::to_string(n - 1);
}

void Set_serial_port_map(const std::map<int, std::string>& pm) {
  std::lock_guard<std::mutex> l(m);
  port_map = pm;
}

std::map<int, std::string> Serial_port_map() {
  std::lock_guard<std::mutex> l(m);
  return port_map;
}
