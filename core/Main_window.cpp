/*
 * Registers the latest main window built, so that other units can reach it.
 */
#include "core/Main_window.h"

#include <utility>

namespace {
Main_window_base* current = nullptr;
}  // namespace

Main_window_base::Main_window_base(std::string class_name, std::string caption)
    : Form_model(std::move(class_name), std::move(caption)) {
  current = this;
}

Main_window_base::~Main_window_base() {
  // An older window must not unregister a newer one.
  if (current == this) current = nullptr;
}

Main_window_base* Main_window() { return current; }
