// The program's windows: each is created once, in a fixed order, and lives
// until the program ends. A window whose own unit is not built yet is created
// as an empty placeholder of its class name.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "screens/Form_model.h"

using Window_factory = std::function<std::unique_ptr<Form_model>()>;

// A unit that builds a real window registers its factory before start-up.
void Register_window_factory(const std::string& class_name, Window_factory f);

// Creates the window (once; a second call returns the first one).
Form_model* Create_window(const std::string& class_name);
// The window, or nullptr when it was not created.
Form_model* Window(const std::string& class_name);
std::vector<std::string> Window_creation_order();
// Ends every window (end of the program, and between tests).
void Destroy_all_windows();
