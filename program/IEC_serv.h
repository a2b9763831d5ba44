// The main window TForm2_main: it owns the start-up in its three stages, the
// timers, the listening and server-link sockets (through their units) and the
// end of the program. Its logic runs without a display; the Qt window only
// shows this model.
#pragma once
#include <cstdint>
#include <string>

#include "core/Main_window.h"
#include "platform/Time_record.h"

class TForm2_main : public Main_window_base {
 public:
  TForm2_main();
  ~TForm2_main() override;

  // First stage: runs inside the creation of the window.
  void FormCreate();
  // Third stage helper: role, sockets, configuration, threads, listening
  // sockets, watchdog, end of the start-up guard.
  void After_FormCreate();
  // The one-second tick: watchdog, timers of the threads, role display,
  // power-fail input, station summary, clock, measurement log, minute and
  // hour duties and the requests of other units.
  void Timer1Timer();
  // The one-minute tick: proof of life for Timer1, event catch-up, event
  // file clean-up, "Reset.cmp", thread liveness, the partner.
  void Timer2Timer();
  void Timer4Timer();
  // The server link's timers: reconnect of ClientSocket1 and ClientSocket3,
  // keep-alive (their work is the server link's, upper/Server_link.h).
  void Timer3Timer();
  void Timer3_2Timer();
  void keepaliveTimerTimer();
  void FormActivate();
  void IdIcmpClient1Reply(int reply_bytes);
  // Handlers of the server link, the IEC-104 and the GPRS listening sockets
  // that the ticks call.
  void Keep_alive_message();
  void ClientSocket1Read();
  void ClientSocket3Read();
  void Rearrange_104_Server_Socket();
  void Adjust_socket_indexes();
  void FormClose();
  void FormDestroy();
  // The operator's commands: a menu item or a button by its component name.
  // False for an item that has no handler (yet).
  bool Menu_click(const std::string& item);
  void Button_click(const std::string& button);

  std::string Database1_alias;
  int Width = 0;
  int Height = 0;
  bool Minimized = false;

 private:
  void Third_stage();
  void Per_second_block();
  void Show_role();
  void Full_hour_save(const Time_record& now);
  void Minute_duties(const Time_record& now);
  void Ping_partner();
  bool activated_once_ = false;
  // A ping that could not be sent was logged; logged again only after one
  // went out.
  bool ping_failure_logged_ = false;
};

// The one main window; nullptr before the program block creates it.
extern TForm2_main* Form2_main;

// Creates the main window (its FormCreate runs inside) and the other windows
// of the program block in their order, then enables Timer1.
TForm2_main* Program_block_create_windows();
