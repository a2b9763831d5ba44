#include "core/Channel_table.h"

#include "core/Stand_in.h"

void Load_channels() {
  Stand_in_called("Load_channels");
}

void Request_initial_dial_calls() {
  Stand_in_called("Request_initial_dial_calls");
}
