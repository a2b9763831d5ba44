// Routines whose own units are not built yet answer with a recording
// stand-in, so that the start-up and stop sequences run end to end and their
// order can be checked. Each stand-in names itself here.
#pragma once
#include <string>
#include <vector>

void Stand_in_called(const std::string& name);
std::vector<std::string> Stand_in_calls();
void Clear_stand_in_calls();
// Makes the stand-in of that name throw when called (tests of the guarded
// steps); an empty name clears it.
void Set_stand_in_failure(const std::string& name);
