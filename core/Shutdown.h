// Orderly restart and power-off of the computer, and the application-wide exception handler.
// Until this unit is built, its routines are recording stand-ins.
#pragma once
#include <cstdint>
#include <string>

void Install_app_exception_handler();
void Shutdown_computer(char mode);
