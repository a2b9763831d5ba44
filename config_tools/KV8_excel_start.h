// Where the KV8 window hands over to the spreadsheet exchange and the
// protocol help window: the one place those units meet the window.
#pragma once
#include <string>

// Starts the exchange of the object table with the file (direction 0
// export, 1 import) and shows its progress window. True while it runs: the
// exchange then calls TKV8_form::Excel_ended at its end; false when it
// ended at once.
bool Start_excel_thread(const std::string& file_name, int direction);
// The protocol help window with its protocol-version text, or with its
// port-number text.
void Show_protocol_version_help();
void Show_port_number_help();
