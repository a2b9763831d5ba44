// The small questions a window puts to the operator: a file to write or read,
// a yes or no, a message, a choice from a list. The windows' models ask
// through this one service, so that their rules run without a display: the
// Qt view installs the real dialogs, tests install a recording fake, and
// with none installed every question is cancelled and every message dropped.
// Main thread only.
#pragma once
#include <optional>
#include <string>
#include <vector>

struct File_question {
  std::string filter = "CSV file|*.csv";  // "Description|pattern"
  std::string default_extension = "csv";  // added to a name typed without one
  std::string folder;                     // where the dialog opens, "" for the current one
  bool ask_overwrite = true;              // save dialogs: ask before replacing a file
  std::string file_name{};                // the name the dialog offers, "" for none
};

class Dialog_service {
 public:
  virtual ~Dialog_service() = default;
  // The chosen file's path; nullopt when the operator cancelled.
  virtual std::optional<std::string> Save_file_name(const File_question& q) = 0;
  virtual std::optional<std::string> Open_file_name(const File_question& q) = 0;
  // The platform's confirmation: true for yes.
  virtual bool Confirm(const std::string& text) = 0;
  // A message of a refusal or a failure: the platform shows it as a warning.
  virtual void Message(const std::string& text) = 0;
  // A message that tells what was done ("3 records read"): shown as news,
  // not as a warning.
  virtual void Inform(const std::string& text) { Message(text); }
  // The index of the chosen item; nullopt when cancelled. The list opens on
  // the item `current` (the first one when it is out of the list); `note`,
  // when not empty, is shown under the title (a list cut short says so).
  virtual std::optional<size_t> Pick(const std::string& title, const std::vector<std::string>& items,
                                     size_t current, const std::string& note) = 0;
};

// The installed service (never nullptr: a cancelling one when none is set).
Dialog_service& Dialogs();
// Installs a service, nullptr for the cancelling one; the caller keeps it
// alive while installed.
void Set_dialogs(Dialog_service* service);
// A service other than the cancelling one is installed.
bool Dialogs_installed();
