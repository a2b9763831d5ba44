// Where the KV8 window hands over to the spreadsheet exchange and the
// protocol help window: the one place those units meet the window.
#pragma once
#include <string>

class KV8_excel_host;

// Starts the exchange of the shown image's object table with the file
// (direction 0 export, 1 import) and shows its progress window. True while
// it runs: the exchange then tells the host when its window closes; false
// when it did not start (another one runs).
bool Start_excel_thread(const std::string& file_name, int direction, KV8_excel_host& host);
// The protocol help window with its protocol-version text, or with its
// port-number text.
void Show_protocol_version_help();
void Show_port_number_help();
