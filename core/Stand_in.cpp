/*
 * Records calls by name in one mutex-guarded list and throws for a chosen name; clearing the list
 * leaves that choice in force.
 */
#include "core/Stand_in.h"

#include <mutex>
#include <stdexcept>

namespace {
std::mutex m;
std::string failing;
std::vector<std::string>& Calls() {
  static std::vector<std::string> v;
  return v;
}
}  // namespace

void Stand_in_called(const std::string& name) {
  std::unique_lock<std::mutex> l(m);
  // Bounded: a long-running program must not grow this without end.
  if (Calls().size() < 10000) Calls().push_back(name);
  // A prefix is enough: "Load" also fails "Load_rows", and the throw comes after the recording
  // step.
  if (!failing.empty() && name.compare(0, failing.size(), failing) == 0)
    throw std::runtime_error("stand-in failure: " + name);
}

void Set_stand_in_failure(const std::string& name) {
  std::lock_guard<std::mutex> l(m);
  failing = name;
}

std::vector<std::string> Stand_in_calls() {
  std::lock_guard<std::mutex> l(m);
  // Copied while the lock is held, so later calls leave the caller's list unchanged.
  return Calls();
}

void Clear_stand_in_calls() {
  std::lock_guard<std::mutex> l(m);
  Calls().clear();
}
