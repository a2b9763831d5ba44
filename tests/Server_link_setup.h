// The server link as its tests drive it by hand: no Qt timers or socket
// notifiers (a manual dispatcher), a fake clock, every record built and sent
// (no sink), an Active concentrator of number 7 with the main window in
// place; and the pump that runs the link and a loopback server together.
#pragma once
#include <functional>

#include "core/Common.h"
#include "core/Event_ring.h"
#include "core/Globals.h"
#include "core/Logs.h"
#include "core/Object_table.h"
#include "core/Small_files.h"
#include "platform/Clock.h"
#include "platform/Main_loop.h"
#include "program/IEC_serv.h"
#include "tests/Loopback_server.h"
#include "upper/Server_link.h"

inline void Begin_server_link(Manual_dispatcher& loop, Fake_clock& clock, TForm2_main& main) {
  Set_main_loop(&loop);
  Set_sys_clock(&clock);
  Current_time_record.Set(clock.Local_now());
  Reset_server_link();
  Set_change_record_sink(nullptr);
  Reset_event_ring();
  Allocate_object_table(1);
  Object_count = 0;
  Form2_main = &main;
  Station_active = 1;
  Own_concentrator_number = 7;
}

inline void End_server_link() {
  Reset_server_link();
  Set_server_send_wait_ms(-1);
  Allocate_object_table(1);
  Object_count = 0;
  Reset_event_ring();
  Form2_main = nullptr;
  Own_concentrator_number = 0;
  Station_active = 0;
  Close_all_logs();
  Set_sys_clock(nullptr);
  Set_main_loop(nullptr);
}

// Runs the link and the server until the condition holds; false when it
// still does not after the bound.
inline bool Pump_server_link(Loopback_server& server, const std::function<bool()>& done, int rounds = 400) {
  for (int i = 0; i < rounds; ++i) {
    if (done()) return true;
    Service_server_sockets(5);
    server.Poll(5);
  }
  return done();
}
