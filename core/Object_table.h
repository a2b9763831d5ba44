// The process objects, loaded from Objektid.
// Until this unit is built, its routines are recording stand-ins.
#pragma once
#include <cstdint>
#include <string>

int32_t Object_table_row_count();
void Allocate_object_table(int32_t records);
void Load_objects();
void Clear_DARSO_USE_present();
