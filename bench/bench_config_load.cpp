// A large station: 150 channels of 32 controllers and 20,000 objects, loaded
// the way every start and reload loads them.
#include <benchmark/benchmark.h>

#include <string>

#include "core/Channel_table.h"
#include "core/Config_store.h"
#include "core/Controller_table.h"
#include "program/IEC_serv.h"
#include "core/Object_table.h"
#include "core/Upper_channel_table.h"

namespace {

// Builds the station in an in-memory database and hands it to the caller: 4 upper channels, 150
// channels, 4,800 controllers and 20,000 objects, all inserted in one transaction.
std::unique_ptr<Config_database> Large_station() {
  auto db = Config_database::Open_memory(true);
  db->Begin();
  for (int u = 1; u <= 4; ++u)
    db->Insert("Ylem_kanal", {"KANAL", "PROTOKOLL", "PROT_VER", "TOOS_J_E"},
               {int64_t{u}, std::string("iec"), int64_t{104}, std::string("J")});
  // Runs on across the channels, so controller numbers are unique over the station and end at
  // 4,800; the objects below take their range from it.
  int kontr = 0;
  for (int c = 1; c <= 150; ++c) {
    db->Insert("Kanal", {"KANAL", "PROTOKOLL", "PORT", "TOOS_J_E", "TELEFONI_NR"},
               {int64_t{c}, std::string(c % 2 ? "iec_tcp_ip" : "modbus_tcp"), int64_t{2404},
                std::string("J"), std::string("127.0.0.1")});
    // Braced values are evaluated left to right, so the last one sees kontr already incremented:
    // controller 1 gets 900005. The address s starts again at 1 on each channel.
    for (int s = 1; s <= 32; ++s)
      db->Insert("Kontr", {"KONTR", "KANAL", "PROT_VER", "ASDU_AADR", "TOOS_J_E", "OLEKU_BI_IEC_S"},
                 {int64_t{++kontr}, int64_t{c}, int64_t{104}, int64_t{s}, std::string("J"),
                  int64_t{900000 + kontr * 5}});
  }
  static const char* types[] = {"AI", "BI", "BI_DBL", "II"};
  // The remainders keep each reference on an existing row: object 4,799 goes to controller 4,800
  // and object 4,800 back to controller 1.
  for (int o = 1; o <= 20000; ++o)
    db->Insert("Objektid",
               {"MOOTMISE_ID", "TUUP", "AT_KONTR", "AT_OBJ", "KONV_TUUP", "YT_KONTR_1", "YT_OBJ",
                "NIMI", "VAARTUS", "MIN_MAST_V", "MAX_MAST_V"},
               {int64_t{o}, std::string(types[o % 4]), int64_t{1 + o % kontr}, int64_t{o},
                std::string("IEC->IEC"), int64_t{1 + o % 4}, int64_t{1000 + o},
                std::string("Object ") + std::to_string(o), double(o % 7), 0.0, 100.0});
  db->Commit();
  return db;
}

void BM_Load_configuration_tables(benchmark::State& state) {
  // Built before the timed loop, so only the loading is measured.
  Set_config_db(Large_station());
  for (auto _ : state) {
    Load_upper_channels();
    Load_channels();
    Load_controllers();
    // One more than the row count, as object positions start at 1.
    Allocate_object_table(Object_table_row_count() + 1);
    Load_objects();
  }
  Set_config_db(nullptr);
}
BENCHMARK(BM_Load_configuration_tables)->Unit(benchmark::kMillisecond);

}  // namespace
