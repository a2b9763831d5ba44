#include "core/Shutdown.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include "core/Config_store.h"
#include "core/Main_window.h"
#include "core/Logs.h"
#include "core/Object_persistence.h"
#include "core/Power_fail.h"
#include "core/Settings_file.h"
#include "core/Threads.h"
#include "core/Ticks.h"
#include "platform/Main_loop.h"
#include "platform/System_layer.h"
#include "platform/Worker_thread.h"
#include "core/Hand_over.h"
#include "core/Windows.h"
#include "core/Link_services.h"

namespace {

bool shutdown_started = false;

// Exit codes of the program when it ends in place of the computer's restart
// or power-off, as the system layer gives them.
constexpr int Exit_restart = 3;
constexpr int Exit_power_off = 4;

std::string Demangled(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> d(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                           std::free);
  return status == 0 && d ? std::string(d.get()) : std::string(name);
}

void Disable_timers(bool with_keepalive) {
  if (!Main_window()) return;
  Main_window()->Timer1.Set_enabled(false);
  Main_window()->Timer2.Set_enabled(false);
  Main_window()->Timer3.Set_enabled(false);
  Main_window()->Timer3_2.Set_enabled(false);
  Main_window()->Timer4.Set_enabled(false);
  if (with_keepalive) Main_window()->keepaliveTimer.Set_enabled(false);
}

std::string Handler_line(const std::exception_ptr& e) {
  return "HandleException (Message, Class) - " + Exception_message(e) + " - " +
         Exception_class_name(e);
}

bool Is_socket_error(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const Socket_error&) {
    return true;
  } catch (...) {
    return false;
  }
}

// The threads store values until they have ended: the values are saved
// after that, so that the count-down's changes are not lost, and the
// database closes behind them.
void Stop_threads_and_save_values() {
  Stop_all_threads();
  Wait_for_threads_to_end();
  try {
    upd_obj_table();
  } catch (const std::exception& e) {
    Write_cs_log(std::string("Object values not saved at shutdown: ") + e.what());
  }
  Close_database();
}

Form_model& Warning_window() {
  Form_model* w = Window("TRestart_Warning_Form");
  if (!w) w = Create_window("TRestart_Warning_Form");
  w->Comp("Label1").text = "Computer restarts after";
  w->Comp("Label2").text = "seconds !";
  w->Comp("Button1").text = "Close without computer restart";
  return *w;
}

// Before the program asks for a restart or power-off. Left armed, the
// watchdog resets the computer should the restart not happen; but where the
// computer may not be restarted the program only ends (code 3 or 4), and an
// armed watchdog would reset the computer that was to keep running.
void Watchdog_before_restart() {
  if (Computer_shutdown_allowed())
    Leave_watchdog_armed();
  else
    Stop_watchdog();
}

uint8_t program_end_begun = 0;

}  // namespace

void Wait_for_threads_to_end() {
  if (Worker_thread::Wait_all_ended(Thread_end_wait_ms)) return;
  Write_cs_log("Threads still running at shutdown: ", Worker_thread::Live_count());
  while (!Worker_thread::Wait_all_ended(Thread_end_wait_ms)) {
  }
}

void Begin_program_end() {
  program_end_begun = 1;
  Disable_timers(true);
}

bool Program_end_begun() { return program_end_begun != 0; }

std::string Exception_class_name(const std::exception_ptr& e) {
  if (!e) return "none";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return Demangled(typeid(x).name());
  } catch (...) {
    const std::type_info* t = abi::__cxa_current_exception_type();
    return t ? Demangled(t->name()) : "unknown";
  }
}

std::string Exception_message(const std::exception_ptr& e) {
  if (!e) return "";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "";
  }
}

bool Exception_is_exempt(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    // Exactly these classes, not what derives from them.
    const std::type_info& t = typeid(x);
    return t == typeid(Database_error) || t == typeid(Table_missing) ||
           t == typeid(Column_missing) || t == typeid(File_create_error) ||
           t == typeid(std::overflow_error);
  } catch (...) {
    return false;
  }
}

void Install_app_exception_handler() {
  Set_exception_hook([](std::exception_ptr e) { App_exception_handler(e); });
}

void Remove_app_exception_handler() { Set_exception_hook(nullptr); }

void App_exception_handler(const std::exception_ptr& e) {
  const bool socket = Is_socket_error(e);
  if (socket) {
    if (Main_window()) {
      Main_window()->Timer3.Set_enabled(false);
      Main_window()->Timer3_2.Set_enabled(false);
    }
    if (Conf.server_ip != "0.0.0.0" || Conf.second_server_ip != "0.0.0.0") {
      try {
        Close_server_links();
      } catch (...) {
        // Closing is best effort; the reconnect below opens them anew.
      }
    }
    Wait_server_event(6000);
    if (Main_window() && !Program_end_begun()) {
      Main_window()->Timer3.Set_enabled(true);
      Main_window()->Timer3_2.Set_enabled(true);
    }
  }
  Write_cs_log(Handler_line(e));
  if (socket || Exception_is_exempt(e)) return;
  Write_cs_log("Shutdown due to Exception! ");
  Shutdown_on_exception();
}

void Shutdown_on_exception() {
  shutdown_started = true;
  Disable_timers(true);
  Watchdog_before_restart();
  Sys().Restart_computer();
  Sys().End_program(Exit_restart);
}

void Reset_shutdown_state() {
  shutdown_started = false;
  program_end_begun = 0;
}

void Shutdown_computer(char mode) {
  // Entered again through the messages that the count-down dispatches: the
  // first call finishes the work.
  if (shutdown_started) return;
  shutdown_started = true;

  if (Main_window()) Main_window()->keepaliveTimer.Set_enabled(false);
  Write_cs_log("Automatic Shutdown");
  const bool watchdog_used = Conf.Watchdog_device_on != 0;
  Conf.Watchdog_rearm = 0;
  if (watchdog_used) Rearm_watchdog();
  Disable_timers(false);

  Form_model& warning = Warning_window();
  warning.Show();
  Shutdown_cancel = 0;
  const bool power_off = mode == 'S' || !Conf.Reboot_on_restart;
  const int exit_code = power_off ? Exit_power_off : Exit_restart;
  for (int count = 310; count > 0;) {
    --count;
    Main_loop().Process_pending();
    Delay_ms(100);
    warning.Comp("Label3").text = std::to_string(count / 10);
    if (Shutdown_cancel || Conf.Close_instead_of_shutdown) {
      // Only the program ends: its end (FormDestroy) stops the threads and
      // saves the values after them.
      Write_cs_log("Exit_Instead_of_Shutdown");
      Close_event_log();
      Close_communic_log();
      Sys().End_program(exit_code);
      return;
    }
  }

  Hide_forms();
  Stop_threads_and_save_values();
  Close_event_log();
  Close_communic_log();
  if (mode == 'S') {
    for (int i = 0; i < 6; ++i) Sys().Beep(0, 0);
    Stop_watchdog();
    for (int i = 0; i < 6; ++i) Sys().Beep(0, 0);
    Sys().Power_off_computer();
  } else {
    for (int i = 0; i < 6; ++i) Sys().Beep(0, 0);
    Watchdog_before_restart();
    if (Conf.Reboot_on_restart)
      Sys().Restart_computer();
    else
      Sys().Power_off_computer();
  }
  Sys().End_program(exit_code);
}

bool Run_step(const std::function<void()>& step) {
  try {
    step();
    return true;
  } catch (...) {
    Write_cs_log(Handler_line(std::current_exception()));
    return false;
  }
}

std::function<void()> Guarded_handler(std::function<void()> handler) {
  return [handler = std::move(handler)] { Run_step(handler); };
}

std::string Exception_handler_line(const std::exception_ptr& e) { return Handler_line(e); }
