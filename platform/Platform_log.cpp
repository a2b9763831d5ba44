#include "platform/Platform_log.h"

#include <cstdio>
#include <mutex>

namespace {
std::mutex hook_mutex;
Platform_log_fn& Hook() {
  static Platform_log_fn fn;
  return fn;
}
}  // namespace

void Set_platform_log(Platform_log_fn fn) {
  std::lock_guard<std::mutex> lock(hook_mutex);
  Hook() = std::move(fn);
}

void Platform_log(const std::string& line) {
  Platform_log_fn fn;
  {
    std::lock_guard<std::mutex> lock(hook_mutex);
    fn = Hook();
  }
  if (fn)
    fn(line);
  else
    std::fprintf(stderr, "%s\n", line.c_str());
}
