// The program's windows: each is created once, in a fixed order, and lives
// until the program ends. A window whose own unit is not built yet is created
// as an empty placeholder of its class name.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/Form_model.h"

using Window_factory = std::function<std::unique_ptr<Form_model>()>;

// A unit that builds a real window registers its factory before start-up.
void Register_window_factory(const std::string& class_name, Window_factory f);

// Creates the window (once; a second call returns the first one).
Form_model* Create_window(const std::string& class_name);
// The window, or nullptr when it was not created.
Form_model* Window(const std::string& class_name);
std::vector<std::string> Window_creation_order();
// Ends every window (end of the program, and between tests).
void Destroy_all_windows();
// A stop of the program asks no window's question: one general-log line for
// each window whose unsaved changes the stop drops, with what they are.
void Log_unsaved_changes_dropped();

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
