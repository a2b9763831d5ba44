/*
 * Checks the program's layer over the operating system against real files in a test folder, fake
 * clocks, a recording system layer and, where nothing else will do, real child processes and the
 * Qt event loop. Text is UTF-8 in memory and by default Windows-1257 on disk, so many expectations
 * count or compare octets on both sides of that conversion. The clock, system layer, log, bell,
 * delay function and serial port map are process-wide settings. Tests that point one of them at
 * their own local objects take it out again at their end, as a later test would otherwise reach a
 * destroyed object.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>

#include <QCoreApplication>
#include <QEventLoop>

#include "platform/Clock.h"
#include "platform/Files.h"
#include "platform/Main_loop.h"
#include "platform/Platform_log.h"
#include "platform/Serial_names.h"
#include "platform/System_layer.h"
#include "platform/Time_record.h"
#include "tests/Stderr_capture.h"
#include "tests/Test_folder.h"

namespace {

// A text file read with a bound and in the code it was written in.
TEST(Files, ABoundedReadTakesNoMoreThanItsBoundAndRecognisesUtf8) {
  Test_folder dir;
  // 98 letters and a two-octet line end make 100 octets, so a bound of 99 refuses the file and a
  // bound of 100 takes it: the bound is inclusive and counts line ends.
  dir.Write("hundred.txt", std::string(98, 'x') + "\r\n");
  // The old content shows that a refused read empties the vector instead of leaving earlier lines
  // to be taken for the file's.
  std::vector<std::string> lines = {"stale"};
  std::string error;
  EXPECT_FALSE(Read_text_lines(dir / "hundred.txt", lines, 99, error));
  EXPECT_EQ(error, dir / "hundred.txt" + " is larger than 99 bytes");
  EXPECT_TRUE(lines.empty());
  ASSERT_TRUE(Read_text_lines(dir / "hundred.txt", lines, 100, error));
  EXPECT_EQ(lines, std::vector<std::string>{std::string(98, 'x')});
  EXPECT_FALSE(Read_text_lines(dir / "none.txt", lines, 100, error));
  EXPECT_NE(error.find("none.txt"), std::string::npos);

  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> as_utf8_or_cp1257;
  };
  // The code is chosen for the whole file, not for each character: in the fourth case C4 AB alone
  // would be one valid UTF-8 letter, but the F5 after it is not valid, so all three octets are
  // read as Windows-1257 and give three characters. The byte order mark never reaches the first
  // line, an empty line in the middle is kept, and a line end at the end of the file adds no empty
  // line.
  const Case cases[] = {
      {"UTF-8 with its byte order mark", "\xEF\xBB\xBF\xC3\x95\xC3\xB5;x\r\nb", {"\xC3\x95\xC3\xB5;x", "b"}},
      {"UTF-8 without it", "\xC3\x95\xC3\xB5;x\nb\n", {"\xC3\x95\xC3\xB5;x", "b"}},
      {"the station's Windows-1257", "\xD5\xF5;\xDE\r\n", {"\xC3\x95\xC3\xB5;\xC5\xBD"}},
      {"Windows-1257 with one valid pair in it", "\xC4\xAB\xF5", {"\xC3\x84\xC2\xAB\xC3\xB5"}},
      {"ASCII", "a;b\r\n\r\nc", {"a;b", "", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dir.Write("t.txt", c.bytes);
    ASSERT_TRUE(Read_text_lines(dir / "t.txt", lines, 1000, error, Text_code::utf8_or_cp1257));
    EXPECT_EQ(lines, c.as_utf8_or_cp1257);
  }
  // The station's own files are Windows-1257 whatever they look like.
  dir.Write("t.txt", "\xC3\x95\r\n");
  // Without the last argument nothing is recognised: C3 95 would be one letter in UTF-8, yet it
  // comes back as two characters.
  ASSERT_TRUE(Read_text_lines(dir / "t.txt", lines, 1000, error));
  EXPECT_EQ(lines, std::vector<std::string>{"\xC4\x86\xE2\x80\xA2"});

  // In turn: a lead octet with nothing after it, a slash encoded too long in two and in three
  // octets, a surrogate, a value above U+10FFFF, a five-octet form, a continuation octet without a
  // lead, and a lead followed by a plain character.
  for (const char* bad : {"\xC3", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xF8\x88\x80\x80\x80",
                          "a\x80", "\xC3\x28"})
    EXPECT_FALSE(Is_valid_utf8(bad)) << bad;
  for (const char* good : {"", "abc", "\xC3\xB5", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xF4\x8F\xBF\xBF"})
    EXPECT_TRUE(Is_valid_utf8(good)) << good;
}

TEST(Time_record, DateTimeValueAndMillisecondsAgree) {
  // The fields run year, month, day of the week (Sunday is 0), day, hour, minute, second,
  // millisecond; 7 March 2024 is a Thursday, hence the 4.
  const Time_record t{2024, 3, 4, 7, 9, 5, 12, 345};
  EXPECT_EQ(Time_record_from_ms(Time_record_to_ms(t)), t);
  // A date-time value counts days from 30 December 1899 with the time of day as the fraction. 1
  // January 1970 is day 25569, so 25570.5 below is noon on 2 January.
  EXPECT_DOUBLE_EQ(Time_record_to_date_time(Time_record{1970, 1, 4, 1, 0, 0, 0, 0}), 25569.0);
  EXPECT_DOUBLE_EQ(Time_record_to_date_time(Time_record{1899, 12, 6, 30, 0, 0, 0, 0}), 0.0);
  EXPECT_EQ(Date_time_to_time_record(25570.5), (Time_record{1970, 1, 5, 2, 12, 0, 0, 0}));
  // 29 February and the day of the week across a leap year.
  const Time_record leap = Time_record_from_ms(Time_record_to_ms({2024, 2, 0, 28, 23, 0, 0, 0}) + 3600000);
  // 23:00 on 28 February plus 3,600,000 ms is midnight of the 29th. The day of the week went in as
  // 0 and comes out as 4, so it is worked out from the date and not carried over.
  EXPECT_EQ(leap.wDay, 29);
  EXPECT_EQ(leap.wDayOfWeek, 4);
  // One millisecond before the epoch belongs to 1969; a division that rounds towards zero would
  // put it in 1970.
  EXPECT_EQ(Time_record_from_ms(-1).wYear, 1969);
}

TEST(Time_record, ValidityAndText) {
  // The day of the week is 0 here although the date is a Thursday: validity does not depend on
  // that field.
  EXPECT_TRUE(Time_record_valid({2024, 2, 0, 29, 23, 59, 59, 999}));
  EXPECT_FALSE(Time_record_valid({2023, 2, 0, 29, 0, 0, 0, 0}));
  EXPECT_FALSE(Time_record_valid({2024, 13, 0, 1, 0, 0, 0, 0}));
  EXPECT_FALSE(Time_record_valid({2024, 1, 0, 1, 24, 0, 0, 0}));
  EXPECT_EQ(Date_time_text({2024, 3, 4, 7, 9, 5, 2, 0}), "07.03.2024 09:05:02");
}

TEST(Fake_clock, MovesOnlyWhenTold) {
  // Local time starts half a second before the new year and runs 120 minutes ahead of UTC, so
  // 23:59 local is 21:59 UTC. Advancing 600 ms then crosses the year and leaves 100 ms.
  Fake_clock c({2024, 12, 0, 31, 23, 59, 59, 500}, 120);
  Set_sys_clock(&c);
  EXPECT_EQ(Sys_clock().Local_now().wSecond, 59);
  EXPECT_EQ(Sys_clock().Utc_now().wHour, 21);
  const int64_t steady = Sys_clock().Steady_ms();
  c.Advance_ms(600);
  EXPECT_EQ(Sys_clock().Local_now(), (Time_record{2025, 1, 3, 1, 0, 0, 0, 100}));
  EXPECT_EQ(Sys_clock().Steady_ms(), steady + 600);
  // Setting the clock backwards moves the wall clock, not the steady one.
  EXPECT_TRUE(Sys_clock().Set_local({2024, 1, 1, 1, 0, 0, 0, 0}));
  EXPECT_EQ(Sys_clock().Local_now().wYear, 2024);
  EXPECT_EQ(Sys_clock().Steady_ms(), steady + 600);
  // 30 February is refused, and a refused setting is not counted, which is why the count below
  // stays at 1.
  EXPECT_FALSE(Sys_clock().Set_local({2024, 2, 1, 30, 0, 0, 0, 0}));
  EXPECT_EQ(c.Set_count(), 1);
  Set_sys_clock(nullptr);
}

TEST(Files, Windows1257RoundTrip) {
  // Estonian and Latvian letters and the euro sign of the Baltic code page.
  const std::string utf8 = "J\xC3\xA4lgimine \xC3\xBC\xC3\xB5\xC5\xA1\xC5\xBE \xE2\x82\xAC";
  const std::string cp = Utf8_to_cp1257(utf8);
  EXPECT_EQ(cp, std::string("J\xE4lgimine \xFC\xF5\xF0\xFE \x80"));
  EXPECT_EQ(Cp1257_to_utf8(cp), utf8);
  // A character the code page lacks becomes a question mark, the rest stays.
  EXPECT_EQ(Utf8_to_cp1257("a\xE4\xB8\xAD" "b"), "a?b");
  // Broken UTF-8 does not stop the conversion.
  EXPECT_EQ(Utf8_to_cp1257("a\xC3"), "a?");
}

TEST(Files, LinesAndWriter) {
  Test_folder dir;
  {
    Text_file_writer w;
    ASSERT_TRUE(w.Open_rewrite(dir / "t.txt"));
    EXPECT_TRUE(w.Write_line("\xC3\xA4"));
    EXPECT_TRUE(w.Write_line("two"));
    // Size counts the octets written to the file, not those passed in: the letter shrinks from two
    // octets to one, so the lines take 1 + 2 and 3 + 2.
    EXPECT_EQ(w.Size(), 8);
  }
  EXPECT_EQ(dir.Read("t.txt"), "\xE4\r\ntwo\r\n");
  {
    // Appending counts on from what the file held.
    Text_file_writer w;
    EXPECT_EQ(w.Size(), -1);
    ASSERT_TRUE(w.Open_append(dir / "t.txt"));
    EXPECT_EQ(w.Size(), 8);
    EXPECT_TRUE(w.Write_line("\xC3\xB5\xC3\xBC"));  // two letters, one octet each
    EXPECT_EQ(w.Size(), 12);
    // The writer still has the file open for appending; opening it again for rewriting needs no
    // close in between and starts the count from zero.
    ASSERT_TRUE(w.Open_rewrite(dir / "t.txt"));
    EXPECT_EQ(w.Size(), 0);
    EXPECT_TRUE(w.Write_line("\xC3\xA4"));
    EXPECT_TRUE(w.Write_line("two"));
  }
  std::vector<std::string> lines;
  ASSERT_TRUE(Read_text_lines(dir / "t.txt", lines));
  EXPECT_EQ(lines, (std::vector<std::string>{"\xC3\xA4", "two"}));
  dir.Write("lf.txt", "a\nb");
  ASSERT_TRUE(Read_text_lines(dir / "lf.txt", lines));
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(Read_text_lines(dir / "none.txt", lines));

  EXPECT_TRUE(File_copy(dir / "t.txt", dir / "c.txt"));
  EXPECT_EQ(dir.Read("c.txt"), dir.Read("t.txt"));
  // The target still exists, so a move replaces it.
  EXPECT_TRUE(File_move(dir / "c.txt", dir / "t.txt"));
  EXPECT_FALSE(File_exists(dir / "c.txt"));
  EXPECT_EQ(File_size(dir / "t.txt"), 8);
  EXPECT_TRUE(File_delete(dir / "t.txt"));
  EXPECT_EQ(File_size(dir / "t.txt"), -1);
  EXPECT_GT(Free_space(dir.Path()), 0);
}

TEST(Files, InstallPutsAWholeFileInPlaceAndNeverOverAnotherUnlessAsked) {
  Test_folder dir;
  std::string error;
  dir.Write("a", "new");
  dir.Write("b", "old");
  // The third argument permits replacing an existing target. Without it both files must stay as
  // they were, the source included, so that nothing is lost by the refusal.
  EXPECT_FALSE(Install_file(dir / "a", dir / "b", false, error));
  EXPECT_EQ(error, dir / "b" + " exists");
  EXPECT_TRUE(File_exists(dir / "a"));
  EXPECT_EQ(dir.Read("b"), "old");
  EXPECT_TRUE(Install_file(dir / "a", dir / "b", true, error)) << error;
  EXPECT_FALSE(File_exists(dir / "a"));
  EXPECT_EQ(dir.Read("b"), "new");
  dir.Write("c", "x");
  EXPECT_TRUE(Install_file(dir / "c", dir / "d", false, error)) << error;
  EXPECT_EQ(dir.Read("d"), "x");
  EXPECT_FALSE(Install_file(dir / "missing", dir / "e", true, error));
  EXPECT_FALSE(File_exists(dir / "e"));

  // The length is given because the text holds a zero octet, at which a plain C string would end
  // after "one". The content must arrive whole, and no d.new may stay beside the target
  // afterwards.
  EXPECT_TRUE(Replace_file(dir / "d", std::string("one\0two", 7), error)) << error;
  EXPECT_EQ(dir.Read("d"), std::string("one\0two", 7));
  EXPECT_FALSE(File_exists(dir / "d.new"));
  EXPECT_FALSE(Replace_file(dir / "no_folder/f", "x", error));
  EXPECT_FALSE(File_exists(dir / "no_folder/f.new"));
}

TEST(Files, UniqueFilesAreNewAndReadableByAll) {
  Test_folder dir;
  std::string error;
  // Both names start from the same pattern. The call puts the name it chose into its argument,
  // replacing the six X, so two calls must end with different names.
  std::string a = dir / "t.XXXXXX", b = a;
  ASSERT_TRUE(Create_unique_file(a, error)) << error;
  ASSERT_TRUE(Create_unique_file(b, error)) << error;
  EXPECT_NE(a, b);
  EXPECT_EQ(a.substr(0, a.size() - 6), dir / "t.");
  EXPECT_EQ(File_size(a), 0);
  struct stat st{};
  ASSERT_EQ(stat(a.c_str(), &st), 0);
  // The usual mkstemp creates a file only its owner can read (0600), so the wider mode has to be
  // set explicitly. The mask drops the file type bits from st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  std::string missing = dir / "no_folder/t.XXXXXX";
  EXPECT_FALSE(Create_unique_file(missing, error));
  // Only the start of the message is compared, up to the dot, since the six characters after it
  // may have been changed by the attempt.
  EXPECT_EQ(error.rfind("cannot create " + dir / "no_folder/t.", 0), 0u) << error;
}

TEST(Files, ReaderReadsOnlyWhatIsThere) {
  Test_folder dir;
  dir.Write("f", "0123456789");
  File_reader r;
  std::string error;
  EXPECT_FALSE(r.Open(dir / "missing", error));
  EXPECT_FALSE(error.empty());
  char b[4] = {};
  EXPECT_EQ(r.Size(), -1);
  EXPECT_FALSE(r.Read_at(0, b, 1));
  ASSERT_TRUE(r.Open(dir / "f", error)) << error;
  EXPECT_EQ(r.Size(), 10);
  ASSERT_TRUE(r.Read_at(6, b, 4));
  EXPECT_EQ(std::string(b, 4), "6789");
  // Octets 7 to 10 are asked for and the last one there is 9: a read that cannot be filled fails
  // as a whole and is not shortened.
  EXPECT_FALSE(r.Read_at(7, b, 4));  // past the end
  EXPECT_FALSE(r.Read_at(-1, b, 1));
  ASSERT_TRUE(r.Read_at(0, b, 2));
  // The earlier reads must not matter to the stream: it begins at the first octet wherever they
  // left off.
  FILE* f = r.Stream_at_start();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(std::fgetc(f), '0');
}

TEST(Files, FolderListingTellsPlainFilesFromLinksAndFolders) {
  Test_folder dir;
  dir.Write("plain.evn", "x");
  ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
  ASSERT_EQ(symlink((dir / "plain.evn").c_str(), (dir / "link.evn").c_str()), 0);
  ASSERT_EQ(symlink((dir / "sub").c_str(), (dir / "sublink").c_str()), 0);
  std::map<std::string, std::pair<bool, bool>> seen;
  // Collected in a map because a folder is listed in no fixed order. Comparing the whole map also
  // proves that the listing holds no further entries, such as "." and "..".
  for (const Folder_entry& e : List_folder(dir.Path())) seen[e.name] = {e.regular, e.folder};
  // Links are treated unevenly: a link to a file is neither a regular file nor a folder, while a
  // link to a folder counts as a folder.
  const std::map<std::string, std::pair<bool, bool>> want = {{"plain.evn", {true, false}},
                                                             {"link.evn", {false, false}},
                                                             {"sub", {false, true}},
                                                             {"sublink", {false, true}}};
  EXPECT_EQ(seen, want);
  EXPECT_TRUE(List_folder(dir / "missing").empty());
  EXPECT_FALSE(Is_executable_file(dir / "plain.evn"));
  ASSERT_EQ(chmod((dir / "plain.evn").c_str(), 0755), 0);
  EXPECT_TRUE(Is_executable_file(dir / "plain.evn"));
  // The folder has its execute bits set too (0755), so the bits alone do not make something an
  // executable file.
  EXPECT_FALSE(Is_executable_file(dir / "sub"));
}

TEST(Files, RegularFilesAndFolders) {
  Test_folder dir;
  dir.Write("plain", "x");
  EXPECT_TRUE(File_is_regular(dir / "plain"));
  EXPECT_FALSE(File_is_regular(dir.Path()));
  EXPECT_FALSE(File_is_regular(dir / "missing"));
  EXPECT_FALSE(File_is_regular("/dev/null"));
  EXPECT_TRUE(Make_folder(dir / "sub"));
  EXPECT_TRUE(Make_folder(dir / "sub"));  // already there
  EXPECT_FALSE(Make_folder(dir / "plain"));
  EXPECT_FALSE(Make_folder(dir / "no/such"));
}

TEST(Serial_names, NumbersAndMap) {
  Set_serial_port_map({});
  // Without a map entry port n is ttyS(n-1), as port numbers start at 1 and device names at 0.
  // Port 0 therefore has no path, and an entry in the map takes the place of the rule.
  EXPECT_EQ(Serial_port_path(1), "/dev/ttyS0");
  EXPECT_EQ(Serial_port_path(0), "");
  Set_serial_port_map({{2, "/dev/ttyUSB0"}});
  EXPECT_EQ(Serial_port_path(2), "/dev/ttyUSB0");
  Set_serial_port_map({});
}

// The real layer with the end of the program recorded, to see what the last
// step of a restart does while the setting forbids it.
class Real_system_without_exit : public Real_system {
 public:
  // The real step would end the test process at the first call and leave the second untested.
  void End_program(int code) override { ended.push_back(code); }
  std::vector<int> ended;
};

TEST(System_layer, RestartAndPowerOffEndTheProgramWhileNotAllowed) {
  // Has to come before the two calls below: apart from End_program, s is the real system layer.
  Set_computer_shutdown_allowed(false);
  std::vector<std::string> logged;
  Set_platform_log([&](const std::string& l) { logged.push_back(l); });
  Real_system_without_exit s;
  s.Restart_computer();
  s.Power_off_computer();
  Set_platform_log(nullptr);
  EXPECT_EQ(s.ended, (std::vector<int>{3, 4}));
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_NE(logged[0].find("code 3"), std::string::npos);
}

TEST(System_layer, ProgramsStartWithAnArgumentListNeverAShell) {
  Test_folder dir;
  Real_system s;
  // A shell would split this at the semicolon and run a second touch; as one argument it is simply
  // an odd file name. It is relative, so finding it in the test folder also shows that the child
  // was started there.
  const std::string name = "a; touch injected";
  ASSERT_TRUE(s.Start_program("touch", {name}, dir.Path()));
  // The child runs on its own; wait for its file, bounded.
  for (int i = 0; i < 500 && !File_exists(dir / name); ++i) usleep(10000);
  EXPECT_TRUE(File_exists(dir / name));
  EXPECT_FALSE(File_exists(dir / "injected"));
  EXPECT_FALSE(s.Start_program("/nonexistent/program", {}, ""));
}

TEST(System_layer, RecordingSystemRecords) {
  Recording_system rec;
  Set_sys(&rec);
  Sys().Beep(800, 100);
  Sys().Restart_computer();
  Sys().Start_program("zip", {"-r", "x y"}, "/tmp");
  Set_sys(nullptr);
  // The brackets mark where each argument begins and ends, so "x y" is seen to have stayed one
  // argument.
  EXPECT_EQ(rec.Calls(), (std::vector<std::string>{"beep 800 100", "restart", "start zip [-r] [x y] in /tmp"}));
}

// A beep of the real layer: the desktop's bell when the windows gave one,
// and then nothing on the terminal; without one the terminal's bell, only
// when stderr is a terminal: a log that stderr was sent into stays clean.
TEST(System_layer, ABeepRingsTheDesktopsBellOrATerminalNeverALog) {
  struct Case {
    const char* name;
    bool desktop;
    Stderr_capture::Into into;
    const char* written;
  };
  const Case cases[] = {
      {"desktop, terminal", true, Stderr_capture::Into::terminal, ""},
      {"desktop, log", true, Stderr_capture::Into::file, ""},
      {"no display, terminal", false, Stderr_capture::Into::terminal, "\a"},
      {"no display, log", false, Stderr_capture::Into::file, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int rung = 0;
    Set_desktop_bell(c.desktop ? std::function<void()>([&] { ++rung; }) : nullptr);
    std::string written;
    {
      // The inner block limits the capture to the beep itself; the text is taken out before err is
      // destroyed, and the checks follow outside.
      Stderr_capture err(c.into);
      ASSERT_TRUE(err.Ok());
      Real_system().Beep(600, 500);
      written = err.Taken();
    }
    Set_desktop_bell(nullptr);
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(rung, c.desktop ? 1 : 0);
  }
}

TEST(Timer_component, StateWithoutALoop) {
  Timer_component t("Timer9", 1000);
  int fired = 0;
  t.Set_handler([&] { ++fired; });
  // Fire calls the handler directly, without an event loop, but still respects the enabled state.
  t.Fire();
  EXPECT_EQ(fired, 0);  // disabled
  t.Set_enabled(true);
  t.Fire();
  EXPECT_EQ(fired, 1);
  t.Set_interval(2000);
  EXPECT_EQ(t.Interval(), 2000);
}

// Enabling a timer that runs (the keep-alive does so every 3 s with the
// reconnect timers) must not start its interval again, or a timer slower
// than its callers never fires. In the real loop.
TEST(Timer_component, EnablingARunningTimerLeavesItRunning) {
  Timer_component slow("Timer_slow", 300);
  Timer_component caller("Timer_caller", 50);
  int fired = 0;
  slow.Set_handler([&] { ++fired; });
  // Enables the slow timer every 50 ms, well within its 300 ms. If each call started the interval
  // again, slow would never reach its end and fired would stay 0.
  caller.Set_handler([&] { slow.Set_enabled(true); });
  slow.Set_enabled(true);
  caller.Set_enabled(true);
  // Only a bound for the failing case: the loop below ends as soon as the slow timer has fired
  // once.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (fired == 0 && std::chrono::steady_clock::now() < deadline)
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 100);
  EXPECT_GE(fired, 1);
  // Disabling and enabling again still starts it afresh.
  slow.Set_enabled(false);
  EXPECT_FALSE(slow.Enabled());
  slow.Set_enabled(true);
  EXPECT_TRUE(slow.Enabled());
}

TEST(Main_loop, DelayUsesTheInjectedWait) {
  Fake_clock c({2024, 1, 1, 1, 0, 0, 0, 0});
  // The wait moves the fake clock instead of sleeping, so the 1500 ms show up as 1 s and 500 ms
  // without the test taking that long.
  Set_delay_function([&](int ms) { c.Advance_ms(ms); });
  Delay_ms(1500);
  Set_delay_function(nullptr);
  EXPECT_EQ(c.Local_now().wSecond, 1);
  EXPECT_EQ(c.Local_now().wMilliseconds, 500);
}

}  // namespace
