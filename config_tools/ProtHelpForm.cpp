/*
 * Keeps two fixed help texts and the window that shows one of them at a time. The constructor
 * joins each list of lines into one memo, and the two Show methods switch between the memos before
 * showing the window. The lists are filled during static initialisation, so a window must not be
 * built from another source file's static initialiser.
 */
#include "config_tools/ProtHelpForm.h"

#include <memory>

#include "config_tools/ExcelDialogKV8.h"
#include "core/Windows.h"

const std::vector<std::string> Protocol_version_help_lines = {
    "Modbus protocol versions:",
    "0 - standard",
    "10 - satec",
    "20 - Sepam 1000+",
    "21 - Sepam 1000+ time syncronisation on every minute.",
    "",
    "Ralvo protocol versions:",
    "4 - Ralvo-2",
    "5 - Ralvo-2a",
    "6 - Ralvo-2c",
    "+16 - Reads TS-inquiry instead of events.",
    "+32 - Using EM-inquiry.",
    "",
    "Suppress echo:",
    "+128",
    "",
    std::string(86, '-'),
    "Examples:",
    "",
    "For example if you want to add EM-inquiry (32) to Ralvo-2 protocol (4) you",
    "have to add together the numbers (4+32=36).",
    "",
    "If you want to suppress echo then add 128 to the protocol version:",
    "eg. (4+32+128=164).",
};

const std::vector<std::string> Port_number_help_lines = {"port", "1:", "2:", "3:", "4:", "", "500: DO/DI"};

namespace {
std::string Joined(const std::vector<std::string>& lines) {
  std::string s;
  // The break goes before every line but the first, so the text has no trailing break and an empty
  // list gives an empty text.
  for (size_t i = 0; i < lines.size(); ++i) s += (i ? "\n" : "") + lines[i];
  return s;
}
}  // namespace

TProtHelp::TProtHelp() : Screen_model("TProtHelp", "Protocol version help") {
  Comp("Memo1").text = Joined(Protocol_version_help_lines);
  Comp("Memo2").text = Joined(Port_number_help_lines);
  layout_.memos = {"Memo1", "Memo2"};
}

void TProtHelp::Show_protocol_version_help() {
  // Both visibility flags are set each time, because the same window may still show the other memo
  // from an earlier call.
  caption = "Help: Protocol version";
  Comp("Memo1").visible = true;
  Comp("Memo2").visible = false;
  Show();
}

void TProtHelp::Show_port_number_help() {
  caption = "Help: Port numbers";
  Comp("Memo2").visible = true;
  Comp("Memo1").visible = false;
  Show();
}

TProtHelp* Protocol_help_window() {
  if (!Window("TProtHelp")) Register_window_factory("TProtHelp", [] { return std::make_unique<TProtHelp>(); });
  return dynamic_cast<TProtHelp*>(Create_window("TProtHelp"));
}

void Register_KV8_excel_windows() {
  Register_window_factory("TExcelDKV8", [] { return std::make_unique<TExcelDKV8>(); });
  Register_window_factory("TProtHelp", [] { return std::make_unique<TProtHelp>(); });
}
