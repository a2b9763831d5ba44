#include "screens/Dialogs.h"

namespace {
class Cancelling_dialogs : public Dialog_service {
 public:
  std::optional<std::string> Save_file_name(const File_question&) override { return std::nullopt; }
  std::optional<std::string> Open_file_name(const File_question&) override { return std::nullopt; }
  bool Confirm(const std::string&) override { return false; }
  void Message(const std::string&) override {}
  std::optional<size_t> Pick(const std::string&, const std::vector<std::string>&, size_t,
                             const std::string&) override {
    return std::nullopt;
  }
};

Cancelling_dialogs cancelling;
Dialog_service* installed = nullptr;
}  // namespace

Dialog_service& Dialogs() { return installed ? *installed : cancelling; }

void Set_dialogs(Dialog_service* service) { installed = service; }

bool Dialogs_installed() { return installed != nullptr; }
