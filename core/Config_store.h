// The configuration database behind the alias db_name.
// Until this unit is built, its routines are recording stand-ins.
#pragma once
#include <cstdint>
#include <string>

bool Connect_database(const std::string& alias);
void Close_database();
