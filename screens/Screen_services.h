// What the core needs of the operator windows: the windows it creates, in
// their order, and the flags by which the windows and the core meet.
#pragma once
#include <atomic>
#include <cstdint>

// Created by the program block after the main window, in this order.
inline constexpr const char* Program_block_windows[] = {
    "TRestart_Warning_Form", "TIEC104_Start_Stop", "TForm15_ralvo_config_old",
    "TForm9_reset_controller", "TForm10_about", "TKV8_form", "TExcelDKV8", "TProtHelp",
    "TExcelD", "TExcelD_pre", "TNum_Brd_Form", "TForm16_juhtimine",
    "TForm17_IEC_converter_config"};

// Created by the first one-second tick, in this order.
inline constexpr const char* Monitoring_windows[] = {
    "TForm1", "TForm3_IEC_objects", "TForm4_downdevice_state", "TForm5_ralvo_objects",
    "TForm6_ralvo_events", "TForm7_object_config", "TForm8_upper_channels"};

extern std::atomic<uint8_t> Beep_enabled;
extern std::atomic<uint8_t> Partner_reachable;
extern std::atomic<uint8_t> Shutdown_cancel;
extern int Form_hide_minutes;
// Set when the controllers' statistics were reset: the lower-level channel
// state window rebuilds its rows and clears the flag.
extern std::atomic<uint8_t> Status_view_rebuild_flag;
