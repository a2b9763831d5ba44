// The internal status objects a test's routines asked for: id and state from
// the recorded Set_BI_status_object requests, or, when none were recorded, from
// the objects that carry a status value.
#pragma once
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "core/Object_table.h"
#include "core/Object_updates.h"

inline std::map<int32_t, int> Status_objects_set() {
  std::map<int32_t, int> set;
  const std::string prefix = "Set_BI_status_object ";
  for (const std::string& c : Status_object_requests()) {
    if (c.rfind(prefix, 0) != 0) continue;
    int32_t id = 0;
    int state = 0;
    if (std::sscanf(c.c_str() + prefix.size(), "%d %d", &id, &state) == 2) set[id] = state;
  }
  if (!set.empty()) return set;
  for (int32_t p = 1; p <= Object_count; ++p) {
    const Object_record& o = Object_table[static_cast<size_t>(p)];
    if (o.Status_object_flag) set[o.MOOTMISE_ID] = o.Object_value_ring.Value[o.Newest_slot] == 2;
  }
  return set;
}
