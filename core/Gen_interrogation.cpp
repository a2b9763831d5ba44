#include "core/Gen_interrogation.h"

#include "core/Stand_in.h"

void Compute_UTC_offset() {
  Stand_in_called("Compute_UTC_offset");
}

void Gen_Interrogation(bool periodic) {
  (void)periodic;
  Stand_in_called("Gen_Interrogation");
}
