// Object values written back to Objektid and read from Objektid_p.
// Until this unit is built, its routines are recording stand-ins.
#pragma once
#include <cstdint>
#include <string>

void Read_prev_object_values();
void upd_obj_table();
