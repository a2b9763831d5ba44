// SIGTERM and SIGINT as an orderly end: a service manager stops the program
// the way an operator closes the main window.
#pragma once
#include <functional>

// From now on each of the two signals calls on_stop on the main thread's Qt
// loop (never inside the signal handler). Call once, on the main thread,
// after the application object exists. False when the signals cannot be
// watched.
bool Watch_stop_signals(std::function<void()> on_stop);
