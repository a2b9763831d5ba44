#include "core/Threads.h"

#include "core/Stand_in.h"

void Start_all_threads() {
  Stand_in_called("Start_all_threads");
}

void Stop_all_threads() {
  Stand_in_called("Stop_all_threads");
}

bool All_threads_running() {
  Stand_in_called("All_threads_running");
  return true;
}
