#include "core/Power_fail.h"

#include <cstdlib>
#include <memory>

#include "core/Logs.h"
#include "core/Settings_file.h"
#include "platform/Clock.h"
#include "platform/Main_loop.h"
#include "platform/Serial_names.h"
#include "platform/Serial_port.h"
#include "platform/System_layer.h"

namespace {

// Watchdog.
bool watchdog_open = false;
bool watchdog_open_tried = false;
bool watchdog_keep_armed = false;
bool open_failure_logged = false;
bool write_failure_logged = false;
bool written_once = false;
int64_t last_write_ms = 0;

// Power-fail input.
std::unique_ptr<Serial_port> powerfail_port;
bool powerfail_inverted = false;
bool powerfail_last_cts = false;
bool read_failure_logged = false;
// A change into the alarm state waits for its confirmation.
bool confirming = false;
int64_t change_ms = 0;

bool Alarm_state(bool cts) { return powerfail_inverted ? !cts : cts; }

}  // namespace

void Open_watchdog() {
  if (!Conf.Watchdog_device_on || watchdog_open) return;
  watchdog_open_tried = true;
  watchdog_open = Sys().Port_open();
  if (!watchdog_open && !open_failure_logged) {
    // Without the port the hardware resets the computer within its time;
    // the station's staff must know why.
    Write_cs_log("Watchdog port not opened (/dev/port)");
    open_failure_logged = true;
  }
}

bool Watchdog_open() { return watchdog_open; }

void Rearm_watchdog() {
  if (!watchdog_open) {
    if (watchdog_open_tried) return;
    Open_watchdog();
    if (!watchdog_open) return;
  }
  written_once = true;
  last_write_ms = Sys_clock().Steady_ms();
  if (Sys().Port_write(Watchdog_port, Watchdog_value)) {
    write_failure_logged = false;
  } else if (!write_failure_logged) {
    Write_cs_log("Watchdog not written, port", Watchdog_port, Watchdog_value);
    write_failure_logged = true;
  }
}

void Rearm_watchdog_if_on() {
  if (Conf.Watchdog_rearm) Rearm_watchdog();
}

void Leave_watchdog_armed() { watchdog_keep_armed = true; }

void Stop_watchdog() {
  if (!watchdog_open) return;
  if (!watchdog_keep_armed) {
    uint8_t value = 0;
    Sys().Port_read(Watchdog_port, value);
  }
  Sys().Port_close();
  watchdog_open = false;
}

void Delay_rearming(int ms) {
  // Steps of at most 100 ms, so that the messages are served as often as in
  // any other wait. The second is counted from the last write, not from the
  // start of this wait: a row of short waits keeps the watchdog armed too.
  while (ms > 0) {
    const int step = ms < 100 ? ms : 100;
    Delay_ms(step);
    ms -= step;
    if (Conf.Watchdog_rearm &&
        (!written_once || Sys_clock().Steady_ms() - last_write_ms >= 1000))
      Rearm_watchdog();
  }
}

void Wait_server_event(int ms) {
  if (!watchdog_open) return;
  Delay_rearming(ms);
}

void Open_shutdown_port() {
  if (powerfail_port || Conf.shutdown_port == 0) return;
  int port = Conf.shutdown_port;
  powerfail_inverted = port < 0;
  port = std::abs(port);
  const std::string path = Serial_port_path(port);
  // Only the modem lines are used; the line settings stay as they are, and
  // no read or write ever blocks.
  powerfail_port = Open_serial_port(path, Serial_settings::Lines_only());
  if (!powerfail_port) return;  // the input is simply not watched
  // RTS is the contact's supply line.
  powerfail_port->Set_rts(true);
  powerfail_port->Set_dtr(true);
  // The alarm state as the last state seen: an input that is already in it at
  // start-up must first leave it before it can trigger.
  powerfail_last_cts = !powerfail_inverted;
  confirming = false;
}

void Close_shutdown_port() {
  if (powerfail_port) powerfail_port->Close();
  powerfail_port.reset();
  confirming = false;
}

bool Powerfail_watched() { return powerfail_port != nullptr; }

bool Shutdown_signal_received() {
  if (!powerfail_port) return false;
  Modem_lines lines;
  if (!powerfail_port->Get_modem_lines(lines)) {
    // An unreadable line proves nothing either way.
    if (!read_failure_logged)
      Write_cs_log("Power-fail input not readable, port", std::abs(int{Conf.shutdown_port}), 0);
    read_failure_logged = true;
    return false;
  }
  read_failure_logged = false;
  const bool cts = lines.cts;
  const int64_t now = Sys_clock().Steady_ms();
  if (confirming) {
    // No other change counts until the confirming read.
    if (now - change_ms < Powerfail_confirm_ms) return false;
    confirming = false;
    powerfail_last_cts = cts;
    return Alarm_state(cts);
  }
  const bool changed = Alarm_state(cts) && !Alarm_state(powerfail_last_cts);
  powerfail_last_cts = cts;
  if (changed) {
    confirming = true;
    change_ms = now;
  }
  return false;
}

void Reset_power_fail_state() {
  Close_shutdown_port();
  if (watchdog_open) Sys().Port_close();
  watchdog_open = false;
  watchdog_open_tried = false;
  watchdog_keep_armed = false;
  open_failure_logged = false;
  write_failure_logged = false;
  written_once = false;
  last_write_ms = 0;
  powerfail_inverted = false;
  powerfail_last_cts = false;
  read_failure_logged = false;
}
