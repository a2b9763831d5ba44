#include "core/Object_updates.h"

#include <cstdio>

#include "core/Object_table.h"
#include "core/Stand_in.h"

void Set_AI_status_object(int32_t object_id, double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "Set_AI_status_object %d %.2f", object_id, value);
  Stand_in_called(buf);
}

void Set_AI_time_object(int32_t object_id, double date_time) {
  char buf[80];
  std::snprintf(buf, sizeof buf, "Set_AI_time_object %d %.6f", object_id, date_time);
  Stand_in_called(buf);
}

void Set_object_Running_flag(Object_record& object, uint8_t value) {
  object.Running = value;
  Stand_in_called("Set_object_Running_flag " + std::to_string(object.MOOTMISE_ID) + " " +
                  std::to_string(value));
}

void Set_BI_status_object(int32_t object_id, uint8_t state) {
  Stand_in_called("Set_BI_status_object " + std::to_string(object_id) + " " +
                  std::to_string(state));
}
