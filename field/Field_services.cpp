#include "field/Field_services.h"

#include <map>
#include <mutex>

std::atomic<uint8_t> OPC_batch_busy{0};
std::atomic<uint8_t> Mimic_ack_request{0};
std::atomic<uint8_t> Mimic_refresh_flag{0};
std::atomic<uint8_t> Numeric_refresh_flag{0};

namespace {
std::mutex m;
std::map<std::string, Field_thread_starter>& Classes() {
  static std::map<std::string, Field_thread_starter> c;
  return c;
}
}  // namespace

void Register_field_thread_class(const std::string& class_name, Field_thread_starter starter) {
  std::lock_guard<std::mutex> l(m);
  Classes()[class_name] = std::move(starter);
}

bool Field_thread_class_built(const std::string& class_name) {
  std::lock_guard<std::mutex> l(m);
  return Classes().count(class_name) != 0;
}

bool Start_field_thread(const std::string& class_name, uint8_t record, uint8_t arg) {
  Field_thread_starter s;
  {
    std::lock_guard<std::mutex> l(m);
    auto it = Classes().find(class_name);
    if (it == Classes().end()) return false;
    s = it->second;
  }
  return s(record, arg);
}
