// The operator windows' models without a display: the control window's
// command slot writes, the live object view's texts and refresh, the state
// windows' passes.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/Channel_table.h"
#include "core/Code_tables.h"
#include "core/Command_codes.h"
#include "core/Protocol_codes.h"
#include "core/Globals.h"
#include "core/Hand_over.h"
#include "core/Main_window.h"
#include "core/Object_persistence.h"
#include "core/Object_table.h"
#include "core/Ralvo_images.h"
#include "core/Reload.h"
#include "core/Settings_file.h"
#include "core/Ticks.h"
#include "core/UI_terms.h"
#include "core/Upper_channel_table.h"
#include "core/Windows.h"
#include "platform/System_layer.h"
#include "screens/Show.h"
#include "screens/Status.h"
#include "screens/Status_U.h"
#include "screens/control.h"
#include "program/Shared_state.h"

namespace {

class Screens : public ::testing::Test {
 protected:
  void SetUp() override { Fresh(); }
  // The state of program load again, for each case of a table.
  void Fresh() {
    Reset_shared_state();
    Set_sys(&sys);
    Register_screens();
    Allocate_object_table(16);
    waits.clear();
    pending = nullptr;
    Set_control_single_shot([this](int ms, std::function<void()> fn) {
      waits.push_back(ms);
      pending = std::move(fn);
    });
  }
  void TearDown() override {
    Destroy_all_windows();
    Set_sys(nullptr);
  }
  // The object at the next position; its row is its position unless set.
  Object_record& Add_object(int32_t id, uint8_t type, uint8_t mode = Mode_IEC_IEC) {
    Object_record& o = Object_table[static_cast<size_t>(++Object_count)];
    o.Seq_no = Object_count;
    o.MOOTMISE_ID = id;
    o.TUUP = type;
    o.KONV_TUUP = mode;
    o.AT_KONTR = 7;
    o.AT_OBJ = 100;
    o.Newest_slot = 1;
    o.NIMI = "Objekt " + std::to_string(id);
    Rebuild_object_index();
    return o;
  }
  // Channel 3 with controller 7 in slot 2.
  Controller_record& Controller(uint8_t protocol, int16_t prot_ver) {
    Channel_record& ch = Channel_table[3];
    ch.Kanal = 3;
    ch.In_use = 1;
    ch.Protocol_code = protocol;
    Controller_record& k = ch.Slot[2];
    k.In_use = 1;
    k.Kontr = 7;
    k.Prot_ver = prot_ver;
    return k;
  }
  TForm16_juhtimine& Control(int32_t id, const std::string& value = "") {
    auto& w = static_cast<TForm16_juhtimine&>(*Create_window("TForm16_juhtimine"));
    w.Comp("Label2").text = std::to_string(id);
    w.Comp("MaskEdit1").text = value;
    return w;
  }
  Recording_system sys;
  std::vector<int> waits;
  std::function<void()> pending;
};

// --- Control window: the command slot ----------------------------------------

struct Slot_case {
  const char* what;
  uint8_t protocol;
  int16_t prot_ver;
  uint8_t type;
  const char* typed;
  char letter;
  bool sent;
  int32_t object;
  int16_t position;
  uint16_t operation;
  float value;  // TC_value after the command (it starts at -7)
};

TEST_F(Screens, Control_writes_the_slot_by_protocol_and_type) {
  const Slot_case cases[] = {
      {"IEC set-point 0.5 is 0.5 x 32767, halves to even", Protocol_iec, 0, Type_AO, "0.5", 'S', true, 100, 16384, Type_AO, -7},
      {"IEC set-point above 1 is sent raw", Protocol_iec, 0, Type_AO, "1000", 'S', true, 100, 1000, Type_AO, -7},
      {"mask blanks dropped: 12.5 is raw, halves to even", Protocol_iec_tcp_ip, 0, Type_AO_SE, "12.5__", 'S', true, 100, 12, Type_AO_SE, -7},
      {"Modbus variant 14: 40000 wraps to 40000 - 65536", Protocol_modbus, 14, Type_AO, "40000", 'S', true, 100, -25536, TC_kind_analog_output, -7},
      {"Modbus variant 14: 70000 is not sent", Protocol_modbus, 14, Type_AO, "70000", 'S', false, 0, 0, 0, -7},
      {"Modbus variant 3 addresses AT_OBJ - 1", Protocol_modbus, 3, Type_AO, "0.5", 'S', true, 99, 16384, TC_kind_analog_output, -7},
      {"Modbus variant 4 scales by 31430", Protocol_modbus_tcp, 4, Type_AO, "-1", 'S', true, 99, -31430, TC_kind_analog_output, -7},
      {"Modbus variant 3 outside -1..1 is not sent", Protocol_modbus, 3, Type_AO, "1.5", 'S', false, 0, 0, 0, -7},
      {"Modbus variant 12 shifts the decimals, AT_OBJ itself", Protocol_modbus_nw, 12, Type_AO, "12.5", 'S', true, 100, 125, TC_kind_analog_output, -7},
      {"Modbus variant 10 addresses AT_OBJ - 1", Protocol_modbus, 10, Type_AO, "50", 'S', true, 99, 16384, TC_kind_analog_output, -7},
      {"Modbus variant 11 addresses AT_OBJ itself", Protocol_modbus, 11, Type_AO, "50", 'S', true, 100, 16384, TC_kind_analog_output, -7},
      {"Modbus other variant scales into the range", Protocol_modbus, 0, Type_AO, "50", 'S', true, 99, 16384, TC_kind_analog_output, -7},
      {"a set-point above 16 bits is refused", Protocol_modbus, 0, Type_AO, "200", 'S', false, 0, 0, 0, -7},
      {"a set-point below -32768 is limited", Protocol_modbus, 0, Type_AO, "-200", 'S', true, 99, -32768, TC_kind_analog_output, -7},
      {"OPC set-point travels in TC_value", Protocol_opc, 0, Type_AO, "0.5", 'S', true, 100, 50, Type_AO, 50},
      {"OPC set-point is not limited", Protocol_opc, 0, Type_AO, "2000", 'S', true, 100, 32767, Type_AO, 200000},
      {"an empty value field sends nothing", Protocol_iec, 0, Type_AO, "______", 'S', false, 0, 0, 0, -7},
      {"a value that is no number sends nothing", Protocol_iec, 0, Type_AO, "1x", 'S', false, 0, 0, 0, -7},
      {"DNP3 takes the direction and the type code", Protocol_dnp, 0, Type_AO, "0.5", 'S', true, 100, 1, Type_AO, -7},
      {"IEC BO_TIQO ON sends 103_INF_NR", Protocol_iec, 0, Type_BO_TIQO, "", 'S', true, 100, 5, Type_BO_TIQO, 5},
      {"Modbus BO_TIQO ON", Protocol_modbus, 0, Type_BO_TIQO, "", 'S', true, 100, 5, TC_kind_tiqo_output, 5},
      {"BO_TIQO OFF sends nothing", Protocol_iec, 0, Type_BO_TIQO, "", 'V', false, 0, 0, 0, -7},
      {"Modbus binary output OFF", Protocol_modbus, 0, Type_BO_S_SE, "", 'V', true, 100, 0, TC_kind_binary_output, 0},
      {"any letter but S is OFF", Protocol_iec_bal_d, 0, Type_BO_D_E, "", 'x', true, 100, 0, Type_BO_D_E, 0},
      {"IEC indication commanded like an output", Protocol_iec, 0, Type_BI_DBL, "", 'S', true, 100, 1, Type_BI_DBL, 1},
      {"Ralvo ON adds bit 0x80", Protocol_ralvo, 0, Type_BO_S_SE, "", 'S', true, 100 | 0x80, 0, TC_kind_point, -7},
      {"Courier-type OFF", Protocol_iec_cour, 0, Type_BO_S_SE, "", 'V', true, 100, 0, TC_kind_point, -7},
      {"a protocol without commands sends nothing", Protocol_meter, 0, Type_BO_S_SE, "", 'S', false, 0, 0, 0, -7},
  };
  for (const Slot_case& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    Object_record& o = Add_object(4100, c.type);
    o.MIN_MAST_V = 0;
    o.MAX_MAST_V = 100;
    o.Decimal_shift = c.prot_ver == 12 ? 1 : 0;
    o.k103_INF_NR = 5;
    o.AT_VALJ_TUUP = 2;
    if (std::string(c.what).find("OPC set-point is not") == 0) o.MIN_MAST_V = -100;
    Controller_record& k = Controller(c.protocol, c.prot_ver);
    k.TC_value = -7;
    Control(4100, c.typed).control_outp(c.letter);
    EXPECT_EQ(Channel_table[3].TC_request, c.sent ? 1 : 0);
    EXPECT_EQ(k.TC_object, c.object);
    EXPECT_EQ(k.TC_position, c.position);
    EXPECT_EQ(k.TC_operation_type, c.operation);
    EXPECT_FLOAT_EQ(k.TC_value, c.value);
    if (c.sent && c.protocol != Protocol_ralvo && c.protocol != Protocol_iec_cour) {
      EXPECT_EQ(k.TC_object_id, 4100);
      EXPECT_EQ(k.TC_object_name, "Objekt 4100");
      EXPECT_EQ(k.TC_output_kind, 2);
      EXPECT_EQ(o.Cur_type_id, c.type == Type_AO || c.type == Type_AO_SE ? 48 : 45);
    }
  }
}

struct Step_case {
  const char* what;
  uint8_t protocol;
  int16_t prot_ver;
  char letter;
  float loks;  // stored: the step / 100
  float max;
  bool current_known;
  bool sent;
  int32_t object;
  int16_t position;
};

TEST_F(Screens, AO_BOS_steps_from_the_measured_value_and_refuses_without_a_step) {
  const Step_case cases[] = {
      {"one step up", Protocol_iec, 0, 'S', 0.05f, 100, true, true, 100, 18022},
      {"one step down", Protocol_iec, 0, 'V', 0.05f, 100, true, true, 100, 14745},
      {"Modbus variant 4: full scale 31430, register below", Protocol_modbus, 4, 'S', 0.05f, 100, true, true, 99, 17286},
      {"a step of 0 is refused", Protocol_iec, 0, 'S', 0, 100, true, false, 0, 0},
      {"a negative step is refused", Protocol_iec, 0, 'S', -0.05f, 100, true, false, 0, 0},
      {"an empty range is refused", Protocol_iec, 0, 'S', 0.05f, 0, true, false, 0, 0},
      {"no measured value yet", Protocol_iec, 0, 'S', 0.05f, 100, false, false, 0, 0},
  };
  for (const Step_case& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    Object_record& measured = Add_object(5000, Type_AI, Mode_MOD_IEC);
    measured.Running = c.current_known ? 1 : 0;
    measured.Object_value_ring.Value[1] = 0.5;
    Object_record& o = Add_object(4200, Type_AO_BOS);
    o.LOKS = c.loks;
    o.MIN_MAST_V = 0;
    o.MAX_MAST_V = c.max;
    o.k103_INF_NR = 5000;
    Controller_record& k = Controller(c.protocol, c.prot_ver);
    Control(4200).control_outp(c.letter);
    EXPECT_EQ(Channel_table[3].TC_request, c.sent ? 1 : 0);
    EXPECT_EQ(k.TC_object, c.object);
    EXPECT_EQ(k.TC_position, c.position);
  }
}

TEST_F(Screens, Leftover_kind_waits_without_blocking_and_the_slot_is_looked_at_again) {
  struct Case {
    const char* what;
    std::function<void(Channel_record&, Controller_record&)> during_wait;
    bool sent;
  };
  const Case cases[] = {
      {"nothing happens meanwhile: the leftover is replaced", [](Channel_record&, Controller_record&) {}, true},
      {"a thread took a command meanwhile",
       [](Channel_record& ch, Controller_record& k) {
         ch.TC_time_count = 10;
         k.TC_operation_type = TC_in_progress;
       },
       false},
      {"a command was placed meanwhile", [](Channel_record& ch, Controller_record&) { ch.TC_request = 1; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    Add_object(4300, Type_BO_S_SE);
    Controller_record& k = Controller(Protocol_modbus, 0);
    Channel_record& ch = Channel_table[3];
    k.TC_operation_type = TC_kind_binary_output;  // placed, never taken
    k.TC_object = 55;
    TForm16_juhtimine& w = Control(4300);
    w.control_outp('S');
    ASSERT_EQ(waits, std::vector<int>{3000});
    EXPECT_TRUE(w.Command_waiting());
    EXPECT_EQ(k.TC_object, 55);
    // A second command during the wait is refused.
    w.control_outp('V');
    EXPECT_EQ(waits.size(), 1u);
    c.during_wait(ch, k);
    ASSERT_TRUE(pending);
    std::function<void()> fire = std::move(pending);
    fire();
    EXPECT_FALSE(w.Command_waiting());
    if (c.sent) {
      EXPECT_EQ(ch.TC_request, 1);
      EXPECT_EQ(k.TC_object, 100);
      EXPECT_EQ(k.TC_position, 1);
      EXPECT_EQ(k.TC_operation_type, TC_kind_binary_output);
    } else {
      EXPECT_EQ(k.TC_object, 55);
    }
  }
}

TEST_F(Screens, Control_refuses_while_a_command_of_the_channel_runs_and_clears_old_results) {
  Add_object(4400, Type_BO_S_SE);
  Controller_record& k = Controller(Protocol_iec, 0);
  Channel_table[3].TC_time_count = 4;
  Control(4400).control_outp('S');
  EXPECT_EQ(Channel_table[3].TC_request, 0);
  Channel_table[3].TC_time_count = 0;
  k.TC_operation_type = TC_refused;  // the result of an earlier command
  Control(4400).control_outp('S');
  EXPECT_EQ(Channel_table[3].TC_request, 1);
  EXPECT_TRUE(waits.empty());
}

TEST_F(Screens, Set_in_place_indications_hold_the_double_point_coding) {
  struct Case {
    uint8_t type;
    char letter;
    double value;
    uint8_t type_id;
  };
  for (const Case c : {Case{Type_BI_SGL_R, 'S', 2.0, 1}, Case{Type_BI_DBL_R, 'V', 1.0, 3},
                       Case{Type_BI_NGI, 'S', 2.0, 3}, Case{Type_BI_RO_NG, 'V', 1.0, 3}}) {
    Fresh();
    Object_record& o = Add_object(4500, c.type, Mode_IEC_RLV);
    o.YT_KONTR_1 = 3;
    o.YT_OBJ = 10;  // byte 2, bit 1 of station 3
    RLV_status_bytes[3][1] = 0x00;
    Control(4500).control_outp(c.letter);
    EXPECT_DOUBLE_EQ(o.Object_value_ring.Value[1], c.value);
    EXPECT_EQ(o.Object_value_ring.Type_id[1], c.type_id);
    EXPECT_EQ(o.Cur_type_id, c.type_id);
    EXPECT_EQ(o.Changed, 1);
    EXPECT_EQ(Object_save_request, 1);
    // A cleared bit is ON.
    EXPECT_EQ(RLV_status_bytes[3][1], c.letter == 'S' ? 0x00 : 0x02);
  }
}

TEST_F(Screens, Internal_objects_dial_hang_up_or_fall_through_to_their_type) {
  Channel_record& ch = Channel_table[5];
  ch.LOOMISE_BO_IEC_S = 77;
  Object_record& dial = Add_object(4600, Type_BO_S_SE, Mode_INTERNAL);
  dial.YT_OBJ = 77;
  Control(4600).control_outp('S');
  EXPECT_EQ(ch.Call_request, 1);
  EXPECT_EQ(ch.Dial_attempts, 2);
  ch.Call_request = 6;
  ch.Dial_attempts = 0;
  Control(4600).control_outp('S');  // connected: left alone
  EXPECT_EQ(ch.Call_request, 6);
  EXPECT_EQ(ch.Dial_attempts, 0);
  Control(4600).control_outp('V');
  EXPECT_EQ(ch.Call_request, 3);

  // Without a point number no channel without a connect object is dialled;
  // the statistics id without comm_errors_management is set in place.
  Channel_table[1].Call_request = 0;
  Object_record& stats = Add_object(999799, Type_BI_SGL_R, Mode_INTERNAL);
  Control(999799).control_outp('V');
  EXPECT_EQ(Channel_table[1].Call_request, 0);
  EXPECT_DOUBLE_EQ(stats.Object_value_ring.Value[1], 1.0);
  // An internal output of another type does nothing.
  Object_record& other = Add_object(4601, Type_BO_S_SE, Mode_INTERNAL);
  Control(4601).control_outp('S');
  EXPECT_EQ(other.Changed, 0);
}

TEST_F(Screens, Find_object_by_ID_takes_only_commanded_types) {
  Add_object(4700, Type_AI);
  Object_record& bo = Add_object(4700, Type_BO_S_E);
  TForm16_juhtimine& w = Control(4700);
  EXPECT_TRUE(w.Find_object_by_ID(4700));
  EXPECT_EQ(Current_object, &bo);
  EXPECT_FALSE(w.Find_object_by_ID(-1));
  EXPECT_EQ(Current_object, nullptr);
  Add_object(4701, Type_AO_T);
  EXPECT_FALSE(w.Find_object_by_ID(4701));
}

TEST_F(Screens, Board_lamp_only_for_indications_and_hints_follow) {
  Object_record& bo = Add_object(4800, Type_BO_S_SE);
  TForm16_juhtimine& w = Control(4800);
  EXPECT_TRUE(w.Handle("Off1"));
  EXPECT_EQ(w.Colour("Label7"), "black");
  EXPECT_EQ(bo.Board_cmd_pending, 0);
  Object_record& bi = Add_object(4801, Type_BI);
  Control(4801).Handle("ONtoBoard1");
  EXPECT_EQ(bi.Board_state, 0x12);
  EXPECT_EQ(bi.Board_cmd_pending, 1);
  EXPECT_FLOAT_EQ(bi.Board_value, 2);
  EXPECT_EQ(Mimic_refresh_flag, 1);
  EXPECT_EQ(w.Colour("Label8"), "green");
  w.Handle("Vlja1");
  EXPECT_EQ(w.Colour("Label7"), "red");
  EXPECT_EQ(w.Colour("Label8"), "black");
}

TEST_F(Screens, Activation_shows_the_value_field_for_set_points_only) {
  Add_object(4900, Type_AO);
  Add_object(4901, Type_BO_S_SE);
  struct Case {
    int32_t id;
    bool value, off_hints, on_hint;
  };
  for (const Case c : {Case{4900, true, false, true}, Case{4901, false, true, true}, Case{1, false, false, false}}) {
    TForm16_juhtimine& w = Control(c.id);
    w.FormActivate();
    EXPECT_EQ(w.Comp("MaskEdit1").visible, c.value);
    EXPECT_EQ(w.Comp("Label9").visible, c.value);
    EXPECT_EQ(w.Comp("Label5").visible, c.off_hints);
    EXPECT_EQ(w.Comp("Label7").visible, c.off_hints);
    EXPECT_EQ(w.Comp("Label8").visible, c.on_hint);
  }
}

// --- Live object view ---------------------------------------------------------

TEST(Live_view_texts, Time_value_and_address_texts) {
  const struct {
    uint8_t source;
    const char* text;
  } times[] = {{Slot_source_device, "5.3.24   7:8:9.45"},
               {Slot_source_invalid, "?5.3.24   7:8:9.45?"},
               {Slot_source_own_clock, "5.3.24   7:8:9.45!"}};
  for (const auto& t : times) {
    Slot_time st;
    st.Day = 5;
    st.Month = 3;
    st.Year = 24;
    st.Hour = 7;
    st.Minute = 8;
    st.Milliseconds = 9045;
    st.Source = t.source;
    EXPECT_EQ(Slot_time_text(st), t.text);
  }
  EXPECT_EQ(Slot_time_text(Slot_time{}), "") << "no value has come with a time";
  EXPECT_EQ(Object_value_text(Type_AI, 3.14159265358), "3.1415927");
  EXPECT_EQ(Object_value_text(Type_AI, 2), "2");
  EXPECT_EQ(Object_value_text(Type_TIME, 86400.4), "02.01.1970 00:00:00");
  Object_record o;
  o.TUUP = Type_BO_TIQO;
  o.AT_OBJ = 12;
  o.k103_INF_NR = 5;
  EXPECT_EQ(Object_address_text(o), "12-5");
  o.TUUP = Type_BI;
  o.KONV_TUUP = Mode_MOD_IEC;
  o.AT_VALJ_TUUP = 3;
  EXPECT_EQ(Object_address_text(o), "12-3");
  o.TUUP = Type_AI;
  EXPECT_EQ(Object_address_text(o), "12");
}

class Live_view : public Screens {
 protected:
  TForm3_IEC_objects& View() { return static_cast<TForm3_IEC_objects&>(*Create_window("TForm3_IEC_objects")); }
  Ui_grid& Grid() { return View().Grid("StringGrid1"); }
};

TEST_F(Live_view, Rows_follow_load_order_and_changes_made_while_hidden_are_drawn_when_shown) {
  Object_record& a = Add_object(10, Type_AI);
  Object_record& b = Add_object(20, Type_BI);
  // Sorted the other way round than loaded.
  a.Seq_no = 2;
  b.Seq_no = 1;
  b.INVERSIOON = 1;
  View().Timer1Timer();  // no thread configured: every thread "runs"
  EXPECT_EQ(Grid().Cell(0, 1), "20");
  EXPECT_EQ(Grid().Cell(6, 1), "¤Objekt 20");
  EXPECT_EQ(Grid().Cell(0, 2), "10");
  EXPECT_EQ(View().Row_count("StringGrid1"), 2u);

  a.Object_value_ring.Value[1] = 1.5;
  a.Object_value_ring.Quality[1] = 0x80;
  a.Changed = 1;
  b.Changed = 1;
  View().Timer1Timer();  // hidden: nothing drawn, nothing lost
  EXPECT_EQ(Grid().Cell(8, 2), " ");
  EXPECT_EQ(a.Changed, 1);
  View().Show();
  View().Timer1Timer();
  EXPECT_EQ(Grid().Cell(8, 2), "1.5");
  EXPECT_EQ(Grid().Cell(9, 2), "128");
  EXPECT_EQ(a.Changed, 0);
  EXPECT_EQ(b.Changed, 0);
  EXPECT_NE(View().Comp("Label1").text, "");
}

TEST_F(Live_view, A_row_that_shows_another_object_says_Error) {
  Object_record& a = Add_object(10, Type_AI);
  View().Timer1Timer();
  View().Show();
  Grid().Set_cell(5, 1, "99");  // the table now holds another object there
  a.Changed = 1;
  View().Timer1Timer();
  EXPECT_EQ(Grid().Cell(6, 1), "Error");
  EXPECT_EQ(Grid().Cell(8, 1), " ");
}

TEST_F(Live_view, Rebuild_waits_until_every_thread_runs) {
  Add_object(10, Type_AI);
  Channel_table[1].In_use = 1;  // its thread does not run
  Channel_table[1].Protocol_code = Protocol_iec;
  View().Timer1Timer();
  EXPECT_EQ(Grid().Cell(0, 1), "");
  EXPECT_EQ(IEC_objects_rebuild_flag, 1);
  Channel_table[1].In_use = 0;
  View().Timer1Timer();
  EXPECT_EQ(Grid().Cell(0, 1), "10");
  EXPECT_EQ(IEC_objects_rebuild_flag, 0);
}

TEST_F(Live_view, Control_window_opens_from_indication_and_output_rows_only) {
  Add_object(10, Type_AI);
  Add_object(20, Type_BI);
  Add_object(30, Type_AO);
  View().Rebuild_object_grid();
  TForm16_juhtimine& control = Control(0);
  View().Cell_selected("StringGrid1", 1);
  View().Handle("Llita1");
  EXPECT_FALSE(control.visible);
  View().Cell_selected("StringGrid1", 2);
  View().Handle("Llita1");
  EXPECT_TRUE(control.visible);
  EXPECT_EQ(control.Comp("Label2").text, "20");
  EXPECT_EQ(control.Comp("Label4").text, "Objekt 20");
  EXPECT_EQ(control.Colour("Label2"), "blue");
  // Another cell hides it; an output row opens it in red.
  View().Cell_selected("StringGrid1", 3);
  EXPECT_FALSE(control.visible);
  View().Handle("Button1");
  EXPECT_EQ(control.Colour("Label4"), "red");
  EXPECT_TRUE(control.Comp("MaskEdit1").visible);
}

TEST_F(Live_view, Counter_reset_resets_the_object_drawn_in_the_row) {
  Object_record& a = Add_object(10, Type_AI);
  Object_record& b = Add_object(20, Type_AI);
  a.Seq_no = 2;
  b.Seq_no = 1;
  a.MUUTUSI = 5;
  b.MUUTUSI = 9;
  View().Rebuild_object_grid();
  View().Show();
  View().Grid("StringGrid2").Set_cell(0, 1, "0");  // the row of object 20
  Save_object_counters();
  EXPECT_EQ(b.MUUTUSI, 0);
  EXPECT_EQ(a.MUUTUSI, 5);
  EXPECT_EQ(Grid().Cell(11, 1), "0");

  View().Button2Click();
  EXPECT_EQ(View().Grid("StringGrid2").Cell(0, 1), "0");
  EXPECT_EQ(View().Grid("StringGrid2").Cell(0, 2), "0");
}

// --- Lower-level channel state window ----------------------------------------

// An object that had no value since the load shows its quality alone: no
// value of 0 and no time of day 0; its first value shows whole.
TEST_F(Live_view, An_object_that_never_had_a_value_shows_no_made_up_value_or_time) {
  Object_record& a = Add_object(10, Type_AI);
  a.Object_value_ring.Quality[1] = 0x40;
  a.Object_value_ring.Type_id[1] = 9;
  a.Cur_type_id = 9;
  a.Newest_slot = 1;
  a.Changed = 1;
  View().Show();
  View().Timer1Timer();
  a.Changed = 1;
  View().Timer1Timer();
  EXPECT_EQ(Grid().Cell(8, 1), "");
  EXPECT_EQ(Grid().Cell(9, 1), "64");
  EXPECT_EQ(Grid().Cell(10, 1), "");
  Slot_time t;
  t.Day = 24;
  t.Month = 12;
  t.Year = 26;
  t.Hour = 8;
  t.Milliseconds = 1500;
  a.Object_value_ring.Value[1] = 0;
  a.Object_value_ring.Quality[1] = 0;
  a.Object_value_ring.Time[1] = t;
  a.Changed = 1;
  View().Timer1Timer();
  EXPECT_EQ(Grid().Cell(8, 1), "0") << "a real 0";
  EXPECT_EQ(Grid().Cell(10, 1), "24.12.26   8:0:1.500");
}

class State_window : public Screens {
 protected:
  // Channel 2 with controller 7 (station 4) in slot 1 and controller 8 in slot 3.
  void Two_controllers() {
    Channel_record& ch = Channel_table[2];
    ch.Kanal = 2;
    ch.In_use = 1;
    ch.Port = 5;
    ch.Protocol_code = Protocol_iec;
    ch.Slot[1].In_use = 1;
    ch.Slot[1].Kontr = 7;
    ch.Slot[1].Retr_aadr = 4;
    ch.Slot[1].Link_aadr = 21;
    ch.Slot[3].In_use = 1;
    ch.Slot[3].Kontr = 8;
    ch.Slot[3].Retr_aadr = 5;
  }
  TForm4_downdevice_state& W() {
    return static_cast<TForm4_downdevice_state&>(*Create_window("TForm4_downdevice_state"));
  }
  Ui_grid& Grid() { return W().Grid("StringGrid1"); }
  size_t Beeps() {
    size_t n = 0;
    for (const auto& c : sys.Calls()) n += c == "beep 600 500";
    return n;
  }
};

TEST_F(State_window, Transitions_set_flags_alarm_texts_and_one_beep_per_pass) {
  struct Case {
    const char* what;
    uint8_t state;
    bool dialup_pool;
    bool shown;
    uint8_t station_flag;  // of station 4 after the pass (it starts at 9)
    uint8_t alarm;         // Beep_enabled after the pass (it starts at 0)
    const char* text;
    bool warning;
  };
  const Case cases[] = {
      {"running, shown", State_working, false, true, 0, 0, "OK", false},
      {"running, hidden: flags cleared, text kept", State_working, false, false, 0, 0, " ", false},
      {"stopped, shown", State_failed, false, true, 1, 1, "Seisab", true},
      {"stopped, hidden: flags and alarm, no text", State_failed, false, false, 1, 1, " ", true},
      {"stopped on a dial-up pool: alarm, no flags", State_failed, true, true, 9, 1, "Seisab", true},
      {"suspect state shows a hyphen", Contr_state_no_104_link, false, true, 9, 0, "-", false},
      {"channel failed", State_channel_failed, false, false, 9, 0, "Failed", false},
      {"tested 104 link shows OK, flags alone", Contr_state_104_tested, false, true, 9, 0, "OK", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    Two_controllers();
    Channel_table[2].Dialup_pool = c.dialup_pool ? 1 : 0;
    Channel_table[2].Slot[1].Contr_state = c.state;
    RLV_station_flags[4] = 9;
    Beep_enabled = 0;
    Main_window_base main("TForm2_main", "PXR");
    if (c.shown) W().Show();
    W().Timer1Timer();
    EXPECT_EQ(RLV_station_flags[4], c.station_flag);
    EXPECT_EQ(Beep_enabled, c.alarm);
    EXPECT_EQ(Grid().Cell(6, 1), c.text);
    EXPECT_EQ(main.Comp("Image1").visible, c.warning);
    EXPECT_EQ(main.Comp("Label3").visible, c.warning);
    EXPECT_EQ(Beeps(), c.alarm ? 1u : 0u);
    sys.Clear();
  }
}

TEST_F(State_window, Two_stopped_controllers_beep_once_and_a_stop_is_flagged_once) {
  Two_controllers();
  Channel_table[2].Slot[1].Contr_state = State_failed;
  Channel_table[2].Slot[3].Contr_state = State_failed;
  W().Show();
  W().Timer1Timer();
  EXPECT_EQ(Beeps(), 1u);
  EXPECT_EQ(RLV_station_flags[5], 1);
  EXPECT_EQ(W().Row_state_mark(1), 1);
  // Still stopped: the flags are not set again, the alarm beeps on.
  RLV_station_flags[5] = 0;
  W().Timer1Timer();
  EXPECT_EQ(RLV_station_flags[5], 0);
  EXPECT_EQ(Beeps(), 2u);
  W().Handle("Button1");  // "Heli maha !"
  W().Timer1Timer();
  EXPECT_EQ(Beeps(), 2u);
  // Running again clears the flags.
  Channel_table[2].Slot[3].Contr_state = State_working;
  RLV_station_flags[5] = 1;
  W().Timer1Timer();
  EXPECT_EQ(RLV_station_flags[5], 0);

  Conf.without_error_beep = 1;
  Channel_table[2].Slot[3].Contr_state = State_failed;
  W().Timer1Timer();
  EXPECT_EQ(Beep_enabled, 0);
}

TEST_F(State_window, Gprs_prefix_and_a_hidden_row_that_no_longer_matches) {
  Two_controllers();
  Channel_table[2].Protocol_code = Protocol_iec_gprs;
  Channel_table[2].Slot[1].Contr_state = State_not_yet_known;
  W().Show();
  W().Timer1Timer();
  EXPECT_EQ(Grid().Cell(6, 1), "N: -");
  W().Hide();
  Channel_table[2].Slot[1].Kontr = 70;  // reloaded, not yet rebuilt
  Channel_table[2].Slot[1].Contr_state = State_failed;
  RLV_station_flags[4] = 0;
  W().Timer1Timer();
  EXPECT_EQ(Grid().Cell(6, 1), "Jama!");
  EXPECT_EQ(RLV_station_flags[4], 0);
}

TEST_F(State_window, Counter_reset_waits_until_the_window_is_shown) {
  Two_controllers();
  Controller_record& k = Channel_table[2].Slot[1];
  k.Error_count = 12;
  k.Request_count = 40;
  k.Oleku_BI_IEC_S = 3000;
  W().Grid("StringGrid2").Set_cell(0, 1, "0");
  W().Timer1Timer();
  EXPECT_EQ(k.Error_count, 12);
  EXPECT_EQ(Channel_status_changed, 0);
  W().Show();
  W().Timer1Timer();
  EXPECT_EQ(k.Error_count, 0);
  EXPECT_FLOAT_EQ(k.Request_count, 0);
  EXPECT_EQ(Channel_status_changed, 1);
  EXPECT_EQ(Grid().Cell(5, 1), "0");
  EXPECT_NE(W().Grid("StringGrid2").Cell(0, 1), "0");
  EXPECT_EQ(Grid().Cell(5, 2), "0");  // the other row shows its own count

  W().Handle("Button2");
  EXPECT_EQ(W().Grid("StringGrid2").Cell(0, 2), "0");
}

TEST_F(State_window, A_controller_never_reset_has_an_empty_reset_time) {
  Two_controllers();
  Channel_table[2].Slot[3].Error_reset_time = Time_record_to_date_time(Time_record{2026, 12, 4, 24, 9, 30, 0, 0});
  W().Show();
  W().Timer1Timer();
  EXPECT_EQ(W().Grid("StringGrid2").Cell(0, 1), "");
  EXPECT_EQ(W().Grid("StringGrid2").Cell(0, 2).rfind("24.12.2026 09:30:00", 0), 0u) << W().Grid("StringGrid2").Cell(0, 2);
}

TEST_F(State_window, Rows_are_the_in_use_controllers_of_channels_in_use_or_in_a_dial_up_pool) {
  Two_controllers();
  Channel_table[4].Dialup_pool = 1;
  Channel_table[4].Kanal = 4;
  Channel_table[4].Slot[2].In_use = 1;
  Channel_table[4].Slot[2].Kontr = 40;
  Channel_table[6].Slot[1].In_use = 1;  // channel neither in use nor pooled
  Channel_table[6].Slot[1].Kontr = 60;
  EXPECT_EQ(W().Row_count("StringGrid1"), 3u);
  EXPECT_EQ(Grid().Cell(1, 1), "7");
  EXPECT_EQ(Grid().Cell(2, 1), "5");
  EXPECT_EQ(Grid().Cell(3, 1), "21");
  EXPECT_EQ(Grid().Cell(1, 2), "8");
  EXPECT_EQ(Grid().Cell(1, 3), "40");
}

// --- Upper-level channel state window -----------------------------------------

TEST(Upper_state_texts, Link_states) {
  Reset_UI_texts();
  const std::pair<uint8_t, const char*> cases[] = {
      {0, "OK"}, {1, "Seisab"}, {3, "Seisab"}, {251, "Failed"}, {255, "-"}};
  for (const auto& [state, text] : cases) EXPECT_EQ(Upper_link_state_text(state), text) << int{state};
}

TEST_F(Screens, Upper_window_lists_channels_in_use_and_refreshes_while_shown) {
  auto& w = static_cast<TForm8_upper_channels&>(*Create_window("TForm8_upper_channels"));
  w.Timer1Timer();
  EXPECT_EQ(w.Row_count("StringGrid1"), 1u);  // one blank row
  EXPECT_EQ(w.Grid("StringGrid1").Cell(0, 1), " ");
  Upper_channel_table[2].In_use = 1;
  Upper_channel_table[2].Kanal = 12;
  Upper_channel_table[2].Port = 104;
  Upper_channel_table[2].KOMMENTAAR = "127.0.0.1";
  Upper_channel_table[2].Link_state = 0;
  EXPECT_FALSE(w.Timer1.Enabled());
  w.Show();
  EXPECT_TRUE(w.Timer1.Enabled());
  w.Init_DP_status_grid();  // the thread of the channel does not run here
  w.Timer1Timer();
  EXPECT_EQ(w.Grid("StringGrid1").Cell(0, 1), "12");
  EXPECT_EQ(w.Grid("StringGrid1").Cell(1, 1), "104");
  EXPECT_EQ(w.Grid("StringGrid1").Cell(3, 1), "OK");
  w.Hide();
  EXPECT_FALSE(w.Timer1.Enabled());
}

}  // namespace

namespace {

TEST_F(Screens, Statistics_reset_objects_and_the_failure_reset_object) {
  // The statistics objects of a slot: its base + 4 resets it, but only with
  // comm_errors_management on.
  Channel_table[4].In_use = 1;
  Controller_record& k = Channel_table[4].Slot[6];
  k.In_use = 1;
  k.Oleku_BI_IEC_S = 3000;
  k.Error_count = 5;
  Add_object(3004, Type_BO_S_SE, Mode_INTERNAL);
  Control(3004).control_outp('S');
  EXPECT_EQ(k.Error_count, 5);
  Conf.comm_errors_management = 1;
  Control(3004).control_outp('S');
  EXPECT_EQ(k.Error_count, 0);
  EXPECT_EQ(Status_view_rebuild_flag, 1);
  EXPECT_EQ(Channel_status_changed, 1);

  // An authority object of type 28 switches and is then set in place.
  Object_record& authority = Add_object(999811, Type_BI_SGL_R, Mode_INTERNAL);
  Control(999811).control_outp('S');
  EXPECT_DOUBLE_EQ(authority.Object_value_ring.Value[1], 2.0);

  // The failure reset object acts only with an IEC or Courier-type channel
  // in use and no hold-off running.
  Object_record& latched = Add_object(3100, Type_BI_F, Mode_IEC_IEC);
  latched.Failure_latch = 1;
  Add_object(3101, Type_BO_S_SE, Mode_RST_BI_F);
  Channel_table[4].Protocol_code = Protocol_modbus;
  Control(3101).control_outp('S');
  EXPECT_EQ(latched.Failure_latch, 1);
  Channel_table[4].Protocol_code = Protocol_iec_cour;
  Ack_reset_countdown = 3;
  Control(3101).control_outp('S');
  EXPECT_EQ(latched.Failure_latch, 1);
  Ack_reset_countdown = 0;
  Control(3101).control_outp('S');
  EXPECT_EQ(latched.Failure_latch, 0);
}

}  // namespace
