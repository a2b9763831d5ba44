/*
 * Checks the helpers of core/Common.h against worked values: byte, BCD and digit conversion, date
 * arithmetic, names of limited length, argument splitting and program starts, and last the default
 * serial timeouts. Most tests are plain calls with an expected result. The Shell_execute tests put
 * a recorder in place of the system layer and compare the calls as text, except one that runs a
 * real script in a temporary folder and waits for its output. Conf and the timeout tables are
 * global, so a test that changes them has to set them back.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/Common.h"
#include "core/Serial_tables.h"
#include "core/Settings_file.h"
#include "platform/System_layer.h"

namespace {

// Installs a Recording_system for one test and puts the real layer back.
class Recorded_system {
 public:
  Recorded_system() { Set_sys(&rec); }
  // Runs before rec is destroyed, so the system layer does not keep a pointer to a dead recorder.
  ~Recorded_system() { Set_sys(nullptr); }
  Recording_system rec;
};

// A fresh folder under /tmp, removed with its files afterwards.
class Temp_folder {
 public:
  // mkdtemp writes the final name over the X's, so the template must be a writable array. If it
  // fails, path stays empty, which the tests assert on before they use the folder. The added slash
  // lets file names be appended directly.
  Temp_folder() {
    char name[] = "/tmp/pxr_common_XXXXXX";
    const char* p = mkdtemp(name);
    if (p) path = std::string(p) + "/";
  }
  ~Temp_folder() {
    // With an empty path the names below would be unlinked relative to the working directory.
    if (path.empty()) return;
    for (const auto& f : files) unlink((path + f).c_str());
    // rmdir removes only an empty folder, so whatever a test or its script creates there has to be
    // listed in files.
    rmdir(path.c_str());
  }
  void Write(const std::string& name, const std::string& content, mode_t mode) {
    // The temporary stream closes at the end of this statement, so the content is written out
    // before the mode changes and before anyone runs the file. chmod sets the exact mode, which
    // the umask does not reduce.
    std::ofstream(path + name, std::ios::binary) << content;
    chmod((path + name).c_str(), mode);
    files.push_back(name);
  }
  std::string path;
  std::vector<std::string> files;
};

}  // namespace

TEST(Common, Zero_fill_and_Byte_fill) {
  unsigned char buf[8];
  // The 0xAA pattern shows where a fill stops: after a fill of 5 bytes, byte 5 must still hold it.
  std::memset(buf, 0xAA, sizeof buf);
  Zero_fill(buf, 0);
  EXPECT_EQ(buf[0], 0xAA);
  Zero_fill(buf, 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(buf[i], 0);
  EXPECT_EQ(buf[5], 0xAA);
  Byte_fill(buf, 3, 0x7E);
  EXPECT_EQ(buf[0], 0x7E);
  EXPECT_EQ(buf[2], 0x7E);
  EXPECT_EQ(buf[3], 0);
  Byte_fill(buf, 0, 0x11);
  EXPECT_EQ(buf[0], 0x7E);
  Byte_fill(nullptr, 0, 1);  // length 0 touches nothing
  Zero_fill(nullptr, 0);
}

TEST(Common, Byte_to_hex) {
  EXPECT_EQ(Byte_to_hex(255), "FF");
  EXPECT_EQ(Byte_to_hex(0), "00");
  EXPECT_EQ(Byte_to_hex(0x0A), "0A");
  EXPECT_EQ(Byte_to_hex(0xB7), "B7");
  for (int v = 0; v < 256; ++v) {
    const uint8_t b = static_cast<uint8_t>(v);
    EXPECT_EQ(Byte_to_hex2(b), Byte_to_hex(b));
  }
}

TEST(Common, BCD) {
  EXPECT_EQ(Bin_to_BCD(59), 0x59);
  EXPECT_EQ(Bin_to_BCD(99), 0x99);
  EXPECT_EQ(Bin_to_BCD(0), 0x00);
  // Tens go to the high four bits and units are added, without a check for 99: 12 x 16 + 3 = 195 =
  // 0xC3. Back again, 0xFF reads as 15 x 10 + 15 = 165.
  EXPECT_EQ(Bin_to_BCD(123), 0xC3);
  EXPECT_EQ(Bin_to_BCD(255), 0x95);  // (25 shl 4 + 5) kept to 8 bits
  EXPECT_EQ(BCD_to_bin(0x59), 59);
  EXPECT_EQ(BCD_to_bin(0x99), 99);
  EXPECT_EQ(BCD_to_bin(0xFF), 165);
  EXPECT_EQ(BCD_to_str(0x07), "07");
  EXPECT_EQ(BCD_to_str(0x59), "59");
  // Each half byte is added to the character "0", so values above 9 give the characters that
  // follow "9" in ASCII: 10 is ":", 11 is ";" and 15 is "?".
  EXPECT_EQ(BCD_to_str(0xA0), ":0");
  EXPECT_EQ(BCD_to_str(0x0B), "0;");
  EXPECT_EQ(BCD_to_str(0xFF), "??");
  EXPECT_EQ(BCD_to_str(0x00).size(), 2u);
}

TEST(Common, Digits_to_int) {
  // Digits are gathered from the whole text and the rest is skipped: 2, 1 and 5 make 215.
  EXPECT_EQ(Digits_to_int("R2-15"), 215);
  EXPECT_EQ(Digits_to_int(""), 0);
  EXPECT_EQ(Digits_to_int("abc"), 0);
  EXPECT_EQ(Digits_to_int("0012"), 12);
  EXPECT_EQ(Digits_to_int("-7"), 7);  // the sign is not a digit
  EXPECT_EQ(Digits_to_int("2147483647"), 2147483647);
  // The limit is on the value, not on the number of digits, so leading zeros do no harm.
  EXPECT_EQ(Digits_to_int("0000000000002147483647"), 2147483647);
  // Beyond 32 bits: the original's conversion error gives 0, nothing thrown.
  EXPECT_EQ(Digits_to_int("2147483648"), 0);
  EXPECT_EQ(Digits_to_int("x99999999999999999999999y"), 0);
}

TEST(Common, Remove_spaces) {
  EXPECT_EQ(Remove_spaces(" a b  c "), "abc");
  EXPECT_EQ(Remove_spaces("a\tb"), "a\tb");
  EXPECT_EQ(Remove_spaces(""), "");
  EXPECT_EQ(Remove_spaces("   "), "");
}

TEST(Common, Text_to_int16) {
  EXPECT_EQ(Text_to_int16("123"), 123);
  // Unlike Digits_to_int, this reads one optional "-" and then digits up to the first other
  // character, so "12a3" gives 12 and "x12" gives 0.
  EXPECT_EQ(Text_to_int16("-45x"), -45);
  EXPECT_EQ(Text_to_int16(""), 0);
  EXPECT_EQ(Text_to_int16("-"), 0);
  EXPECT_EQ(Text_to_int16("x12"), 0);
  EXPECT_EQ(Text_to_int16("12a3"), 12);
  EXPECT_EQ(Text_to_int16("007"), 7);
  EXPECT_EQ(Text_to_int16(" 5"), 0);  // no leading blanks skipped
  EXPECT_EQ(Text_to_int16("+5"), 0);  // only "-" is a sign
  EXPECT_EQ(Text_to_int16("--5"), 0);
  // Wraps to 16 bits.
  EXPECT_EQ(Text_to_int16("32767"), 32767);
  EXPECT_EQ(Text_to_int16("32768"), -32768);
  EXPECT_EQ(Text_to_int16("-32768"), -32768);
  EXPECT_EQ(Text_to_int16("65535"), -1);
  EXPECT_EQ(Text_to_int16("65536"), 0);
  // 70000 - 65536 = 4464; the negative text below wraps to the mirrored value.
  EXPECT_EQ(Text_to_int16("70000"), 4464);
  EXPECT_EQ(Text_to_int16("-70000"), -4464);
  // 10^20 - 1 mod 65536 = 65535.
  EXPECT_EQ(Text_to_int16("99999999999999999999"), -1);
}

TEST(Common, Two_and_four_digit_text) {
  EXPECT_EQ(Two_digit_text(""), "00");
  EXPECT_EQ(Two_digit_text("7"), "07");
  EXPECT_EQ(Two_digit_text("12"), "12");
  // Short text is filled with zeros on the left, and long text keeps its last characters, so a
  // full year gives its two-digit form.
  EXPECT_EQ(Two_digit_text("2024"), "24");
  EXPECT_EQ(Four_digit_text(""), "0000");
  EXPECT_EQ(Four_digit_text("7"), "0007");
  EXPECT_EQ(Four_digit_text("12"), "0012");
  EXPECT_EQ(Four_digit_text("123"), "0123");
  EXPECT_EQ(Four_digit_text("2024"), "2024");
  EXPECT_EQ(Four_digit_text("120245"), "0245");
}

TEST(Common, Date_to_yyyymmdd) {
  Time_record t;
  t.wYear = 2024;
  t.wMonth = 3;
  t.wDay = 7;
  t.wDayOfWeek = 4;
  t.wHour = 9;
  EXPECT_EQ(Date_to_yyyymmdd(t), "20240307");
  t.wYear = 7;
  t.wMonth = 12;
  t.wDay = 31;
  EXPECT_EQ(Date_to_yyyymmdd(t), "00071231");
  t.wYear = 12345;
  // The year keeps its last four digits, so the result stays at eight characters.
  EXPECT_EQ(Date_to_yyyymmdd(t), "23451231");
}

TEST(Common, DateTime_to_seconds) {
  // The argument counts days, with the time of day as the fraction; 25569 is the day on which the
  // seconds start. An hour and a half is 1.5 / 24 of a day, or 5400 s.
  EXPECT_EQ(DateTime_to_seconds(25569.0), 0);
  EXPECT_EQ(DateTime_to_seconds(25570.0), 86400);  // 1970-01-02 00:00
  EXPECT_EQ(DateTime_to_seconds(25568.0), -86400);
  EXPECT_EQ(DateTime_to_seconds(25569.0 + 1.5 / 24.0), 5400);
  // 1/256 day is exactly 337.5 s and 3/256 exactly 1012.5 s: halves to even.
  EXPECT_EQ(DateTime_to_seconds(25569.0 + 1.0 / 256.0), 338);
  // Rounding halves up would give 1013 here. Fractions with a power of two below the line are
  // exact in a double, so these really are halves.
  EXPECT_EQ(DateTime_to_seconds(25569.0 + 3.0 / 256.0), 1012);
  EXPECT_EQ(DateTime_to_seconds(25569.0 - 1.0 / 256.0), -338);
  EXPECT_EQ(DateTime_to_seconds(25569.0 - 3.0 / 256.0), -1012);
  // Nearest: a bit below and above one second.
  EXPECT_EQ(DateTime_to_seconds(25569.0 + 0.9 / 86400.0), 1);
  EXPECT_EQ(DateTime_to_seconds(25569.0 + 1.4 / 86400.0), 1);
  // 2024-03-07 09:05:12 local.
  const Time_record t{2024, 3, 4, 7, 9, 5, 12, 0};
  // The fields are counted as they stand, with no shift for a time zone: 19789 days x 86400 +
  // 32712 s.
  EXPECT_EQ(DateTime_to_seconds(Time_record_to_date_time(t)), 1709802312);
  // Not a number gives 0.
  EXPECT_EQ(DateTime_to_seconds(std::nan("")), 0);
  // A value far outside 32 bits gives 0 as well, instead of an undefined conversion.
  EXPECT_EQ(DateTime_to_seconds(1e300), 0);
}

TEST(Common, Seconds_to_DateTime) {
  EXPECT_DOUBLE_EQ(Seconds_to_DateTime(0), 25569.0);  // 1970-01-01 00:00
  EXPECT_DOUBLE_EQ(Seconds_to_DateTime(86400), 25570.0);
  EXPECT_DOUBLE_EQ(Seconds_to_DateTime(43200), 25569.5);
  EXPECT_DOUBLE_EQ(Seconds_to_DateTime(-86400), 25568.0);
  // The division by 86400 is seldom exact, so the way back must round to the nearest second;
  // cutting the fraction off could lose one. Both ends of the 32-bit range are included.
  for (int32_t s : {0, 1, 59, 86399, 1709802312, -1, INT32_MAX, INT32_MIN})
    EXPECT_EQ(DateTime_to_seconds(Seconds_to_DateTime(s)), s) << s;
}

TEST(Common, Days_in_month) {
  struct Case {
    int month, year, days;
  };
  // The last two rows fix the answer for a month outside 1 to 12: 31 days.
  const Case cases[] = {
      {1, 2023, 31},  {2, 2023, 28}, {3, 2023, 31},  {4, 2023, 30},  {5, 2023, 31},
      {6, 2023, 30},  {7, 2023, 31}, {8, 2023, 31},  {9, 2023, 30},  {10, 2023, 31},
      {11, 2023, 30}, {12, 2023, 31},
      {2, 2024, 29},  // by 4
      {2, 1900, 28},  // by 100, not by 400
      {2, 2000, 29},  // by 400
      {2, 2100, 28},  {0, 2024, 31}, {13, 2024, 31},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Days_in_month(c.month, c.year), c.days) << c.month << "/" << c.year;
}

TEST(Common, Day_of_week) {
  struct Case {
    int year, month, day, weekday;  // 0 = Sunday
  };
  // The dates lie around leap days on purpose. 1900-01-01 is a Monday, and 1 March comes 59 days
  // later: (1 + 59) mod 7 = 4, where a wrongly counted 29 February would give 5. Months 0 and 13
  // give 0, the same number as a Sunday.
  const Case cases[] = {
      {2024, 3, 7, 4},   {2024, 2, 29, 4}, {2024, 3, 1, 5},  {2024, 1, 1, 1},
      {2023, 12, 31, 0}, {2000, 1, 1, 6},  {2000, 2, 29, 2}, {1900, 1, 1, 1},
      {1900, 3, 1, 4},   {2099, 12, 31, 4}, {2024, 0, 1, 0}, {2024, 13, 1, 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Day_of_week(c.year, c.month, c.day), c.weekday)
        << c.year << "-" << c.month << "-" << c.day;
}

TEST(Common, To_UTC) {
  struct Case {
    int hour, day, month, year, century, offset;  // local, two-digit year
    int utc_hour, utc_day, utc_month, utc_year;
  };
  // The offset is subtracted from the local hour. For 1 March 24 at 1 with offset 2, the hour
  // becomes -1, that is 23 of the day before, and day 0 becomes the last of February, the 29th.
  // The century only serves to settle the leap year: year 0 is 1900 with 19 and 2000 with 20.
  const Case cases[] = {
      {12, 15, 6, 24, 20, 3, 9, 15, 6, 24},     // same day
      {12, 15, 6, 24, 20, 0, 12, 15, 6, 24},    // no offset
      {1, 15, 6, 24, 20, 2, 23, 14, 6, 24},     // back across midnight
      {1, 1, 3, 24, 20, 2, 23, 29, 2, 24},      // into 29 February
      {1, 1, 3, 23, 20, 2, 23, 28, 2, 23},      // into 28 February
      {1, 1, 3, 0, 19, 2, 23, 28, 2, 0},        // 1900 is no leap year
      {1, 1, 3, 0, 20, 2, 23, 29, 2, 0},        // 2000 is
      {0, 1, 5, 24, 20, 1, 23, 30, 4, 24},      // into a 30-day month
      {1, 1, 1, 24, 20, 2, 23, 31, 12, 23},     // back across the year end
      {1, 1, 1, 0, 20, 3, 22, 31, 12, 99},      // two-digit year 00 to 99
      {22, 31, 12, 99, 20, -3, 1, 1, 1, 0},     // forward across the year end
      {23, 30, 4, 24, 20, -2, 1, 1, 5, 24},     // forward across a month end
      {23, 28, 2, 24, 20, -1, 0, 29, 2, 24},    // forward into 29 February
      {23, 28, 2, 23, 20, -1, 0, 1, 3, 23},     // forward past 28 February
      {12, 15, 6, 24, 20, 26, 10, 14, 6, 24},   // more than a day back
  };
  for (const Case& c : cases) {
    // To_UTC writes its result over these four, so each row works on copies and keeps its input
    // for the messages.
    int hour = c.hour, day = c.day, month = c.month, year = c.year;
    To_UTC(hour, day, month, year, c.century, c.offset);
    EXPECT_EQ(hour, c.utc_hour) << c.hour << " " << c.day << "." << c.month << "." << c.year;
    EXPECT_EQ(day, c.utc_day) << c.hour << " " << c.day << "." << c.month << "." << c.year;
    EXPECT_EQ(month, c.utc_month) << c.hour << " " << c.day << "." << c.month << "." << c.year;
    EXPECT_EQ(year, c.utc_year) << c.hour << " " << c.day << "." << c.month << "." << c.year;
  }
}

TEST(Common, Str_to_PChar60) {
  char buf[60];
  // Filled with non-zero bytes, so the terminating zero can only come from the function.
  std::memset(buf, 'x', sizeof buf);
  EXPECT_TRUE(Str_to_PChar60("data/Objektid.db", buf));
  EXPECT_STREQ(buf, "data/Objektid.db");
  EXPECT_TRUE(Str_to_PChar60("", buf));
  EXPECT_STREQ(buf, "");
  // 59 characters and the terminating zero fill the 60 bytes exactly.
  const std::string n59(59, 'a');
  EXPECT_TRUE(Str_to_PChar60(n59, buf));
  EXPECT_EQ(std::string(buf), n59);
  // 60 characters or more: refused, not cut.
  EXPECT_FALSE(Str_to_PChar60(std::string(60, 'b'), buf));
  EXPECT_STREQ(buf, "");
  // Puts a name back into the buffer, so the empty text after the next refusal is known to be
  // written by that call.
  EXPECT_TRUE(Str_to_PChar60("x", buf));
  EXPECT_FALSE(Str_to_PChar60(std::string(300, 'c'), buf));
  EXPECT_STREQ(buf, "");
  // A zero byte inside would cut the name too.
  EXPECT_FALSE(Str_to_PChar60(std::string("a\0b", 3), buf));
  EXPECT_STREQ(buf, "");
}

TEST(Common, Font_charset) {
  // Conf is put back by the last line, so the checks between must be EXPECT: a failed ASSERT would
  // return early and leave the changed settings to later tests.
  const Settings saved = Conf;
  Conf.charset = "baltic_charset";
  EXPECT_EQ(Font_charset(), 186);
  Conf.charset = "";
  EXPECT_EQ(Font_charset(), 1);
  Conf.charset = "default_charset";
  EXPECT_EQ(Font_charset(), 1);
  // One trailing blank is enough to miss the name and fall back to 1.
  Conf.charset = "baltic_charset ";
  EXPECT_EQ(Font_charset(), 1);
  // Any letter case in PXR.conf: values are lower-cased when read.
  Set_default_settings();
  Apply_conf_lines("charset=Baltic_CHARSET\n");
  EXPECT_EQ(Font_charset(), 186);
  // Defaults come first, so the value set by the step before cannot pass for the one read now.
  Set_default_settings();
  Apply_conf_lines("charset=russian_charset\n");
  EXPECT_EQ(Font_charset(), 1);
  Conf = saved;
}

TEST(Common, Split_arguments) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Split_arguments(""), V{});
  EXPECT_EQ(Split_arguments("   "), V{});
  // The brackets around V{...} are needed, as the macro would otherwise split its arguments at the
  // commas inside the braces.
  EXPECT_EQ(Split_arguments("a b  c"), (V{"a", "b", "c"}));
  EXPECT_EQ(Split_arguments(" a\tb "), (V{"a", "b"}));
  EXPECT_EQ(Split_arguments("-f \"my file.txt\" x"), (V{"-f", "my file.txt", "x"}));
  // Quotes are dropped but do not end a word: text touching them joins the same argument.
  EXPECT_EQ(Split_arguments("x\"y z\"w"), (V{"xy zw"}));
  // A quoted empty text counts as an argument, while plain blanks give none.
  EXPECT_EQ(Split_arguments("\"\" a"), (V{"", "a"}));
  // A missing closing quote is taken to stand at the end of the text.
  EXPECT_EQ(Split_arguments("\"open ended"), (V{"open ended"}));
  EXPECT_EQ(Split_arguments("a; rm -rf /"), (V{"a;", "rm", "-rf", "/"}));
  EXPECT_EQ(Split_arguments("$(reboot) `x` | > <"), (V{"$(reboot)", "`x`", "|", ">", "<"}));
}

TEST(Common, Shell_execute_program_gets_argument_list) {
  Recorded_system sys;
  // "sh" is on PATH in every test machine; its arguments are plain words.
  EXPECT_TRUE(Shell_execute("sh", "a; rm -rf /", "/tmp"));
  // ASSERT rather than EXPECT, as the next line reads the first call and needs it to exist.
  ASSERT_EQ(sys.rec.Calls().size(), 1u);
  // The recorder puts each argument in its own brackets, so the text shows where the parameters
  // were split: four arguments here, with the ";" part of the first.
  EXPECT_EQ(sys.rec.Calls()[0], "start sh [a;] [rm] [-rf] [/] in /tmp");
  sys.rec.Clear();
  EXPECT_TRUE(Shell_execute("/bin/sh", "\"two words\" $(x) && y", ""));
  ASSERT_EQ(sys.rec.Calls().size(), 1u);
  EXPECT_EQ(sys.rec.Calls()[0], "start /bin/sh [two words] [$(x)] [&&] [y] in ");
  sys.rec.Clear();
  EXPECT_TRUE(Shell_execute("sh", "", ""));
  EXPECT_EQ(sys.rec.Calls()[0], "start sh in ");
  // The result is Start_program's.
  sys.rec.start_ok = false;
  // Clear empties the list of calls but leaves start_ok at false, which the next call depends on.
  sys.rec.Clear();
  EXPECT_FALSE(Shell_execute("sh", "x", ""));
  EXPECT_EQ(sys.rec.Calls().size(), 1u);
}

TEST(Common, Shell_execute_document_and_folder_programs) {
  Temp_folder dir;
  ASSERT_FALSE(dir.path.empty());
  // The mode decides how a file is opened: 0644 makes it a document, while tool.sh with 0755 is
  // started as a program.
  dir.Write("report.txt", "text\n", 0644);
  dir.Write("tool.sh", "#!/bin/sh\n", 0755);
  dir.Write("-odd.txt", "x\n", 0644);
  Recorded_system sys;
  // A document is opened with xdg-open and the file as its one argument;
  // the parameters are not used.
  EXPECT_TRUE(Shell_execute("report.txt", "a; rm -rf /", dir.path));
  ASSERT_EQ(sys.rec.Calls().size(), 1u);
  EXPECT_EQ(sys.rec.Calls()[0], "start xdg-open [report.txt] in " + dir.path);
  sys.rec.Clear();
  EXPECT_TRUE(Shell_execute(dir.path + "report.txt", "", ""));
  EXPECT_EQ(sys.rec.Calls()[0], "start xdg-open [" + dir.path + "report.txt] in ");
  sys.rec.Clear();
  // A folder is opened like a document.
  EXPECT_TRUE(Shell_execute(dir.path, "", ""));
  EXPECT_EQ(sys.rec.Calls()[0], "start xdg-open [" + dir.path + "] in ");
  sys.rec.Clear();
  // A name that begins with "-" does not reach xdg-open as an option.
  EXPECT_TRUE(Shell_execute("-odd.txt", "", dir.path));
  EXPECT_EQ(sys.rec.Calls()[0], "start xdg-open [./-odd.txt] in " + dir.path);
  sys.rec.Clear();
  // An executable of the folder is a program, named by its place.
  EXPECT_TRUE(Shell_execute("tool.sh", "-v \"a b\"", dir.path));
  // The "./" ties the name to the folder the program starts in; a bare name would be looked up on
  // PATH.
  EXPECT_EQ(sys.rec.Calls()[0], "start ./tool.sh [-v] [a b] in " + dir.path);
  sys.rec.Clear();
  EXPECT_TRUE(Shell_execute("./tool.sh", "", dir.path));
  EXPECT_EQ(sys.rec.Calls()[0], "start ./tool.sh in " + dir.path);
  sys.rec.Clear();
  // A file found nowhere goes to Start_program as a program (which fails in
  // the real layer).
  EXPECT_TRUE(Shell_execute("no_such_program_pxr", "x", dir.path));
  EXPECT_EQ(sys.rec.Calls()[0], "start no_such_program_pxr [x] in " + dir.path);
}

TEST(Common, Shell_execute_refuses_what_the_shell_could_not_take) {
  Recorded_system sys;
  EXPECT_FALSE(Shell_execute("", "x", ""));
  EXPECT_FALSE(Shell_execute(std::string(255, 'a'), "", ""));
  EXPECT_FALSE(Shell_execute("sh", std::string(255, 'p'), ""));
  EXPECT_FALSE(Shell_execute("sh", "", std::string(255, 'f')));
  // The length 4 keeps the zero byte and the "x" in the name; without it the string would end
  // after "sh".
  EXPECT_FALSE(Shell_execute(std::string("sh\0x", 4), "", ""));
  // A refusal comes before the system layer is reached, so none of the five calls above is
  // recorded.
  EXPECT_TRUE(sys.rec.Calls().empty());
  // 254 characters is the longest text accepted, one below the refused lengths above.
  EXPECT_TRUE(Shell_execute("sh", std::string(254, 'p'), ""));
  EXPECT_EQ(sys.rec.Calls().size(), 1u);
}

TEST(Common, Shell_execute_really_starts_without_a_shell) {
  // The real layer: the parameters reach the program as separate arguments,
  // and a ";" does not start a second command.
  Temp_folder dir;
  ASSERT_FALSE(dir.path.empty());
  dir.Write("args.sh", "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done > out.txt\n", 0755);
  // The script makes out.txt itself, and "hit" would appear only if the ";" started a second
  // command. Both are listed so that the folder can be removed either way.
  dir.files.push_back("out.txt");
  dir.files.push_back("hit");
  ASSERT_TRUE(Shell_execute("args.sh", "one; touch hit", dir.path));
  std::string text;
  // The script runs on its own after the start, so its output is polled for up to 500 x 10 ms = 5
  // s.
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(dir.path + "out.txt");
    text.assign(std::istreambuf_iterator<char>(in), {});
    // "[hit]" is the last argument printed, so a half-written file does not end the wait.
    if (text.find("[hit]") != std::string::npos) break;
    usleep(10000);
  }
  EXPECT_EQ(text, "[one;]\n[touch]\n[hit]\n");
  EXPECT_NE(access((dir.path + "hit").c_str(), F_OK), 0);
}

TEST(Common, Serial_tables_defaults) {
  const int32_t bauds[] = {110, 200, 300, 600, 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
  for (int i = 1; i <= Baud_index_count; ++i) EXPECT_EQ(Baud_table[i], bauds[i - 1]) << i;
  // Two entries are spoilt first, one in each table, to show that the defaults overwrite what is
  // there.
  Comm_timeouts_table[Read_interval_timeout][1] = 1;
  Modem_timeouts_table[Write_total_timeout_constant][12] = 2;
  Set_default_timeouts_tables();
  // The second index is the place in Baud_table, counted from 1, so 8 stands for 9600 baud.
  EXPECT_EQ(Comm_timeouts_table[Read_interval_timeout][1], 200);
  EXPECT_EQ(Comm_timeouts_table[Read_interval_timeout][5], 20);
  EXPECT_EQ(Comm_timeouts_table[Read_total_timeout_multiplier][8], 15);
  EXPECT_EQ(Comm_timeouts_table[Read_total_timeout_constant][2], 700);
  EXPECT_EQ(Comm_timeouts_table[Read_total_timeout_constant][5], 360);
  EXPECT_EQ(Comm_timeouts_table[Write_total_timeout_multiplier][7], 30);
  EXPECT_EQ(Comm_timeouts_table[Write_total_timeout_constant][12], 15);
  EXPECT_EQ(Modem_timeouts_table[Read_interval_timeout][6], 200);
  EXPECT_EQ(Modem_timeouts_table[Read_total_timeout_multiplier][7], 140);
  EXPECT_EQ(Modem_timeouts_table[Read_total_timeout_constant][1], 6245);
  EXPECT_EQ(Modem_timeouts_table[Read_total_timeout_constant][12], 6245);
  EXPECT_EQ(Modem_timeouts_table[Write_total_timeout_multiplier][8], 20);
  EXPECT_EQ(Modem_timeouts_table[Write_total_timeout_constant][12], 20);
  // Bad_frame_limit of a 9600-baud upper channel: 8000 / (5 x 100 + 15).
  EXPECT_EQ(8000 / (5 * Comm_timeouts_table[0][8] + Comm_timeouts_table[1][8]), 15);
  // Column 0 belongs to no baud rate and must stay 0 in every row of both tables.
  for (int r = 0; r < Timeout_row_count; ++r) {
    EXPECT_EQ(Comm_timeouts_table[r][0], 0);
    EXPECT_EQ(Modem_timeouts_table[r][0], 0);
  }
}
