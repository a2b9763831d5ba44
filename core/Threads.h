// Thread start, supervision and stop of the worker threads.
// Until this unit is built, its routines are recording stand-ins.
#pragma once
#include <cstdint>
#include <string>

void Start_all_threads();
void Stop_all_threads();
bool All_threads_running();
