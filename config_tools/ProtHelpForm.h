// The protocol help window that the two "?" buttons of the KV8 window's
// Devices tab open: the protocol versions of the Modbus and Ralvo devices,
// or the port numbers of a device, one of its two memos shown at a time.
// Main thread only.
#pragma once
#include <string>
#include <vector>

#include "screens/Screen.h"

// The memos' lines.
extern const std::vector<std::string> Protocol_version_help_lines;
extern const std::vector<std::string> Port_number_help_lines;

class TProtHelp : public Screen_model {
 public:
  TProtHelp();
  void Show_protocol_version_help();
  void Show_port_number_help();
  bool Handle(const std::string&) override { return false; }
};

// The window of the program, made on first use; nullptr when a placeholder
// took its place.
TProtHelp* Protocol_help_window();
// Registers the factories of the spreadsheet progress window and the
// protocol help window (before start-up).
void Register_KV8_excel_windows();
