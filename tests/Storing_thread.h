// A thread of the thread tables that stores one more value after it was told
// to stop, as an acquisition thread finishes the exchange it was in: the
// orderly stop must save that value, not the one before it.
#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <utility>

#include "core/Config_schema.h"
#include "core/Config_store.h"
#include "core/Object_table.h"
#include "core/Threads.h"
#include "platform/Worker_thread.h"
#include "tests/Config_fixture.h"

class Storing_at_stop final : public Worker_thread {
 public:
  // Runs in D_Out_thread's entry, which Stop_all_threads ends.
  static void Start(Object_record& object, int32_t value) {
    Thread_mark mark = D_Out_thread.Begin();
    const uint32_t generation = mark.Generation();
    Worker_thread* t = Start_thread<Storing_at_stop>(std::move(mark), object, value);
    D_Out_thread.Attach(generation, t);
  }
  Storing_at_stop(Thread_mark mark, Object_record& object, int32_t value)
      : mark_(std::move(mark)), object_(object), value_(value) {}

 protected:
  void Execute() override {
    while (!Terminated()) Wait_for_wake(60000);
    // The exchange under way when the stop came; no time is asserted on it,
    // it only keeps the store behind an end that does not wait.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    object_.MUUTUSI = value_;
    mark_.Ended();
  }

 private:
  Thread_mark mark_;
  Object_record& object_;
  int32_t value_;
};

// A configuration database at path with one object (MUUTUSI 1), made current
// and loaded: what the stop saves into.
inline void One_object_database(const std::string& path) {
  auto db = Config_database::Open_file(path);
  db->Exec(Config_schema_sql());
  Insert_row(*db, "Objektid", {{"MOOTMISE_ID", int64_t{7}}, {"TUUP", std::string("AI")},
                               {"KONV_TUUP", std::string("IEC->IEC")}, {"MUUTUSI", int64_t{1}}});
  Set_config_db(std::move(db));
  Allocate_object_table(Object_table_row_count() + 1);
  Load_objects();
}
// The object's MUUTUSI as the database at path holds it (-1: no row).
inline int64_t Saved_MUUTUSI(const std::string& path) {
  auto db = Config_database::Open_file(path, false);
  auto rows = db->Read("Objektid", "MOOTMISE_ID");
  if (!rows->Next()) return -1;
  return rows->Int("MUUTUSI").value_or(-1);
}
