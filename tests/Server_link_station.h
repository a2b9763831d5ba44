// A station whose server link the test drives by hand (a manual
// dispatcher, a fake clock, the upper links recorded), Active as
// concentrator 7 and past its start-up, for the tests that take an upper
// server's message on loopback through the link to a field thread.
#pragma once
#include <gtest/gtest.h>

#include <functional>

#include "core/Globals.h"
#include "core/Object_table.h"
#include "core/Reload.h"
#include "core/Settings_file.h"
#include "core/Small_files.h"
#include "platform/Clock.h"
#include "platform/Main_loop.h"
#include "program/Shared_state.h"
#include "tests/Loopback_server.h"
#include "tests/Recording_links.h"
#include "tests/Test_folder.h"
#include "upper/Server_link.h"

class Server_link_station : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset_shared_state();
    links.Install();
    Working_folder = dir.Path();
    Conf.data_path = dir.Path();
    Set_main_loop(&loop);
    Set_sys_clock(&clock);
    Current_time_record.Set(clock.Local_now());
    Reset_server_link();
    Startup_busy = 0;
    Refresh_busy = 0;
    Station_active = 1;
    Own_concentrator_number = 7;
  }
  // A fixture's own threads and peers go before this.
  void TearDown() override {
    Reset_server_link();
    Allocate_object_table(0);
    Set_sys_clock(nullptr);
    Set_main_loop(nullptr);
    Reset_shared_state();
  }
  // The link's connection to the server is opened.
  static void Connect_link(Loopback_server& server) {
    Conf.server_ip = "127.0.0.1";
    Conf.server_port = server.Port();
    Create_socket();
  }
  // The link, the server and a field thread's pass run together until done
  // holds, a bounded number of rounds; whether it holds.
  static bool Serve_until(Loopback_server& server, const std::function<void()>& field_pass,
                          const std::function<bool()>& done) {
    for (int i = 0; i < 600 && !done(); ++i) {
      Service_server_sockets(2);
      server.Poll(2);
      field_pass();
    }
    return done();
  }

  Recording_links links;
  Manual_dispatcher loop;
  Test_folder dir;
  Fake_clock clock{Time_record{2024, 3, 1, 4, 7, 9, 5, 0}};
};
