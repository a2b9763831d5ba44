/*
 * Connects the KV8 window to the spreadsheet exchange and the help texts: direction 0 becomes an
 * export and any other number an import, and a help request does nothing while
 * Protocol_help_window() returns null.
 */
#include "config_tools/KV8_excel_start.h"

#include "config_tools/ExcelDialogKV8.h"
#include "config_tools/KV8ToExcel.h"
#include "config_tools/KV8_class.h"
#include "config_tools/ProtHelpForm.h"

bool Start_excel_thread(const std::string& file_name, int direction, KV8_excel_host& host) {
  return Start_excel_thread(file_name, direction == 0 ? Excel_direction::Export : Excel_direction::Import,
                            KV8_config(), host);
}

void Show_protocol_version_help() {
  if (TProtHelp* w = Protocol_help_window()) w->Show_protocol_version_help();
}

void Show_port_number_help() {
  if (TProtHelp* w = Protocol_help_window()) w->Show_port_number_help();
}
