#include "core/Control_authority.h"

#include <string>

#include "core/Stand_in.h"

void Switch_control_authority(int32_t code, uint8_t on) {
  Stand_in_called("Switch_control_authority " + std::to_string(code) + " " + std::to_string(on));
}
