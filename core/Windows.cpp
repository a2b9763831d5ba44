/*
 * Keeps one process-wide list of windows and the factories that build them. Create_window searches
 * the list by class name first; on a miss it runs the factory, or makes a plain Form_model, and
 * appends the result, so list order is creation order. The list owns the windows, and callers get
 * bare pointers that die with Destroy_all_windows.
 */
#include "core/Windows.h"

#include <map>

#include "core/Logs.h"

namespace {
struct Registry {
  std::map<std::string, Window_factory> factories;
  std::vector<std::unique_ptr<Form_model>> windows;
};
Registry& Reg() {
  // Built at the first call, so a factory can register even during static initialisation.
  static Registry r;
  return r;
}
}  // namespace

void Register_window_factory(const std::string& class_name, Window_factory f) {
  Reg().factories[class_name] = std::move(f);
}

Form_model* Create_window(const std::string& class_name) {
  if (Form_model* w = Window(class_name)) return w;
  auto& r = Reg();
  auto it = r.factories.find(class_name);
  std::unique_ptr<Form_model> w =
      it != r.factories.end() ? it->second() : std::make_unique<Form_model>(class_name);
  r.windows.push_back(std::move(w));
  return r.windows.back().get();
}

Form_model* Window(const std::string& class_name) {
  for (auto& w : Reg().windows)
    if (w->Class_name() == class_name) return w.get();
  return nullptr;
}

std::vector<std::string> Window_creation_order() {
  std::vector<std::string> v;
  for (auto& w : Reg().windows) v.push_back(w->Class_name());
  return v;
}

void Destroy_all_windows() { Reg().windows.clear(); }

void Log_unsaved_changes_dropped() {
  for (const std::string& name : Window_creation_order()) {
    const Form_model* w = Window(name);
    const std::string dropped = w ? w->Unsaved_changes() : std::string();
    if (!dropped.empty())
      Write_cs_log("Stop: unsaved changes dropped in " + (w->caption.empty() ? name : w->caption) + ": " + dropped);
  }
}
