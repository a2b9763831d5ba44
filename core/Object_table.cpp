#include "core/Object_table.h"

#include "core/Stand_in.h"

int32_t Object_table_row_count() {
  Stand_in_called("Object_table_row_count");
  return 0;
}

void Allocate_object_table(int32_t records) {
  (void)records;
  Stand_in_called("Allocate_object_table");
}

void Load_objects() {
  Stand_in_called("Load_objects");
}

void Clear_DARSO_USE_present() {
  Stand_in_called("Clear_DARSO_USE_present");
}
