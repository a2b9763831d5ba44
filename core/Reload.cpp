#include "core/Reload.h"

#include "core/Stand_in.h"

void Refresh_data() {
  Stand_in_called("Refresh_data");
}

void Restart_threads() {
  Stand_in_called("Restart_threads");
}
