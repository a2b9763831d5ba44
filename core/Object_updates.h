// Stores of object values and the internal status objects.
// Until this unit is built, its routines are recording stand-ins.
#pragma once
#include <cstdint>
#include <string>

void Set_AI_status_object(int32_t object_id, double value);
void Set_AI_time_object(int32_t object_id, double date_time);

struct Object_record;
// Stores the value into the object's Running flag.
void Set_object_Running_flag(Object_record& object, uint8_t value);
// Sets an internal digital status object off (0) or on (1).
void Set_BI_status_object(int32_t object_id, uint8_t state);
