// The main window TForm2_main: it owns the start-up in its three stages, the
// timers, the listening and server-link sockets (through their units) and the
// end of the program. Its logic runs without a display; the Qt window only
// shows this model.
#pragma once
#include <cstdint>
#include <string>

#include "platform/Main_loop.h"
#include "platform/Time_record.h"
#include "screens/Form_model.h"

// The echo (ping) client that checks the partner concentrator.
struct Ping_component {
  std::string Host;
  int ReceiveTimeout = 50;
};

class TForm2_main : public Form_model {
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
  // The server link's timers (upper/Server_link.cpp): reconnect of
  // ClientSocket1 and ClientSocket3, keep-alive.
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

  Timer_component Timer1{"Timer1", 1000};
  Timer_component Timer2{"Timer2", 60000};
  Timer_component Timer4{"Timer4", 6000};
  Timer_component Timer3{"Timer3", 1000};
  Timer_component Timer3_2{"Timer3_2", 1000};
  Timer_component keepaliveTimer{"keepaliveTimer", 3000};
  Ping_component IdIcmpClient1;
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

// Settings, small files and the four tables, in their fixed order; also run by
// every soft restart.
void Load_configuration();
// Resets the Ralvo station images; also run by every soft restart.
void Init_shared_arrays();
// Counts the start in "rest_cnt.txt" of the data folder.
void Count_restarts();

// Ticks of Timer1 since the one-minute tick last reset the count.
extern int16_t Timer1_tick_count;
