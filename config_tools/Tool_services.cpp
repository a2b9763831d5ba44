#include "config_tools/Tool_services.h"

#include "config_tools/DNP_conv_conf.h"
#include "config_tools/KV8_class.h"
#include "config_tools/Ralvo_config.h"
#include "core/Windows.h"

namespace {
std::unique_ptr<KV8_transfer> kv8_tool;
std::shared_ptr<Tool_services> services;
}  // namespace

void Tool_services::Refresh_progress_bar_1(int16_t value) {
  kv8_.Refresh_progress_bar_1(static_cast<uint16_t>(value < 0 ? 0 : value));
}

void Tool_services::Hide_progress_bar_1() { kv8_.Hide_progress_bar_1(); }

void Tool_services::Refresh_all_grids(int32_t mode) { kv8_.Refresh_all_grids(mode); }

void Tool_services::Set_progress(Tool_bar bar, int position) {
  std::function<void(Tool_bar, int)> sink;
  {
    std::lock_guard<std::mutex> l(sink_lock_);
    sink = sink_;
  }
  if (sink) sink(bar, position);
}

void Tool_services::Set_progress_sink(std::function<void(Tool_bar, int)> sink) {
  std::lock_guard<std::mutex> l(sink_lock_);
  sink_ = std::move(sink);
}

void Tool_services::Start_progress(int16_t, bool) { kv8_.Show_progress_bar_1(); }

int32_t Tool_services::Image_word_count() { return KV8_read_image() ? KV8_image_words : 0; }

uint16_t Tool_services::Get_word(int32_t index) { return KV8_config()->Get_conf_word(index); }

bool Tool_services::Set_word(int32_t index, uint16_t value, uint8_t& changed_a, uint8_t& changed_b,
                             uint16_t mask) {
  const std::shared_ptr<TKV8_class> read = KV8_read_image();
  return read && read->Set_conf_word(index, value, changed_a, changed_b, mask);
}

void Register_tools() {
  if (services) return;
  kv8_tool = std::make_unique<KV8_transfer>();
  services = std::make_shared<Tool_services>(*kv8_tool);
  Register_tool_windows(services);
  kv8_tool->Timer1.Set_enabled(true);
  Register_window_factory("TKV8_form", [] { return std::make_unique<TKV8_form>(*kv8_tool); });
  Register_window_factory("TForm15_ralvo_config_old", [] { return std::make_unique<TForm15_ralvo_config_old>(); });
  Register_window_factory("TForm17_IEC_converter_config",
                          [] { return std::make_unique<TForm17_IEC_converter_config>(); });
  services->Set_progress_sink([](Tool_bar bar, int position) {
    const bool converter =
        bar == Tool_bar::Converter_common || bar == Tool_bar::Converter_devices || bar == Tool_bar::Converter_read;
    if (converter) {
      if (auto* w = Converter_window()) w->Set_bar(bar, position);
    } else if (auto* w = Module_window()) {
      w->Set_bar(bar, position);
    }
  });
}

bool Run_tool_menu_item(const std::string& item) {
  static const std::pair<const char*, Module_kind> kinds[] = {{"Analoog_sis_kontr1", Module_kind::Analog},
                                                              {"Diskreetsete_sis_kontr1", Module_kind::Digital},
                                                              {"Juhtimise_kontr1", Module_kind::Control},
                                                              {"Kombineeritud_kontr1", Module_kind::Combined}};
  for (const auto& [name, kind] : kinds) {
    if (item != name) continue;
    if (auto* w = dynamic_cast<TForm15_ralvo_config_old*>(Create_window("TForm15_ralvo_config_old"))) {
      w->Open_kind(kind);
      w->Bring_to_front();
    }
    return true;
  }
  if (item == "DNP_IEC_conv1") {
    Form_model* w = Create_window("TForm17_IEC_converter_config");
    w->Show();
    w->Bring_to_front();
    return true;
  }
  return false;
}

KV8_transfer* KV8_tool() { return kv8_tool.get(); }
std::shared_ptr<Tool_services> Tool_service() { return services; }
