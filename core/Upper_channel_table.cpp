#include "core/Upper_channel_table.h"

#include "core/Stand_in.h"

void Load_upper_channels() {
  Stand_in_called("Load_upper_channels");
}
