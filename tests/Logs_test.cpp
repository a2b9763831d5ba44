/*
 * Checks the log writers against real files in a test folder, with a fake clock so that time
 * stamps can be compared as exact text. A test sets the limits in Conf, calls a writer, then reads
 * the resulting file back, split into lines by Lines or compared byte for byte. The open flags,
 * line counter and settings are globals shared by all the logs, so the fixture resets them before
 * a test and closes the logs after it. The event and communication logs stay open between lines,
 * while the byte trace and the measurement log write only between their start and stop calls. The
 * list of memo lines is tested last, outside the fixture.
 */
#include "core/Logs.h"

#include <gtest/gtest.h>

#include <limits>

#include "core/Settings_file.h"
#include "program/Shared_state.h"
#include "platform/Clock.h"
#include "platform/Files.h"
#include "core/Form_model.h"
#include "core/Main_menu.h"
#include "tests/Test_folder.h"

namespace {

// Lines of a CR LF file, line ends removed.
std::vector<std::string> Lines(const std::string& b) {
  std::vector<std::string> lines;
  size_t pos = 0;
  // An end of line at the very end adds no empty entry, and an empty text gives no lines. For
  // "a\r\nb" the first pass stores "a" and moves pos to 3; the second finds no CR LF, takes "b" up
  // to size 4 and sets pos to 6, which ends the loop.
  while (pos < b.size()) {
    size_t end = b.find("\r\n", pos);
    if (end == std::string::npos) end = b.size();
    lines.push_back(b.substr(pos, end - pos));
    pos = end + 2;
  }
  return lines;
}

bool Ends_with(const std::string& s, const std::string& tail) {
  // The size check must come first: with a tail longer than s the unsigned subtraction would wrap
  // round to a huge position and compare would throw.
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Builds an event with a fixed name and time, so tests vary only source, cause and value. The
// expected texts depend on these constants.
Event_log_item Item(uint8_t source, uint8_t cause, double value) {
  Event_log_item item;
  item.AT_OBJ = 1234;
  item.NIMI = "Pump";
  item.value = value;
  // Milliseconds counts within the minute and carries the seconds too: 12345 is printed as 12.345,
  // that is 12 seconds and 345 ms.
  item.time.Milliseconds = 12345;
  item.time.Minute = 5;
  item.time.Hour = 9;
  item.time.Day = 7;
  item.time.Month = 3;
  // The year is counted from 2000: 24 is printed as 2024 and 0 as 2000.
  item.time.Year = 24;
  item.time.Source = source;
  item.cause = cause;
  return item;
}

// The main window with its menu and the trace buttons as start-up leaves them.
void Make_main(Form_model& main) {
  // The menu has to be built here, because tests dereference the result of Menu_item without
  // checking it.
  Build_main_menu(main);
  main.Comp("Button10") = {"Erase", true, true};
  main.Comp("Button11") = {"Start", true, true};
  main.Comp("Button12") = {"Stop", true, false};
}

}  // namespace

// Fixture for the file-based logs. Each test gets its own folder and clock, but the log state
// behind the writers is global, which is why SetUp and TearDown both have work to do.
class Logs : public ::testing::Test {
 protected:
  void SetUp() override {
    Reset_shared_state();
    dir_ = folder_.Path();
    // File names are appended directly to data_path, so it must end with a separator; the tests
    // build "missing/" onto dir_ in the same way.
    Conf.data_path = dir_;
    Conf.log_level = 0;
    Conf.Log_size_limit = 65500;
    Set_sys_clock(&clock_);
  }
  void TearDown() override {
    // TearDown runs before the fixture's members are destroyed, so the logs are closed while
    // folder_ still exists, and the global clock pointer is cleared before clock_ goes away.
    Close_all_logs();
    Set_measurement_source(nullptr);
    Set_sys_clock(nullptr);
  }
  std::string Path(const std::string& name) const { return folder_ / name; }
  std::string Read(const std::string& name) const { return folder_.Read(name); }
  std::vector<std::string> Lines_of(const std::string& name) const { return Lines(Read(name)); }

  Test_folder folder_;  // puts the settings back
  std::string dir_;
  // The time stands still until a test advances it, so lines written one after another carry the
  // same stamp, 07.03.2024 09:05:12.
  Fake_clock clock_{{.wYear = 2024, .wMonth = 3, .wDay = 7, .wHour = 9, .wMinute = 5, .wSecond = 12}};
};

// ---- General log ------------------------------------------------------------

TEST_F(Logs, GeneralLineNumbersFollowOnlyWhenFirstAboveZeroOrSecondNotZero) {
  // The pair of numbers is printed when the first is above 0 or the second is not 0, and then both
  // appear. So -3 with 0 prints nothing extra, while -3 with 2 prints "-3 - 2".
  Write_cs_log("Zero", 0, 0);
  Write_cs_log("Second", 0, 5);
  Write_cs_log("Negative", -3, 0);
  Write_cs_log("First", 4, 0);
  Write_cs_log("Both", -3, 2);
  Write_cs_log("Default");
  const auto lines = Lines_of("cs_log.txt");
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "07.03.2024 09:05:12  Zero");
  EXPECT_EQ(lines[1], "07.03.2024 09:05:12  Second   0 - 5");
  EXPECT_EQ(lines[2], "07.03.2024 09:05:12  Negative");
  EXPECT_EQ(lines[3], "07.03.2024 09:05:12  First   4 - 0");
  EXPECT_EQ(lines[4], "07.03.2024 09:05:12  Both   -3 - 2");
  EXPECT_EQ(lines[5], "07.03.2024 09:05:12  Default");
  // The flag must be back at 1 after the last line.
  EXPECT_EQ(General_log_free.load(), 1);
}

TEST_F(Logs, GeneralLogIsWindows1257WithCrLfAndAppends) {
  folder_.Write("cs_log.txt", "old\r\n");
  Write_cs_log("Sõnum");
  // The letter õ takes two bytes in the UTF-8 source text but the single byte F5 in the file. The
  // escape ends before n, which is not a hexadecimal digit.
  EXPECT_EQ(Read("cs_log.txt"), "old\r\n07.03.2024 09:05:12  S\xF5num\r\n");
}

TEST_F(Logs, GeneralLogOfExactlyTheLimitPlusOneBlocksIsRotatedBeforeTheNextLine) {
  Conf.Log_size_limit = 2;
  // The size is counted in whole blocks of 128 bytes and must exceed the limit: 384 / 128 = 3,
  // which is above 2, so this is the smallest file that rotates.
  const std::string old(3 * 128, 'x');
  folder_.Write("cs_log.txt", old);
  folder_.Write("cs_log.bak", "previous backup");
  Write_cs_log("Next");
  const std::string bak = Read("cs_log.bak");
  // The marker line goes to the end of the old file before it becomes the backup, and the earlier
  // backup is replaced.
  EXPECT_EQ(bak, old + "New file is created\r\n");
  EXPECT_TRUE(Ends_with(bak, "New file is created\r\n"));
  EXPECT_EQ(Read("cs_log.txt"), "07.03.2024 09:05:12  Next\r\n");
}

TEST_F(Logs, GeneralLogOneByteUnderTheSizeIsNotRotated) {
  Conf.Log_size_limit = 2;
  // 383 bytes hold only 2 whole blocks, which is not above the limit of 2. The 27 bytes of the
  // next line bring the file to 410, so the line after that finds 3 blocks.
  const std::string old(3 * 128 - 1, 'x');
  folder_.Write("cs_log.txt", old);
  Write_cs_log("Next");
  EXPECT_FALSE(File_exists(Path("cs_log.bak")));
  EXPECT_EQ(Read("cs_log.txt"), old + "07.03.2024 09:05:12  Next\r\n");
  // That line took it over the size: the next one rotates.
  Write_cs_log("Then");
  EXPECT_TRUE(Ends_with(Read("cs_log.bak"), "Next\r\nNew file is created\r\n"));
  EXPECT_EQ(Lines_of("cs_log.txt"), std::vector<std::string>{"07.03.2024 09:05:12  Then"});
}

TEST_F(Logs, GeneralLineIsLostWithoutReportWhenTheFolderIsMissing) {
  Conf.data_path = dir_ + "missing/";
  Write_cs_log("Lost", 1, 2);
  // The failed open also has to give the flag back.
  EXPECT_EQ(General_log_free.load(), 1);
  EXPECT_FALSE(File_exists(Conf.data_path + "cs_log.txt"));
}

// ---- Event log --------------------------------------------------------------

TEST_F(Logs, EventLineOfSeventhMarchInvalidTimeGeneralInterrogation) {
  // The value 12.6 is rounded to 13, and the date and time parts are printed without leading
  // zeros, unlike the stamps of the other logs.
  const Event_log_item item = Item(1, 20, 12.6);
  Write_event_log(&item);
  const auto lines = Lines_of("event_log.txt");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("7.3.2024 9:5:12.345 (Invalid time)", 0), 0u) << lines[0];
  EXPECT_TRUE(Ends_with(lines[0], "Cause: 20(GI)")) << lines[0];
  EXPECT_EQ(lines[0], "7.3.2024 9:5:12.345 (Invalid time)\tAddr.: 1234\tName: Pump\tValue= 13\tCause: 20(GI)");
}

TEST_F(Logs, EventLineMarkersCausesAndWholeNumbers) {
  EXPECT_NE(Event_log_line(Item(2, 3, 0)).find("(PXR time)\t"), std::string::npos);
  EXPECT_NE(Event_log_line(Item(0, 3, 0)).find("(Event time)\t"), std::string::npos);
  EXPECT_NE(Event_log_line(Item(7, 3, 0)).find("(\?\?\?)\t"), std::string::npos);
  EXPECT_TRUE(Ends_with(Event_log_line(Item(2, 19, 0)), "\tCause: 19"));
  EXPECT_TRUE(Ends_with(Event_log_line(Item(2, 255, 0)), "\tCause: 255(GI)"));

  // Cuts out the text between "Value= " (7 characters) and the next tab. A value that cannot be
  // printed gives an empty string, since the tab follows at once.
  auto value = [](double v) {
    const std::string s = Event_log_line(Item(2, 3, v));
    const size_t a = s.find("Value= ") + 7;
    return s.substr(a, s.find('\t', a) - a);
  };
  EXPECT_EQ(value(-2.6), "-3");
  EXPECT_EQ(value(2.5), "2");  // ties to even
  EXPECT_EQ(value(3.5), "4");
  EXPECT_EQ(value(0.4), "0");
  // 1e18 still fits a signed 64-bit integer, whose maximum is about 9.22e18. 1e19 does not, and
  // like NaN and the infinities it leaves the field empty.
  EXPECT_EQ(value(1e18), "1000000000000000000");
  EXPECT_EQ(value(std::numeric_limits<double>::quiet_NaN()), "");
  EXPECT_EQ(value(std::numeric_limits<double>::infinity()), "");
  EXPECT_EQ(value(-std::numeric_limits<double>::infinity()), "");
  EXPECT_EQ(value(1e19), "");
  EXPECT_EQ(value(-1e300), "");

  // Milliseconds of the second without leading zeros; the invalid bit of the
  // minute byte is not part of the minute.
  Event_log_item item = Item(2, 3, 0);
  // 7045 is 7 seconds and 45 ms, printed as 7.45, so the part after the point is a count of
  // milliseconds and not a decimal fraction.
  item.time.Milliseconds = 7045;
  item.time.Minute = 0x80 | 59;
  item.time.Year = 0;
  EXPECT_EQ(Event_log_line(item).rfind("7.3.2000 9:59:7.45 (PXR time)", 0), 0u) << Event_log_line(item);
}

TEST_F(Logs, EventLogStaysOpenBetweenLinesUntilClosed) {
  const Event_log_item item = Item(2, 3, 1);
  EXPECT_EQ(Event_log_open.load(), 0);
  Write_event_log(&item);
  EXPECT_EQ(Event_log_open.load(), 1);
  Write_event_log(&item);
  EXPECT_EQ(Lines_of("event_log.txt").size(), 2u);
  // A null item with 1 as the second argument closes the file without adding a line. The next item
  // opens it again and appends.
  Write_event_log(nullptr, 1);
  EXPECT_EQ(Event_log_open.load(), 0);
  Write_event_log(&item);
  EXPECT_EQ(Lines_of("event_log.txt").size(), 3u);
}

TEST_F(Logs, EventLogRotatesWithoutMarkerLine) {
  Conf.Log_size_limit = 2;
  const std::string old(3 * 128, 'e');
  folder_.Write("event_log.txt", old);
  folder_.Write("event_log.bak", "previous backup");
  const Event_log_item item = Item(1, 20, 5);
  Write_event_log(&item);
  // The old content arrives in the backup unchanged; only the general log adds a marker line.
  EXPECT_EQ(Read("event_log.bak"), old);
  EXPECT_EQ(Lines_of("event_log.txt"), std::vector<std::string>{Event_log_line(item)});
  EXPECT_EQ(Event_log_open.load(), 1);

  // While open: the line that takes it over the size is followed by rotation.
  int lines = 1;
  // Writes until the backup is no longer the old text. A line here is 82 bytes with its end, so
  // five lines make 410 bytes, above the 384 needed, and the sixth write rotates and starts the
  // new file.
  while (!File_exists(Path("event_log.bak")) || Read("event_log.bak") == old) {
    Write_event_log(&item);
    // Ends the test instead of looping for ever if the rotation never comes.
    ASSERT_LT(++lines, 100);
  }
  const std::string bak = Read("event_log.bak");
  EXPECT_GE(bak.size(), 3u * 128);
  EXPECT_EQ(bak.find("New file is created"), std::string::npos);
  EXPECT_EQ(Lines_of("event_log.txt").size(), 1u);
}

// A batch's lines reach the file in order when it ends, or as soon as it
// holds its bound of lines; a close within it writes what it kept first;
// the size is looked at line by line, so a batch over the size rotates the
// file between its lines and loses none.
TEST_F(Logs, ABatchOfEventLinesIsWrittenWholeAndInOrder) {
  // The address serves as a sequence number, so a lost, repeated or swapped line shows up when the
  // addresses are compared with run.
  auto item_n = [](int n) {
    Event_log_item item = Item(1, 3, 1);
    item.AT_OBJ = n;
    return item;
  };
  auto addresses = [](const std::vector<std::string>& lines) {
    std::vector<int> a;
    for (const std::string& l : lines) {
      const size_t at = l.find("Addr.: ");
      // A line without an address becomes -1 rather than being skipped, so a damaged line fails
      // the comparison. stoi stops at the tab after the number.
      a.push_back(at == std::string::npos ? -1 : std::stoi(l.substr(at + 7)));
    }
    return a;
  };
  auto run = [](int from, int to) {
    std::vector<int> a;
    for (int n = from; n <= to; ++n) a.push_back(n);
    return a;
  };
  {
    Event_log_batch batch;
    for (int n = 1; n <= 3; ++n) {
      const Event_log_item item = item_n(n);
      Write_event_log(&item);
    }
    EXPECT_FALSE(File_exists(Path("event_log.txt")));
    {
      Event_log_batch inner;  // left to the outer one
      const Event_log_item item = item_n(4);
      Write_event_log(&item);
    }
    EXPECT_FALSE(File_exists(Path("event_log.txt")));
  }
  EXPECT_EQ(addresses(Lines_of("event_log.txt")), run(1, 4));

  {
    Event_log_batch batch;
    for (int n = 5; n <= 300; ++n) {
      const Event_log_item item = item_n(n);
      Write_event_log(&item);
    }
    // A long batch does not keep everything to its end.
    EXPECT_EQ(addresses(Lines_of("event_log.txt")), run(1, 260));
    Write_event_log(nullptr, 1);
    EXPECT_EQ(addresses(Lines_of("event_log.txt")), run(1, 300));
    EXPECT_EQ(Event_log_open.load(), 0);
  }

  Conf.Log_size_limit = 2;  // a rotation after every two or three lines
  {
    Event_log_batch batch;
    for (int n = 301; n <= 310; ++n) {
      const Event_log_item item = item_n(n);
      Write_event_log(&item);
    }
  }
  // The first line rotated the 300 before it away, another rotation came
  // within the batch: the backup and the file hold its lines without a gap.
  std::vector<int> both = addresses(Lines_of("event_log.bak"));
  ASSERT_FALSE(both.empty());
  EXPECT_GE(both.front(), 301);
  const std::vector<int> current = addresses(Lines_of("event_log.txt"));
  both.insert(both.end(), current.begin(), current.end());
  // The expected start comes from the number of lines found: ten lines ending at 310 must begin at
  // 311 - 10 = 301. The check thus needs no fixed number of rotations, only that the lines have no
  // gap.
  EXPECT_EQ(both, run(311 - static_cast<int>(both.size()), 310));
}

TEST_F(Logs, LogLevelFiveWritesNoEventOrCommunicationLog) {
  Conf.log_level = 5;
  const Event_log_item item = Item(1, 20, 5);
  Write_event_log(&item);
  Write_communic_log("Channel ", 3, " controller ", 4, " failed", 0);
  EXPECT_FALSE(File_exists(Path("event_log.txt")));
  EXPECT_FALSE(File_exists(Path("communic_log.txt")));
  EXPECT_EQ(Event_log_open.load(), 0);
  EXPECT_EQ(Communic_log_open.load(), 0);
}

// At level 5 the call returns before it looks at the close request, so both files are still open
// when the test ends and are left to Close_all_logs in TearDown.
TEST_F(Logs, LogLevelFiveDoesNotEvenClose) {
  const Event_log_item item = Item(1, 20, 5);
  Write_event_log(&item);
  Write_communic_log("a", 1, "b", 2, "c");
  Conf.log_level = 5;
  Write_event_log(nullptr, 1);
  Write_communic_log("", 0, "", 0, "", 1);
  EXPECT_EQ(Event_log_open.load(), 1);
  EXPECT_EQ(Communic_log_open.load(), 1);
}

// ---- Communication log ------------------------------------------------------

TEST_F(Logs, CommunicationLineJoinsTextsAndNumbers) {
  Write_communic_log("Channel ", 3, " controller ", 65535, " no answer");
  EXPECT_EQ(Communic_log_open.load(), 1);
  Write_communic_log("", 0, "", 0, "", 1);
  EXPECT_EQ(Communic_log_open.load(), 0);
  EXPECT_EQ(Read("communic_log.txt"),
            "07.03.2024 09:05:12 : Channel 3 controller 65535 no answer\r\n");
}

TEST_F(Logs, CommunicationLogRotatesWithoutMarkerLine) {
  Conf.Log_size_limit = 2;
  // 389 bytes are 3 whole blocks, above the limit of 2.
  const std::string old(3 * 128 + 5, 'c');
  folder_.Write("communic_log.txt", old);
  Write_communic_log("x", 1, "y", 2, "z");
  // The files are read while the log is still open, so a line must reach the file without waiting
  // for a close.
  EXPECT_EQ(Read("communic_log.bak"), old);
  EXPECT_EQ(Read("communic_log.txt"), "07.03.2024 09:05:12 : x1y2z\r\n");
}

TEST_F(Logs, EventLineIsLostWhenTheFolderIsMissingAndTheNextOpensAgain) {
  Conf.data_path = dir_ + "missing/";
  const Event_log_item item = Item(1, 20, 5);
  Write_event_log(&item);
  // A failed open leaves the flag at 0, so the next call tries again, now in the existing folder.
  // The lost line is not kept for later.
  EXPECT_EQ(Event_log_open.load(), 0);
  Conf.data_path = dir_;
  Write_event_log(&item);
  EXPECT_EQ(Event_log_open.load(), 1);
  EXPECT_EQ(Lines_of("event_log.txt").size(), 1u);
}

// ---- Byte trace -------------------------------------------------------------

TEST_F(Logs, TraceWritesOnlyWhileStartedAndControlsFollow) {
  Form_model main("TForm2_main");
  Make_main(main);

  // Without a start the line is dropped and the file is not even created.
  Write_comm_log_line("before");
  EXPECT_FALSE(File_exists(Path("Comm_log.txt")));

  Comm_trace_start(&main);
  EXPECT_EQ(GPRS_log_started.load(), 1);
  EXPECT_FALSE(main.Comp("Button11").enabled);
  // Erase is blocked along with Start while the trace runs, and the menu items follow the buttons.
  EXPECT_FALSE(main.Comp("Button10").enabled);
  EXPECT_TRUE(main.Comp("Button12").enabled);
  EXPECT_FALSE(main.Menu_item("StartGPRSlog1")->enabled);
  EXPECT_FALSE(main.Menu_item("EraseGPRSlog1")->enabled);
  EXPECT_TRUE(main.Menu_item("StopGPRSlog1")->enabled);
  Write_comm_log_line(" -> 68 04 07 00 00 00");
  Write_comm_log_line(" <- 68 04 0B 00 00 00");
  EXPECT_EQ(Read("Comm_log.txt"), " -> 68 04 07 00 00 00\r\n <- 68 04 0B 00 00 00\r\n");

  Comm_trace_stop(&main);
  EXPECT_EQ(GPRS_log_started.load(), 0);
  EXPECT_TRUE(main.Comp("Button11").enabled);
  EXPECT_TRUE(main.Comp("Button10").enabled);
  EXPECT_FALSE(main.Comp("Button12").enabled);
  EXPECT_TRUE(main.Menu_item("StartGPRSlog1")->enabled);
  EXPECT_TRUE(main.Menu_item("EraseGPRSlog1")->enabled);
  EXPECT_FALSE(main.Menu_item("StopGPRSlog1")->enabled);
  Write_comm_log_line("after");
  EXPECT_EQ(Lines_of("Comm_log.txt").size(), 2u);

  // Started again, the trace appends.
  Comm_trace_start(&main);
  Write_comm_log_line("again");
  Comm_trace_stop(&main);
  EXPECT_EQ(Lines_of("Comm_log.txt").size(), 3u);
}

TEST_F(Logs, TraceControlsWithoutMenuItemsOrWindow) {
  Form_model bare("TForm2_main");  // no menu
  Comm_trace_start(&bare);
  EXPECT_FALSE(bare.Comp("Button11").enabled);
  Comm_trace_stop(&bare);
  // Without a window there are no controls to update, but the trace itself still starts, writes
  // and stops.
  Comm_trace_start(nullptr);
  Write_comm_log_line("x");
  Comm_trace_stop(nullptr);
  EXPECT_EQ(Read("Comm_log.txt"), "x\r\n");
}

TEST_F(Logs, EraseWithoutTraceFileChangesNothing) {
  folder_.Write("Comm_log.bak", "older");
  // With no trace to move, the existing backup must survive.
  Comm_trace_erase();
  EXPECT_FALSE(File_exists(Path("Comm_log.txt")));
  EXPECT_EQ(Read("Comm_log.bak"), "older");
}

TEST_F(Logs, EraseMovesTheTraceToBak) {
  folder_.Write("Comm_log.bak", "older");
  folder_.Write("Comm_log.txt", "trace\r\n");
  Comm_trace_erase();
  EXPECT_FALSE(File_exists(Path("Comm_log.txt")));
  EXPECT_EQ(Read("Comm_log.bak"), "trace\r\n");
}

TEST_F(Logs, TraceIsNeverRotatedBySize) {
  Conf.Log_size_limit = 0;
  Comm_trace_start(nullptr);
  for (int i = 0; i < 20; ++i) Write_comm_log_line(std::string(100, 'b'));
  Comm_trace_stop(nullptr);
  EXPECT_FALSE(File_exists(Path("Comm_log.bak")));
  // Each line is 100 bytes plus CR LF, so 20 lines make 2040 bytes. With a limit of 0 the other
  // logs would already rotate at 128.
  EXPECT_EQ(File_size(Path("Comm_log.txt")), 20 * 102);
}

// ---- Measurement log --------------------------------------------------------

TEST_F(Logs, MeasurementLogHeaderLinesAndMenu) {
  Form_model main("TForm2_main");
  Make_main(main);
  // Each column becomes two fields, the value and its quality, so the header repeats "Quality"
  // after each name.
  Set_measurement_source([] {
    return std::vector<Measurement_column>{{"P1", 0.1, 0}, {"Pump õli", -2.5, 128}};
  });
  ASSERT_TRUE(Start_CSV_log(&main));
  EXPECT_EQ(CSV_log_on.load(), 1);
  // The header is already due at the start but is not counted as a line.
  EXPECT_EQ(CSV_line_count, 0);
  EXPECT_FALSE(main.Menu_item("Start_csv_1")->enabled);
  EXPECT_EQ(main.Menu_item("Start_csv_1")->caption, "CSV log started");
  EXPECT_TRUE(main.Menu_item("Stop_csv_1")->enabled);

  // Separates the two times: the file name keeps the start, 09-05-12, while the line is stamped
  // when it is written, 09:05:13.
  clock_.Advance_ms(1000);
  Write_CSV_log_line(&main);
  EXPECT_EQ(CSV_line_count, 1);
  Stop_CSV_log(&main);
  EXPECT_EQ(CSV_log_on.load(), 0);
  EXPECT_TRUE(main.Menu_item("Start_csv_1")->enabled);
  EXPECT_EQ(main.Menu_item("Start_csv_1")->caption, "Start CSV log");
  EXPECT_FALSE(main.Menu_item("Stop_csv_1")->enabled);

  EXPECT_EQ(Read("Measurement_log_07.03.2024 09-05-12.csv"), "Aeg;P1;Quality;Pump \xF5li;Quality\r\n07.03.2024 09:05:13;0.1;0;-2.5;128\r\n");
}

TEST_F(Logs, MeasurementLineOnlyWhileOnAndFree) {
  Set_measurement_source([] { return std::vector<Measurement_column>{{"A", 1, 0}}; });
  Write_CSV_log_line();  // not started
  EXPECT_EQ(CSV_line_count, 0);
  ASSERT_TRUE(Start_CSV_log());
  // A line that finds the flag at 0 is dropped rather than waiting, so the count stays at 0. The
  // test sets the flag back to 1 itself.
  CSV_line_free = 0;  // a line is being written
  Write_CSV_log_line();
  EXPECT_EQ(CSV_line_count, 0);
  CSV_line_free = 1;
  Write_CSV_log_line();
  Stop_CSV_log();
  EXPECT_EQ(Lines_of("Measurement_log_07.03.2024 09-05-12.csv"),
            (std::vector<std::string>{"Aeg;A;Quality", "07.03.2024 09:05:12;1;0"}));
}

TEST_F(Logs, MeasurementLogThatCannotBeOpened) {
  Form_model main("TForm2_main");
  Make_main(main);
  Conf.data_path = dir_ + "missing/";
  // When the file cannot be opened, the flag and the menu stay as they were, so the log can be
  // started again.
  EXPECT_FALSE(Start_CSV_log(&main));
  EXPECT_EQ(CSV_log_on.load(), 0);
  EXPECT_TRUE(main.Menu_item("Start_csv_1")->enabled);
  EXPECT_FALSE(main.Menu_item("Stop_csv_1")->enabled);
}

TEST_F(Logs, The86401stMeasurementLineStartsANewFileWithANewHeader) {
  Set_measurement_source([] { return std::vector<Measurement_column>{{"U", 230.5, 0}}; });
  ASSERT_TRUE(Start_CSV_log());
  // 86400 lines at one per second fill exactly 24 hours. The last is stamped 08.03.2024 09:05:12
  // and still goes to the first file.
  for (int i = 0; i < 86400; ++i) {
    clock_.Advance_ms(1000);
    Write_CSV_log_line();
  }
  EXPECT_EQ(CSV_line_count, 86400);
  clock_.Advance_ms(1000);  // 8 March 09:05:13
  Write_CSV_log_line();
  // The change of file happens inside the write call: the new file is named by the current time,
  // gets its own header, and the count restarts with this line as 1.
  EXPECT_EQ(CSV_line_count, 1);
  EXPECT_EQ(CSV_log_on.load(), 1);
  Stop_CSV_log();

  const auto old_lines = Lines_of("Measurement_log_07.03.2024 09-05-12.csv");
  ASSERT_EQ(old_lines.size(), 86401u);  // header and one day of lines
  EXPECT_EQ(old_lines.front(), "Aeg;U;Quality");
  EXPECT_EQ(old_lines.back(), "08.03.2024 09:05:12;230.5;0");
  EXPECT_EQ(Lines_of("Measurement_log_08.03.2024 09-05-13.csv"),
            (std::vector<std::string>{"Aeg;U;Quality", "08.03.2024 09:05:13;230.5;0"}));
}

TEST_F(Logs, MeasurementValueText) {
  EXPECT_EQ(Measurement_value_text(0.1), "0.1");
  EXPECT_EQ(Measurement_value_text(1.0), "1");
  EXPECT_EQ(Measurement_value_text(-0.5), "-0.5");
  EXPECT_EQ(Measurement_value_text(1e20), "1e+20");
  // The text has as many digits as are needed to read back the same number: 0.1 stays short, while
  // a third needs 16 digits.
  EXPECT_EQ(Measurement_value_text(1.0 / 3), "0.3333333333333333");
  EXPECT_EQ(std::stod(Measurement_value_text(2.0 / 3)), 2.0 / 3);
}

// Before a line is added, the first goes once the last line's index is
// above 1000: 1002 lines stay, the oldest first.
TEST(Memo1, KeepsTheNewest1002Lines) {
  // This test has no fixture and the list is global, so it is cleared both before and after.
  Clear_memo1_lines();
  for (int i = 0; i < 1500; ++i) Add_memo1_line(std::to_string(i));
  ASSERT_EQ(Memo1_lines().size(), 1002u);
  // Removal starts once there are 1002 lines, whose last index is 1001. Of 1500 lines the first
  // 498, numbered 0 to 497, are gone.
  EXPECT_EQ(Memo1_lines().front(), "498");
  EXPECT_EQ(Memo1_lines().back(), "1499");
  Clear_memo1_lines();
}
