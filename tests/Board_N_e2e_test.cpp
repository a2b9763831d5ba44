// A measured value that the IEC master receives from its device reaches the
// simulated numeric display board: the master's reception stores it with
// its board state, and the real numeric board thread shows it.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "core/Code_tables.h"
#include "core/Hand_over.h"
#include "core/Object_table.h"
#include "field/Boards.h"
#include "program/Shared_state.h"
#include "tests/Board_sims.h"
#include "tests/Change_sink.h"
#include "tests/IEC_master_fixture.h"

namespace {

class Numeric_board_from_the_master : public IEC_master_line {
 protected:
  void SetUp() override {
    Reset_shared_state();
    IEC_master_line::SetUp();
    Line(Protocol_iec, 1);
    Started();
    Allocate_object_table(3);
    Object_count = 1;
    Object_record& o = Object_table[1];
    o.TUUP = Type_AI;
    o.KONV_TUUP = Mode_IEC_IEC;
    o.AT_KONTR = 101;
    o.AT_OBJ = 10;
    o.MAX_MAST_V = 100;
    o.Newest_slot = 1;
    o.KILBI_KONTR = 12;
    Board_record& b = Board_table[2];
    b.Port = 4;
    b.Baud_index = 8;
    b.In_use = 1;
    Boards_enabled = 1;
    // The master's port stays open on its fake device; the board opens on
    // the simulated one.
    Set_serial_port_factory(&board);
    Set_serial_port_map({{1, "fake-com1"}, {4, "sim-com4"}});
    Field_thread::Set_wait_hook([](int) {});
    numeric = std::make_unique<Comm_Board_N>(2, Thread_mark{});
    numeric->Start();
  }
  void TearDown() override {
    numeric.reset();
    Field_thread::Set_wait_hook(nullptr);
    Allocate_object_table(1);
    IEC_master_line::TearDown();
    Reset_shared_state();
  }
  Numeric_board_sim board{"sim-com4"};
  std::unique_ptr<Comm_Board_N> numeric;
};

TEST_F(Numeric_board_from_the_master, AShortFloatFromTheDeviceShowsOnItsModule) {
  const float v = 3.14159f;
  uint8_t f[4];
  std::memcpy(f, &v, 4);
  // M_ME_NC_1, spontaneous, common address 1, object 10, quality good.
  Receive_asdu({13, 1, 3, 1, 10, 0, f[0], f[1], f[2], f[3], 0});
  ASSERT_EQ(Numeric_refresh_flag, 1);
  for (int i = 0; i < 20 && board.Frames().size() < 2; ++i) numeric->Pass();
  const auto frames = board.Frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(Numeric_board_sim::Module(frames[0]), 12);
  EXPECT_EQ(Numeric_board_sim::Text(frames[0]), "3.1416");
  EXPECT_EQ(Numeric_board_sim::Colour(frames[1]), Conf.ok_color);

  // A value the device marks invalid shows in the error colour.
  board.Clear();
  Receive_asdu({13, 1, 3, 1, 10, 0, f[0], f[1], f[2], f[3], 0x80});
  for (int i = 0; i < 20 && board.Frames().size() < 2; ++i) numeric->Pass();
  ASSERT_EQ(board.Frames().size(), 2u);
  EXPECT_EQ(Numeric_board_sim::Colour(board.Frames()[1]), Conf.error_color);
}

TEST_F(Numeric_board_from_the_master, TheValueIsInPlaceWhenTheBoardHearsOfIt) {
  // A board thread takes the object as soon as its Board_state or the
  // refresh flag is up, and shows "-----" for an object not Running. While
  // the store is still busy (its change record going out), a board that
  // could take the object must find the new value and the Running mark,
  // the first value included.
  struct Moment {
    bool board_can_take;
    bool running;
    float board_value;
  };
  std::vector<Moment> seen;
  Function_change_sink sink;
  sink.routine = [&](char, int16_t, const Object_record& o, float, uint8_t) {
    seen.push_back({Numeric_refresh_flag != 0 || o.Board_state != 0, o.Running != 0, o.Board_value});
  };
  Set_change_record_sink(&sink);
  ASSERT_EQ(Object_table[1].Running, 0);
  const float values[] = {12.5f, -7.25f};
  for (const float v : values) {
    uint8_t f[4];
    std::memcpy(f, &v, 4);
    Numeric_refresh_flag = 0;
    Receive_asdu({13, 1, 3, 1, 10, 0, f[0], f[1], f[2], f[3], 0});
    EXPECT_EQ(Numeric_refresh_flag, 1);
  }
  Set_change_record_sink(nullptr);
  ASSERT_EQ(seen.size(), 2u);
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    if (!seen[i].board_can_take) continue;
    EXPECT_TRUE(seen[i].running);
    EXPECT_FLOAT_EQ(seen[i].board_value, values[i]);
  }
}

}  // namespace
