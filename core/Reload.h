// Reload of the configuration and soft restart of the threads.
// Until this unit is built, its routines are recording stand-ins.
#pragma once
#include <cstdint>
#include <string>

#include "core/Shared.h"

void Refresh_data();
void Restart_threads();
// Set when the threads have been told to stop for a reload; while set,
// every one-second tick calls Restart_threads.
extern Shared<uint8_t> Restart_threads_request;
// Reads and deletes "Reset.cmp" of the data folder: 0 no file, else its first
// byte "1", "2" or "3" (any other byte, or none, gives 1). A command file
// that cannot be deleted is not obeyed (it would repeat its command every
// minute) and gives 0.
int Read_reset_command_file();
