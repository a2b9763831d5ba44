// Control authority: which upper channel may command the objects of a group.
// Until this unit is built, its routines are recording stand-ins.
#pragma once
#include <cstdint>

// Gives (on = 1) or takes back the authority named by a command object's id
// 9998gc (group g, upper channel c).
void Switch_control_authority(int32_t code, uint8_t on);
