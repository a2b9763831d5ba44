#include "config_tools/KV8_excel_start.h"

#include "core/Stand_in.h"

// Recording stand-ins until the spreadsheet exchange and the help window
// are built.
bool Start_excel_thread(const std::string&, int) {
  Stand_in_called("Start_excel_thread");
  return false;
}

void Show_protocol_version_help() { Stand_in_called("Show_protocol_version_help"); }
void Show_port_number_help() { Stand_in_called("Show_port_number_help"); }
