// The power-fail input on a serial port's CTS line and the hardware watchdog.
//
// Watchdog: while the setting watchdog is on, every one-second tick writes 60
// to I/O port 0x443 (through /dev/port of the system layer); a board whose
// watchdog is not written for that long resets the computer. An orderly stop
// writes 60 once more and stops re-arming; reading the port disarms it. A
// port that cannot be opened or written is logged once and the program goes
// on without the watchdog.
//
// Power-fail input: the CTS line of the serial port shutdown_port (negative:
// the input is inverted, its alarm state is CTS off), wired to a UPS contact
// and polled once a second. A change into the alarm state that still stands
// at the first poll 120 seconds or more later is the shut-down signal. The
// wait never holds up the main thread: the tick goes on re-arming the
// watchdog meanwhile.
//
// Everything here runs on the main thread.
#pragma once
#include <cstdint>
#include <string>

// The watchdog's I/O port and the value that re-arms it.
constexpr uint16_t Watchdog_port = 0x443;
constexpr uint8_t Watchdog_value = 60;
// How long a change of the power-fail input must stand.
constexpr int64_t Powerfail_confirm_ms = 120000;

void Open_shutdown_port();
void Close_shutdown_port();
// Opens the watchdog's port when the setting watchdog is on.
void Open_watchdog();
// Disarms the watchdog by reading its port, then closes the port; after
// Leave_watchdog_armed only closes it.
void Stop_watchdog();
// Writes 60 to the watchdog (each second while Watchdog_rearm is set, and
// once by an orderly stop). Opens the port on first use if that was not done.
void Rearm_watchdog();
// Writes 60 when re-arming is on (Conf.Watchdog_rearm): for the long steps of
// the main thread that run while Timer1 cannot tick.
void Rearm_watchdog_if_on();
// A restart is under way: the watchdog stays armed, so that the hardware
// resets the computer should the restart not happen. Later calls of
// Stop_watchdog (the end of the program) leave it armed.
void Leave_watchdog_armed();
// The watchdog's port is open.
bool Watchdog_open();

// Waits while dispatching messages (Delay_ms), re-arming the watchdog once a
// second while re-arming is on: the waits of a reload, during which Timer1 may
// be disabled.
void Delay_rearming(int ms);
// The timed pause on Server_wait_event, which nothing signals: it exists only
// with the watchdog device, and without it the pause ends at once.
void Wait_server_event(int ms);

// True when the power-fail input has changed to its alarm state and still
// stands there 120 seconds later; asked once a second.
bool Shutdown_signal_received();
// The input is open and polled.
bool Powerfail_watched();

// Back to the state at load, ports closed (tests).
void Reset_power_fail_state();
