/*
 * Carries out the program's effects on the computer: starting programs, restart and power-off,
 * ending the process, the bell and raw port access. Callers go through Sys(), which gives the
 * layer set by Set_sys or else the one real_system object. Restart and power-off first look at
 * shutdown_allowed and end the program with a code of their own when it is off; otherwise they
 * start a system command through Spawn.
 */
#include "platform/System_layer.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <QCoreApplication>
#include <QMetaObject>

#include "platform/Platform_log.h"

extern char** environ;

namespace {
Real_system real_system;
std::atomic<System_layer*> current{nullptr};
std::atomic<bool> shutdown_allowed{false};
std::mutex bell_mutex;
std::function<void()> desktop_bell;

// Runs a program and returns at once; the child is reaped by a detached waiter
// so that no zombie stays.
bool Spawn(const std::string& program, const std::vector<std::string>& args,
           const std::string& folder) {
  std::vector<std::string> argv_s;
  argv_s.push_back(program);
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  // The pointers are taken only after argv_s is complete: a later push_back could move the strings
  // and leave them dangling. posix_spawnp needs the closing null.
  std::vector<char*> argv;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  pid_t pid = 0;
  // The error comes back as the result, not in errno. True from Spawn means that the child was
  // started, not that it succeeded.
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  // Reaped in the background so that no zombie stays.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}
}  // namespace

void Set_computer_shutdown_allowed(bool allowed) { shutdown_allowed = allowed; }
bool Computer_shutdown_allowed() { return shutdown_allowed; }

System_layer& Sys() {
  System_layer* s = current.load(std::memory_order_acquire);
  return s ? *s : real_system;
}
void Set_sys(System_layer* s) { current.store(s, std::memory_order_release); }

void Real_system::Restart_computer() {
  if (!Computer_shutdown_allowed()) {
    Platform_log("Computer restart not allowed (computer_shutdown_allowed); program ends with code 3");
    End_program(3);
    return;
  }
  // The second command runs only when Spawn could not start systemctl.
  if (!Spawn("systemctl", {"reboot", "--force"}, "")) Spawn("/sbin/reboot", {"-f"}, "");
}

void Real_system::Power_off_computer() {
  if (!Computer_shutdown_allowed()) {
    Platform_log("Computer power-off not allowed (computer_shutdown_allowed); program ends with code 4");
    End_program(4);
    return;
  }
  if (!Spawn("systemctl", {"poweroff", "--force"}, "")) Spawn("/sbin/poweroff", {"-f"}, "");
}

void Real_system::End_program(int exit_code) {
  if (QCoreApplication* app = QCoreApplication::instance()) {
    // exit() must run on the loop's thread; a queued call gets it there.
    QMetaObject::invokeMethod(app, [exit_code] { QCoreApplication::exit(exit_code); },
                              Qt::QueuedConnection);
    return;
  }
  // _Exit runs no destructors or exit handlers and need not flush stdio, so buffered output is
  // written out first.
  std::fflush(nullptr);
  std::_Exit(exit_code);
}

void Real_system::Beep(unsigned, unsigned) {
  // Copied under the lock and called outside it, so that a bell which itself calls
  // Set_desktop_bell cannot deadlock.
  std::function<void()> bell;
  {
    std::lock_guard<std::mutex> l(bell_mutex);
    bell = desktop_bell;
  }
  if (bell) {
    bell();
    return;
  }
  // Without a display the terminal's bell is the only sound every station
  // has; stderr sent into a file would fill with its control bytes instead.
  if (isatty(STDERR_FILENO) != 1) return;
  std::fputc('\a', stderr);
  std::fflush(stderr);
}

void Set_desktop_bell(std::function<void()> bell) {
  std::lock_guard<std::mutex> l(bell_mutex);
  desktop_bell = std::move(bell);
}

bool Real_system::Start_program(const std::string& program, const std::vector<std::string>& args,
                                const std::string& folder) {
  return Spawn(program, args, folder);
}

bool Real_system::Port_open() {
  if (port_fd_ >= 0) return true;
  port_fd_ = open("/dev/port", O_RDWR | O_CLOEXEC);
  return port_fd_ >= 0;
}

bool Real_system::Port_write(uint16_t port, uint8_t value) {
  if (port_fd_ < 0) return false;
  // The offset in /dev/port is the port number, so one byte written at offset 0x80 goes to port
  // 0x80.
  return pwrite(port_fd_, &value, 1, port) == 1;
}

bool Real_system::Port_read(uint16_t port, uint8_t& value) {
  if (port_fd_ < 0) return false;
  return pread(port_fd_, &value, 1, port) == 1;
}

void Real_system::Port_close() {
  if (port_fd_ >= 0) close(port_fd_);
  port_fd_ = -1;
}

// Arguments are bracketed so that spaces inside them stay visible: program p with a and b c in
// /tmp gives start p [a] [b c] in /tmp.
bool Recording_system::Start_program(const std::string& program,
                                     const std::vector<std::string>& args,
                                     const std::string& folder) {
  std::string s = "start " + program;
  for (const auto& a : args) s += " [" + a + "]";
  s += " in " + folder;
  Record(s);
  return start_ok;
}
