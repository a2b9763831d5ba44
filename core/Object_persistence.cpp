#include "core/Object_persistence.h"

#include "core/Stand_in.h"

void Read_prev_object_values() {
  Stand_in_called("Read_prev_object_values");
}

void upd_obj_table() {
  Stand_in_called("upd_obj_table");
}
