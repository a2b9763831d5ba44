// The program's shared state as a whole: its tables, rings, flags, counters,
// indexes and timer states, and the fakes a test installs in place of the
// platform.
#pragma once

// Back to the state of program load: every table empty and its count 0,
// the rings and images blank with their indexes at the start, every flag
// and counter at its initial value, the settings at their defaults, no log
// open, no socket listening, and the real clock, system layer, main loop
// and delay again. Tests call it before each test, while no thread of the
// program runs.
void Reset_shared_state();
