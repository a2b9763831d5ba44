// A station whose upper channel serves a control centre on loopback with
// the real ASDU level, and one field thread of the test's own, its passes
// run by the test beside the station's steps: what the tests from a device
// through the object table to the centre have in common.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/Code_tables.h"
#include "core/Controller_table.h"
#include "core/Event_ring.h"
#include "core/Globals.h"
#include "core/Object_table.h"
#include "core/State_codes.h"
#include "core/Threads.h"
#include "field/Field_thread.h"
#include "tests/Centre_points.h"
#include "tests/IEC104_fixture.h"
#include "tests/IEC104_upper.h"

// An object toward the centre: its type and its address at the device.
struct Centre_object {
  uint8_t type;
  int32_t at_obj;
};

// How often what is in text stands in it.
inline size_t Count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The event ring starts empty with the newest event time now.
class Centre_station : public IEC104_station {
 protected:
  void SetUp() override {
    IEC104_station::SetUp();
    Use_real_data();
    Reset_event_ring();
    Clear_last_event_time();
    Last_event_time = Current_time_record.Get();
  }
  // A fixture's own threads and peers go before this.
  void TearDown() override {
    IEC104_station::TearDown();
    Allocate_object_table(0);
    Reset_event_ring();
  }

  // Objects 1..n of controller kontr, read in mode up to max: object p has
  // the id id_base + p and goes to the centre as IOA ioa_base + p.
  static void Centre_objects(const std::vector<Centre_object>& objects, uint8_t mode, int16_t kontr, int32_t id_base,
                             int32_t ioa_base, float max) {
    const int32_t n = static_cast<int32_t>(objects.size());
    Allocate_object_table(n + 1);
    Object_count = n;
    for (int32_t p = 1; p <= n; ++p) {
      Object_record& o = Object_table[p];
      o.Own_position = p;
      o.MOOTMISE_ID = id_base + p;
      o.TUUP = objects[static_cast<size_t>(p - 1)].type;
      o.KONV_TUUP = mode;
      o.AT_KONTR = kontr;
      o.AT_OBJ = objects[static_cast<size_t>(p - 1)].at_obj;
      o.MAX_MAST_V = max;
      o.YT_KONTR_1 = 1;
      o.YT_OBJ = ioa_base + p;
      o.Newest_slot = 1;
      o.Upper_read_slot[1] = 1;
    }
  }

  // Gathers until every one of ioas came last not topical; early is set
  // when one came while controller c was not yet declared failed.
  static bool Until_not_topical(Centre_view& view, const std::vector<int32_t>& ioas, const Controller_record& c,
                                bool& early) {
    return view.Until([&](const Centre_view& v) {
      for (const Centre_point& p : v.points)
        if ((p.quality & Centre_NT) && c.Contr_state != State_failed) early = true;
      return v.All(ioas, Centre_NT, Centre_NT);
    });
  }
  // Gathers until every one of ioas came last topical and valid.
  static bool Until_good(Centre_view& view, const std::vector<int32_t>& ioas) {
    return view.Until([&](const Centre_view& v) { return v.All(ioas, Centre_NT | Centre_IV, 0); });
  }

  Peer* centre = nullptr;
};

// Field is the field thread's class; its waits return at once unless the
// test hooks them otherwise.
template <class Field>
class Centre_and_channel : public Centre_station {
 protected:
  void SetUp() override {
    Centre_station::SetUp();
    Field_thread::Set_wait_hook([](int) {});
  }
  // A fixture's own peers go after Stop_field and before this.
  void TearDown() override {
    Stop_field();
    Field_thread::Set_wait_hook(nullptr);
    Centre_station::TearDown();
  }

  void Start_field(int ch) {
    field = std::make_unique<Field>(static_cast<uint8_t>(ch), Thread_mark{});
    field->Start();
  }
  void Stop_field() { field.reset(); }
  // Passes of the field thread until the objects at the positions have
  // their first values, at most passes of them; whether they have.
  bool Pass_until_running(const std::vector<int32_t>& positions, int passes) {
    auto running = [&] {
      for (int32_t p : positions)
        if (!Object_table[p].Running) return false;
      return true;
    };
    for (int i = 0; i < passes && !running(); ++i) field->Pass();
    return running();
  }

  // The field thread and the station run together until the centre holds
  // an I-frame of a value (clock messages passed over); its ASDU, empty
  // when none came within the passes.
  Bytes Next_asdu(int passes = 3000) {
    return Next_value_asdu(*centre, [this] { field->Pass(); }, passes);
  }
  // What the centre gathers, each look at most passes long.
  Centre_view View(int passes) {
    return Centre_view([this, passes] { return Next_asdu(passes); });
  }
  std::unique_ptr<Field> field;
};
