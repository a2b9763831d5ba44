/*
 * Gives the shared clock records, start-up flags and line-control codes the values they hold until
 * the main window's start-up sets them.
 */
#include "core/Globals.h"

Shared_time_record Current_time_record;
Time_record Previous_time_record;
uint8_t First_tick = 1;
uint8_t Startup_busy = 1;
std::atomic<uint8_t> Station_active{0};
std::atomic<uint8_t> Stations_all_ok{1};
uint8_t Platform_NT = 0;
Date_time Statistics_base_time = 0;
uint8_t Offline_status_mask = 0x80;
uint8_t Offline_drop_code = 6;
uint8_t Offline_raise_code = 5;
