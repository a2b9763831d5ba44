// Stores of object values and the internal status objects.
// Until this unit is built, its routines are recording stand-ins.
#pragma once
#include <cstdint>
#include <string>

void Set_AI_status_object(int32_t object_id, double value);
