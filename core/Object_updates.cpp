#include "core/Object_updates.h"

#include <cstdio>

#include "core/Stand_in.h"

void Set_AI_status_object(int32_t object_id, double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "Set_AI_status_object %d %.2f", object_id, value);
  Stand_in_called(buf);
}
