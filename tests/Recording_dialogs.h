// The operator's answers to the windows' dialogs, given in advance, and the
// questions and messages the windows put, recorded. Installed while it
// lives.
#pragma once
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "screens/Dialogs.h"

class Recording_dialogs : public Dialog_service {
 public:
  Recording_dialogs() { Set_dialogs(this); }
  ~Recording_dialogs() override { Set_dialogs(nullptr); }
  Recording_dialogs(const Recording_dialogs&) = delete;
  Recording_dialogs& operator=(const Recording_dialogs&) = delete;

  // The next file dialog's answer (nullopt: cancelled); cancelled when none.
  std::deque<std::optional<std::string>> files;
  bool confirm_answer = true;
  std::optional<size_t> pick_answer;

  std::vector<File_question> file_questions;
  std::vector<std::string> confirmations;
  std::vector<std::string> messages;
  std::vector<std::vector<std::string>> picks;
  std::vector<std::string> informed;    // the messages of Inform, also in messages
  std::vector<size_t> pick_currents;    // the item each pick opened on
  std::vector<std::string> pick_notes;  // the note under each pick's title

  std::optional<std::string> Save_file_name(const File_question& q) override { return File(q); }
  std::optional<std::string> Open_file_name(const File_question& q) override { return File(q); }
  bool Confirm(const std::string& text) override {
    confirmations.push_back(text);
    return confirm_answer;
  }
  void Message(const std::string& text) override { messages.push_back(text); }
  // Recorded among the messages, and apart as news.
  void Inform(const std::string& text) override {
    messages.push_back(text);
    informed.push_back(text);
  }
  std::optional<size_t> Pick(const std::string&, const std::vector<std::string>& items, size_t current,
                             const std::string& note) override {
    picks.push_back(items);
    pick_currents.push_back(current);
    pick_notes.push_back(note);
    return pick_answer;
  }

 private:
  std::optional<std::string> File(const File_question& q) {
    file_questions.push_back(q);
    if (files.empty()) return std::nullopt;
    auto f = files.front();
    files.pop_front();
    return f;
  }
};
