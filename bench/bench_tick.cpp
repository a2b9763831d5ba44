// The one-second tick on a large station: the demo's mix of IEC-104 and
// Modbus TCP channels scaled to 150 channels of 32 controllers and 20,000
// objects, every acquisition thread marked running. The clock stands still
// inside one minute, so no minute or hour duty runs: these are the ordinary
// passes of every second.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "core/Channel_table.h"
#include "core/Config_store.h"
#include "core/Globals.h"
#include "core/Start_up.h"
#include "program/IEC_serv.h"
#include "core/Object_table.h"
#include "core/Ralvo_images.h"
#include "core/Stand_in.h"
#include "core/Threads.h"
#include "core/Ticks.h"
#include "core/Upper_channel_table.h"
#include "platform/Clock.h"
#include "platform/System_layer.h"

namespace {

std::unique_ptr<Config_database> Scaled_demo_station() {
  auto db = Config_database::Open_memory(true);
  db->Begin();
  db->Insert("Ylem_kanal", {"KANAL", "PROTOKOLL", "PROT_VER", "TOOS_J_E"},
             {int64_t{1}, std::string("iec_tcp_ip"), int64_t{104}, std::string("J")});
  int kontr = 0;
  for (int c = 1; c <= 150; ++c) {
    db->Insert("Kanal", {"KANAL", "PROTOKOLL", "PORT", "TOOS_J_E", "TELEFONI_NR"},
               {int64_t{c}, std::string(c % 2 ? "iec_tcp_ip" : "modbus_tcp"), int64_t{2404},
                std::string("J"), std::string("127.0.0.1")});
    for (int s = 1; s <= 32; ++s) {
      ++kontr;
      db->Insert("Kontr",
                 {"KONTR", "KANAL", "PROT_VER", "ASDU_AADR", "TOOS_J_E", "OLEKU_BI_IEC_S", "RETR_AADR"},
                 {int64_t{kontr}, int64_t{c}, int64_t{104}, int64_t{s}, std::string("J"),
                  int64_t{900000 + kontr * 5}, int64_t{1 + kontr % 48}});
    }
  }
  static const char* types[] = {"AI", "BI", "BI_DBL", "II"};
  for (int o = 1; o <= 20000; ++o)
    db->Insert("Objektid",
               {"MOOTMISE_ID", "TUUP", "AT_KONTR", "AT_OBJ", "KONV_TUUP", "YT_KONTR_1", "YT_OBJ", "NIMI",
                "VAARTUS", "MIN_MAST_V", "MAX_MAST_V"},
               {int64_t{o}, std::string(types[o % 4]), int64_t{1 + o % kontr}, int64_t{o},
                std::string(o % 10 ? "IEC->IEC" : "IEC->RLV"), int64_t{1 + o % 48}, int64_t{1000 + o},
                std::string("Object ") + std::to_string(o), double(o % 7), 0.0, 100.0});
  db->Commit();
  return db;
}

class Station {
 public:
  Station() {
    Set_sys_clock(&clock_);
    Set_sys(&sys_);
    Set_config_db(Scaled_demo_station());
    Load_upper_channels();
    Load_channels();
    Load_controllers();
    Allocate_object_table(Object_table_row_count() + 1);
    Load_objects();
    for (int s = 1; s <= RLV_station_count; ++s) RLV_served_stations[s] = 1;
    for (int c = 1; c <= Channel_count; ++c) {
      Thread_slot* slot = Channel_thread_slot(c);
      if (slot && Channel_table[c].In_use) marks_.push_back(slot->Begin());
    }
    Reset_tick_state();
    First_tick = 0;
    Startup_busy = 0;
    Station_active = 1;
    Previous_time_record = clock_.Local_now();
    Current_time_record.Set(Previous_time_record);
    main_ = std::make_unique<TForm2_main>();
  }
  ~Station() {
    main_.reset();
    marks_.clear();
    Reset_thread_tables();
    Set_config_db(nullptr);
    Set_sys(nullptr);
    Set_sys_clock(nullptr);
    Clear_stand_in_calls();
  }
  TForm2_main& Main() { return *main_; }

 private:
  Fake_clock clock_{Time_record{2024, 3, 4, 7, 10, 17, 30, 0}};
  Recording_system sys_;
  std::vector<Thread_mark> marks_;
  std::unique_ptr<TForm2_main> main_;
};

// Every second's pass, the 10-second statistics step included once in ten.
void BM_Timer1_ordinary_pass(benchmark::State& state) {
  Station station;
  const bool summary = state.range(0) != 0;
  for (auto _ : state) {
    // 0: all stations in order; 1: a station still waits for its
    // interrogation, so the summary runs every second.
    Stations_all_ok = summary ? 0 : 1;
    Timer1_tick_count = 0;
    station.Main().Timer1Timer();
  }
}
BENCHMARK(BM_Timer1_ordinary_pass)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The tenth pass alone: the request counts of all 4,800 controllers.
void BM_Timer1_tenth_pass(benchmark::State& state) {
  Station station;
  for (auto _ : state) {
    Stations_all_ok = 0;
    Timer1_tick_count = 0;
    Ten_second_count = 9;
    station.Main().Timer1Timer();
  }
}
BENCHMARK(BM_Timer1_tenth_pass)->Unit(benchmark::kMicrosecond);

}  // namespace
