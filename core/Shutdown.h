// Orderly restart and power-off of the computer, and the application-wide
// exception handler.
//
// Shutdown_computer is the orderly way: timers off, the watchdog written a
// last time, a 31-second count-down the operator can cancel, the threads
// stopped (waited for, bounded), the object values saved and the database
// closed, the logs closed, and the restart or power-off through the system layer (which ends
// only the program while computer_shutdown_allowed is off).
//
// App_exception_handler takes every exception that nothing caught on the main
// thread. Database, file-creation and integer-overflow errors are logged and
// the program goes on; a socket error first closes the server-link sockets
// and lets them reconnect; any other exception restarts the computer at once.
// An exception in one peer's frame or one thread's step belongs to that peer
// or step alone: Run_step logs it with the handler's text and ends only that
// step, since a bad frame from outside must never reboot a station.
#pragma once
#include <cstdint>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>

// A file that cannot be created.
struct File_create_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A failure of a socket (the server link, the listening sockets).
struct Socket_error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// "HandleException (Message, Class) - " with the exception's message and class.
std::string Exception_handler_line(const std::exception_ptr& e);
// The exception's class name as it is logged, and its message.
std::string Exception_class_name(const std::exception_ptr& e);
std::string Exception_message(const std::exception_ptr& e);
// The exception is of one of the classes after which the program goes on:
// Database_error, Table_missing, Column_missing, File_create_error and
// std::overflow_error, each exactly that class.
bool Exception_is_exempt(const std::exception_ptr& e);

// Makes App_exception_handler the main loop's exception hook.
void Install_app_exception_handler();
// Removes it again (tests).
void Remove_app_exception_handler();
// Main thread, for an exception that reached the message loop.
void App_exception_handler(const std::exception_ptr& e);
// The immediate restart after a fatal exception: timers off, restart, end.
void Shutdown_on_exception();

// After an orderly stop has told the worker threads to end: how long it
// waits before it logs those still running. It waits on for them: what they
// store and use (object values, rings, sockets) is saved and freed only
// behind the last of them.
constexpr int Thread_end_wait_ms = 10000;
// Waits (dispatching on the main thread) until every worker thread has
// ended; logs "Threads still running at shutdown: " with their count once
// the first Thread_end_wait_ms have passed.
void Wait_for_threads_to_end();

// mode 'R' restart, 'S' power off. Main thread; returns after the program
// has been told to end. A second call while one runs returns at once.
void Shutdown_computer(char mode);
// Forgets that one began, and that the program end began (tests).
void Reset_shutdown_state();

// The program's end has begun (the window closes, a stop signal, or the end
// after a shut-down): the six timers go off and stay off, and no soft restart
// starts the threads again. Main thread.
void Begin_program_end();
bool Program_end_begun();

// Runs one step of a thread or the handling of one peer's frame. An exception
// is logged as "HandleException (Message, Class) - " with its message and
// class, ends only this step and gives false; the caller closes that peer's
// connection or goes on with its next step. Any thread.
bool Run_step(const std::function<void()>& step);
// A handler of the main loop (a timer's, a socket's) that runs as one step.
std::function<void()> Guarded_handler(std::function<void()> handler);
