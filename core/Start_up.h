// The steps of the start-up that every soft restart runs again.
#pragma once
#include <cstdint>

// Settings, small files and the four tables, in their fixed order; also run by
// every soft restart.
void Load_configuration();
// Resets the Ralvo station images; also run by every soft restart.
void Init_shared_arrays();
// Counts the start in "rest_cnt.txt" of the data folder.
void Count_restarts();

// Ticks of Timer1 since the one-minute tick last reset the count.
extern int16_t Timer1_tick_count;
