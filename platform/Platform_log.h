// The layer below the core has no log of its own: it reports through a hook
// that start-up points at the general log.
#pragma once
#include <functional>
#include <string>

using Platform_log_fn = std::function<void(const std::string&)>;
void Set_platform_log(Platform_log_fn fn);
void Platform_log(const std::string& line);
