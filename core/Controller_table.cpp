#include "core/Controller_table.h"

#include "core/Stand_in.h"

void Load_controllers() {
  Stand_in_called("Load_controllers");
}

void Update_controller_counts() {
  Stand_in_called("Update_controller_counts");
}

void Load_comm_errors() {
  Stand_in_called("Load_comm_errors");
}
