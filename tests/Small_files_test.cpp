#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/Serial_tables.h"
#include "core/Settings_file.h"
#include "program/Shared_state.h"
#include "core/Small_files.h"

namespace {

// Every test gets a fresh working folder of its own under /tmp (with the
// configuration folder "config/" in it); Conf, Working_folder, the values of
// the small files and the time-out tables are put back afterwards.
class Small_files : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset_shared_state();
    saved_conf_ = Conf;
    saved_folder_ = Working_folder;
    saved_conc_ = Own_concentrator_number;
    saved_t1_ = Tariff_time_1;
    saved_t2_ = Tariff_time_2;
    saved_d1_ = St_delay_1;
    saved_d2_ = St_delay_2;
    char name[] = "/tmp/pxr_small_files_XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    folder_ = std::string(name) + "/";
    std::filesystem::create_directory(folder_ + "config");
    Working_folder = folder_;
    Set_default_timeouts_tables();
  }
  void TearDown() override {
    Conf = saved_conf_;
    Working_folder = saved_folder_;
    Own_concentrator_number = saved_conc_;
    Tariff_time_1 = saved_t1_;
    Tariff_time_2 = saved_t2_;
    St_delay_1 = saved_d1_;
    St_delay_2 = saved_d2_;
    Set_default_timeouts_tables();
    std::error_code ec;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
  }
  // Writes the bytes as they stand (the files are single-byte on disk).
  void Write(const std::string& name, const std::string& content) {
    std::ofstream(folder_ + name, std::ios::binary) << content;
  }
  // A copy of the default tables, for comparisons.
  static void Defaults(Timeouts_table& comm, Timeouts_table& modem) {
    Set_default_timeouts_tables();
    std::copy(&Comm_timeouts_table[0][0], &Comm_timeouts_table[0][0] + 5 * 13, &comm[0][0]);
    std::copy(&Modem_timeouts_table[0][0], &Modem_timeouts_table[0][0] + 5 * 13, &modem[0][0]);
  }

  std::string folder_;

 private:
  Settings saved_conf_;
  std::string saved_folder_;
  uint8_t saved_conc_ = 0;
  Tariff_time saved_t1_, saved_t2_;
  int16_t saved_d1_ = 0, saved_d2_ = 0;
};

}  // namespace

TEST_F(Small_files, Missing_files_give_the_defaults) {
  Conf.db_name = "other";
  Conf.data_path = "/elsewhere/";
  Conf.shutdown_port = 17;
  Conf.Reboot_on_restart = 0;
  Conf.Max_failures = 9;
  Own_concentrator_number = 7;
  Tariff_time_1 = {1, 2};
  Tariff_time_2 = {3, 4};
  St_delay_1 = 123;
  St_delay_2 = 45;
  Read_param_file();
  EXPECT_EQ(Conf.db_name, "Rlv_Gate");
  EXPECT_EQ(Conf.data_path, folder_);
  EXPECT_EQ(Conf.shutdown_port, 0);
  EXPECT_EQ(Own_concentrator_number, 0);
  EXPECT_EQ(Tariff_time_1, (Tariff_time{23, 0}));
  EXPECT_EQ(Tariff_time_2, (Tariff_time{7, 0}));
  // Not defaults of Read_param_file: unchanged.
  EXPECT_EQ(Conf.Reboot_on_restart, 0);
  EXPECT_EQ(Conf.Max_failures, 9);
  EXPECT_EQ(St_delay_1, 123);
  EXPECT_EQ(St_delay_2, 45);

  Comm_timeouts_table[2][3] = 99;
  Read_timeouts_file();
  EXPECT_EQ(Comm_timeouts_table[2][3], 99);
  EXPECT_EQ(Modem_timeouts_table[2][3], 6245);
}

TEST_F(Small_files, Values_at_program_load) {
  // The start values before any file is read (saved by SetUp from the
  // program's first state unless another test changed them; the tests put
  // them back).
  Tariff_time t1 = Tariff_time_1, t2 = Tariff_time_2;
  EXPECT_EQ(t1, (Tariff_time{23, 0}));
  EXPECT_EQ(t2, (Tariff_time{7, 0}));
  EXPECT_EQ(St_delay_1, 2000);
  EXPECT_EQ(St_delay_2, 800);
}

TEST_F(Small_files, Param_alias_comment_folder_and_reset) {
  Conf.Reboot_on_restart = 0;
  Write("param.txt", "Alias_1;the database\r\n/srv/G_Data\r\nRESET\r\n");
  Read_param_file();
  EXPECT_EQ(Conf.db_name, "Alias_1");
  EXPECT_EQ(Conf.data_path, "/srv/G_Data/");
  EXPECT_EQ(Conf.Reboot_on_restart, 1);
}

TEST_F(Small_files, Param_lower_case_reset_changes_nothing) {
  Conf.Reboot_on_restart = 0;
  Write("param.txt", "Alias\n/srv/Data\nreset\n");
  Read_param_file();
  EXPECT_EQ(Conf.Reboot_on_restart, 0);
  // Blanks are not removed: "RESET " is not "RESET"; a comment is cut.
  Write("param.txt", "Alias\n/srv/Data\nRESET \n");
  Read_param_file();
  EXPECT_EQ(Conf.Reboot_on_restart, 0);
  Write("param.txt", "Alias\n/srv/Data\nRESET; reboot when failing\n");
  Read_param_file();
  EXPECT_EQ(Conf.Reboot_on_restart, 1);
}

TEST_F(Small_files, Param_all_lines) {
  Conf.Watchdog_rearm = 0;
  Conf.Watchdog_device_on = 0;
  Conf.Max_failures = 3;
  Conf.offline_control = 0;
  Conf.offline_dial_out = 0;
  Write("param.txt",
        " My Alias \n"          // 1: blanks kept
        "/Data/Mixed Case\n"    // 2: letter case kept
        "NORESET\n"             // 3
        "WATCHDOG;on\n"         // 4
        "261\n"                 // 5: low byte 5
        "free text\n"           // 6
        "12345\n"               // 7: ignored
        "-2\n"                  // 8
        "BOCA_DTR_DCD\n"        // 9
        "SEPARATE_DIAL_OUT\n"   // 10
        "RESET\n");             // 11: ignored
  Conf.Reboot_on_restart = 0;
  Read_param_file();
  EXPECT_EQ(Conf.db_name, " My Alias ");
  EXPECT_EQ(Conf.data_path, "/Data/Mixed Case/");
  EXPECT_EQ(Conf.Reboot_on_restart, 0);
  EXPECT_EQ(Conf.Watchdog_rearm, 1);
  EXPECT_EQ(Conf.Watchdog_device_on, 1);
  EXPECT_EQ(Conf.Max_failures, 5);
  EXPECT_EQ(Conf.shutdown_port, -2);
  EXPECT_EQ(Conf.offline_control, 1);
  EXPECT_EQ(Conf.offline_dial_out, 1);
}

TEST_F(Small_files, Param_numbers_that_are_not_whole_are_ignored) {
  Conf.Max_failures = 3;
  Write("param.txt", "A\nB\n\n\nabc\n\n\n0x10\nboca_dtr_dcd\nseparate_dial_out\n");
  Conf.offline_control = 0;
  Conf.offline_dial_out = 0;
  Read_param_file();
  EXPECT_EQ(Conf.Max_failures, 3);
  EXPECT_EQ(Conf.shutdown_port, 0);
  EXPECT_EQ(Conf.offline_control, 0);
  EXPECT_EQ(Conf.offline_dial_out, 0);
  // Blanks around a number are trimmed; a 16-bit value wraps.
  Write("param.txt", "A\nB\n\n\n 7 \n\n\n70000\n");
  Read_param_file();
  EXPECT_EQ(Conf.Max_failures, 7);
  EXPECT_EQ(Conf.shutdown_port, 4464);
  // A file of one line sets only the alias; data_path keeps its default.
  Write("param.txt", "Only\n");
  Read_param_file();
  EXPECT_EQ(Conf.db_name, "Only");
  EXPECT_EQ(Conf.data_path, folder_);
  // An empty (or comment-only) second line must not make the root folder the
  // data folder.
  Write("param.txt", "Alias\n;old folder\n");
  Read_param_file();
  EXPECT_EQ(Conf.data_path, folder_);
}

TEST_F(Small_files, Conc_file) {
  Write("config/conc.txt", "258\r\n");
  Read_conc_file();
  EXPECT_EQ(Own_concentrator_number, 2);
  Write("config/conc.txt", " 12 \n99\n");
  Read_conc_file();
  EXPECT_EQ(Own_concentrator_number, 12);
  Write("config/conc.txt", "-1\n");
  Read_conc_file();
  EXPECT_EQ(Own_concentrator_number, 255);
  Write("config/conc.txt", "abc\n5\n");
  Read_conc_file();
  EXPECT_EQ(Own_concentrator_number, 0);
  Own_concentrator_number = 9;
  Write("config/conc.txt", "");
  Read_conc_file();
  EXPECT_EQ(Own_concentrator_number, 0);
  // Through Read_param_file too.
  Write("config/conc.txt", "4\n");
  Read_param_file();
  EXPECT_EQ(Own_concentrator_number, 4);
}

TEST_F(Small_files, Conc_file_lies_in_the_configuration_folder) {
  Write("conc.txt", "3\n");
  Own_concentrator_number = 9;
  Read_conc_file();
  EXPECT_EQ(Own_concentrator_number, 0);
}

TEST_F(Small_files, Tariff_times) {
  Write("Tariff_t.txt", "22:30\r\n6:45\r\n");
  Read_param_file();
  EXPECT_EQ(Tariff_time_1, (Tariff_time{22, 30}));
  // "6:" is not a whole number: 07:00 stays.
  EXPECT_EQ(Tariff_time_2, (Tariff_time{7, 0}));

  // A comment is cut; a minute that is not a whole number keeps the minute;
  // further lines are ignored.
  Write("Tariff_t.txt", "21:15;evening\n08:xx\n10:10\n");
  Read_param_file();
  EXPECT_EQ(Tariff_time_1, (Tariff_time{21, 15}));
  EXPECT_EQ(Tariff_time_2, (Tariff_time{8, 0}));

  Write("Tariff_t.txt", "ab:30\n06\n");
  Read_param_file();
  EXPECT_EQ(Tariff_time_1, (Tariff_time{23, 0}));
  EXPECT_EQ(Tariff_time_2, (Tariff_time{6, 0}));

  // Any separator: characters 1-2 and 4-5.
  Write("Tariff_t.txt", "23.59\n05-07trailing\n");
  Read_param_file();
  EXPECT_EQ(Tariff_time_1, (Tariff_time{23, 59}));
  EXPECT_EQ(Tariff_time_2, (Tariff_time{5, 7}));
}

TEST_F(Small_files, St_delays) {
  St_delay_1 = 2000;
  St_delay_2 = 800;
  Write("st_delay.txt", "1500\n600\n7\n");
  Read_param_file();
  EXPECT_EQ(St_delay_1, 1500);
  EXPECT_EQ(St_delay_2, 600);
  // A line that is not a whole number leaves that value; reading goes on.
  Write("st_delay.txt", "fast\n700\n");
  Read_param_file();
  EXPECT_EQ(St_delay_1, 1500);
  EXPECT_EQ(St_delay_2, 700);
  // No comment cutting: "100;x" is not a whole number.
  Write("st_delay.txt", "100;x\n 900 \n");
  Read_param_file();
  EXPECT_EQ(St_delay_1, 1500);
  EXPECT_EQ(St_delay_2, 900);
  Write("st_delay.txt", "70000\n");
  Read_param_file();
  EXPECT_EQ(St_delay_1, 4464);
  EXPECT_EQ(St_delay_2, 900);
}

TEST_F(Small_files, Timeouts_value_line_with_three_values) {
  Timeouts_table comm, modem;
  Defaults(comm, modem);
  Write("timeouts.txt", "Read interval\n300, 300 ,300\n");
  Read_timeouts_file();
  for (int b = 1; b <= 12; ++b)
    EXPECT_EQ(Comm_timeouts_table[0][b], b <= 3 ? 300 : comm[0][b]) << b;
  for (int r = 1; r < 5; ++r)
    for (int b = 0; b <= 12; ++b) EXPECT_EQ(Comm_timeouts_table[r][b], comm[r][b]);
}

TEST_F(Small_files, Timeouts_file_of_three_lines_changes_only_the_first_row) {
  Timeouts_table comm, modem;
  Defaults(comm, modem);
  Write("timeouts.txt", "caption\r\n1 2 3 4 5 6 7 8 9 10 11 12\r\ncaption 2\r\n");
  Read_timeouts_file();
  for (int b = 1; b <= 12; ++b) EXPECT_EQ(Comm_timeouts_table[0][b], b);
  EXPECT_EQ(Comm_timeouts_table[0][0], 0);
  for (int r = 1; r < 5; ++r)
    for (int b = 0; b <= 12; ++b) EXPECT_EQ(Comm_timeouts_table[r][b], comm[r][b]);
  for (int r = 0; r < 5; ++r)
    for (int b = 0; b <= 12; ++b) EXPECT_EQ(Modem_timeouts_table[r][b], modem[r][b]);
}

TEST_F(Small_files, Timeouts_full_file_fills_both_tables) {
  std::string text;
  for (int pair = 0; pair < 10; ++pair) {
    text += "row " + std::to_string(pair) + "\n";
    for (int b = 1; b <= 13; ++b) text += std::to_string(pair * 100 + b) + " ";  // 13th ignored
    text += "\n";
  }
  text += "extra\n1 1 1 1 1 1 1 1 1 1 1 1\n";  // beyond 20 lines: ignored
  Write("timeouts.txt", text);
  Read_timeouts_file();
  for (int r = 0; r < 5; ++r)
    for (int b = 1; b <= 12; ++b) {
      EXPECT_EQ(Comm_timeouts_table[r][b], r * 100 + b);
      EXPECT_EQ(Modem_timeouts_table[r][b], (r + 5) * 100 + b);
    }
  EXPECT_EQ(Comm_timeouts_table[0][0], 0);
}

TEST_F(Small_files, Timeouts_separators_and_bad_tokens) {
  Timeouts_table comm, modem;
  Defaults(comm, modem);
  Write("timeouts.txt",
        "row 1: separators only\n"
        " ,\t!\"#$%&'()*+,\n"
        "row 2: empty\n"
        "\n"
        "row 3: a bad token ends the line\n"
        "5 6 x7 8\n"
        "row 4: signs\n"
        "-5+6,70000,1-2,9\n"
        "row 5: read on after a bad token\n"
        "11;12\n");
  Read_timeouts_file();
  for (int b = 0; b <= 12; ++b) {
    EXPECT_EQ(Comm_timeouts_table[0][b], comm[0][b]);
    EXPECT_EQ(Comm_timeouts_table[1][b], comm[1][b]);
  }
  EXPECT_EQ(Comm_timeouts_table[2][1], 5);
  EXPECT_EQ(Comm_timeouts_table[2][2], 6);
  for (int b = 3; b <= 12; ++b) EXPECT_EQ(Comm_timeouts_table[2][b], comm[2][b]);
  // "+" is a separator, "-" belongs to the token; a value wraps to 16 bits.
  EXPECT_EQ(Comm_timeouts_table[3][1], -5);
  EXPECT_EQ(Comm_timeouts_table[3][2], 6);
  EXPECT_EQ(Comm_timeouts_table[3][3], 4464);
  EXPECT_EQ(Comm_timeouts_table[3][4], comm[3][4]);  // "1-2" ends the line
  EXPECT_EQ(Comm_timeouts_table[3][5], comm[3][5]);
  // ";" (code 59) is no separator: "11;12" is one bad token.
  for (int b = 0; b <= 12; ++b) EXPECT_EQ(Comm_timeouts_table[4][b], comm[4][b]);
}

TEST_F(Small_files, Timeouts_line_read_up_to_255_characters) {
  Timeouts_table comm, modem;
  Defaults(comm, modem);
  // Character 255 is the first "7"; the rest of the line is not read.
  Write("timeouts.txt", "c\n" + std::string(254, ' ') + "77 88\n");
  Read_timeouts_file();
  EXPECT_EQ(Comm_timeouts_table[0][1], 7);
  EXPECT_EQ(Comm_timeouts_table[0][2], comm[0][2]);
}

TEST_F(Small_files, Load_order_of_the_configuration) {
  // "timeouts.txt" first, then "param.txt" with its companions, as
  // Load_configuration does; each file only touches its own values.
  Write("timeouts.txt", "c\n1\nc\n2\nc\n3\nc\n4\nc\n5\nc\n6\n");
  Write("param.txt", "Gate\n/data\n");
  Write("config/conc.txt", "3\n");
  Write("Tariff_t.txt", "22:00\n06:00\n");
  Write("st_delay.txt", "1000\n500\n");
  Read_timeouts_file();
  Read_param_file();
  EXPECT_EQ(Comm_timeouts_table[4][1], 5);
  EXPECT_EQ(Modem_timeouts_table[0][1], 6);
  EXPECT_EQ(Modem_timeouts_table[1][1], 200);
  EXPECT_EQ(Conf.db_name, "Gate");
  EXPECT_EQ(Conf.data_path, "/data/");
  EXPECT_EQ(Own_concentrator_number, 3);
  EXPECT_EQ(Tariff_time_1, (Tariff_time{22, 0}));
  EXPECT_EQ(Tariff_time_2, (Tariff_time{6, 0}));
  EXPECT_EQ(St_delay_1, 1000);
  EXPECT_EQ(St_delay_2, 500);
}
