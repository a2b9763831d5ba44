// KV8 copy files: golden files of every version written here line by line,
// the "ver004" copy written and read back, and the files that are refused
// without touching the configuration shown.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "config_tools/KV8_class.h"
#include "config_tools/KV8_formulas.h"
#include "config_tools/KV8_open_save.h"
#include "core/Form_model.h"
#include "core/UI_terms.h"
#include "platform/Files.h"
#include "tests/KV8_copy_host.h"
#include "tests/Test_folder.h"

namespace {

using namespace kv8_copy;
using kv8_formulas::formula_object;

// The configuration setters take two byte variables beside the value. These tests hand them this
// one pair and check nothing in it.
uint8_t ca = 0, cb = 0;


// Each test starts from the same 20-device configuration and a fresh host and formula table. The
// configuration is reached through KV8_config() rather than held here, so TearDown has to reset it
// or the next test would inherit it. A typical test takes snapshots with Words() and Names(),
// sends a file through Write() and Open(), then compares the snapshots and the host's counters.
class KV8_copy : public ::testing::Test {
 protected:
  void SetUp() override { Make_image(20); }
  void TearDown() override { Reset_KV8_config(); }

  // An image of n devices: device 0 with three objects, device 1 with two,
  // the others their status object; names, comments and some words.
  void Make_image(int32_t n) {
    // The objects come to 3 + 2 + (n - 2) = n + 3, so 23 for 20 devices; the section lengths
    // checked later rest on this sum.
    Create_KV8_config(n);
    auto im = KV8_config();
    im->Set_status_objects();
    im->Resize_device_objects(0, 3, -1);
    im->Resize_device_objects(1, 2, -1);
    // Status objects are set a second time because the two resizes above changed the object lists
    // of devices 0 and 1.
    im->Set_status_objects();
    for (int32_t w = 0; w < 80; ++w) im->Set_conf_word(w, static_cast<uint16_t>(1000 + w), ca, cb, 0xFFFF);
    // This must follow the loop, which has just put 1004 into word 4. With n = 20 the object area
    // begins at word 80 + 8 * 20 = 240.
    im->Set_conf_word(4, static_cast<uint16_t>(im->Object_area()), ca, cb, 0xFFFF);
    const int32_t obj = im->Object_area();
    // An object record is 8 words, so obj + 8 is object 1 and its word 2 is the up address. For 20
    // devices that is word 250.
    im->Set_conf_word(obj + 8 + 2, 100, ca, cb, 0xFFFF);  // up 100: device 0 object 1
    im->Set_conf_word(obj + 8 + 1, 1, ca, cb, 0x00FF);    // analog
    im->Set_conf_word(obj + 16 + 2, 0xFFFE, ca, cb, 0xFFFF);
    for (int32_t g = 0; g < im->Objects_total(); ++g) im->Set_obj_name(g, "Obj " + std::to_string(g), ca, cb);
    // Letters outside ASCII make a round trip depend on the conversion between UTF-8 in memory and
    // Windows-1257 in the file.
    im->Set_obj_name(1, "Pump õ ä", ca, cb);
    // The third comment is left empty on purpose: it must still take a line of the "com" section,
    // or the device comments after it would move up by one.
    im->port_comments = {"P1", "P2 up", "", "P4"};
    im->Set_device_comment(0, "Feeder");
    im->Set_device_comment(n - 1, "Last");
    table.Set_formula_count(2);
    // The braces hold the four port flags, 1 for a port served. The values reach past 16 bits in
    // the up address (0x10203) and to the top of 16 bits (65535), so a field narrowed on the way
    // would show in the comparison.
    table.Objects()[0] = {0, 0, 3, {1, 0, 1, 1}, 0x10203, 150, 5, 65535, 7, 9, 0, "@100+0.5", "Sum"};
    // The literal is split after \xA4 because a hex escape takes in all hex digits that follow;
    // joined, the "3" of the formula would become part of the escape.
    table.Objects()[1] = {1, 2, 0, {1, 1, 1, 1}, 44, 0, 0, 0, 0, 0, 0, "\xC2\xA4" "3 or _1", "Logic"};
  }
  // Copies the cell values out of the present configuration, so that the result can be compared
  // after a read has changed or replaced it. KV8_config() is asked anew at each call for the same
  // reason.
  std::vector<uint16_t> Words() {
    std::vector<uint16_t> w;
    auto im = KV8_config();
    for (size_t i = 0; i < im->Word_cell_count(); ++i) w.push_back(im->Cell(static_cast<int32_t>(i)).value);
    return w;
  }
  std::vector<std::string> Names() {
    std::vector<std::string> n;
    auto im = KV8_config();
    for (int32_t g = 0; g < im->Objects_total(); ++g) n.push_back(im->Get_obj_name(g));
    return n;
  }
  // A file of the lines given, Windows-1257 and CR LF as the stations keep them.
  std::string Write(const std::string& name, const std::vector<std::string>& lines) {
    std::string bytes;
    for (const std::string& l : lines) bytes += Utf8_to_cp1257(l) + "\r\n";
    // Binary mode keeps the CR LF pairs as they are built. The stream is a temporary, so it is
    // closed at the end of this statement and the file is complete before the path is returned.
    std::ofstream(folder / name, std::ios::binary) << bytes;
    return folder / name;
  }
  // The path goes in as the dialog's answer, so the read takes the same way as a file chosen in
  // the window, including the title, label and change count left in host.
  void Open(const std::string& path) {
    host.chosen = path;
    Open_copy_file(host, table);
  }

  Test_folder folder;
  // Members are built in the order declared. The formula table is given form and host, so both
  // must stand before it, and they outlive it when the fixture is destroyed.
  Copy_host host;
  Form_model form{"TKV8_form"};
  kv8_formulas::formula_class table{form, host};
};

TEST_F(KV8_copy, AVersionFourCopyIsWrittenInItsSectionsAndReadsBackWordForWord) {
  // Two gateway sizes show that the section lengths follow the device count instead of being fixed
  // for 20.
  for (int32_t n : {20, 28}) {
    SCOPED_TRACE(n);
    Make_image(n);
    host.number = "12 ";
    // The snapshots are taken before saving, since the configuration is rebuilt and altered before
    // the copy is read back.
    const std::vector<uint16_t> words = Words();
    const std::vector<std::string> names = Names();
    const std::vector<formula_object> formulas = table.Objects();
    host.chosen = folder / "copy.txt";
    Save_copy_file(host, table);
    EXPECT_EQ(host.title, folder / "copy.txt");
    EXPECT_EQ(host.message, "-");
    std::ifstream in(folder / "copy.txt", std::ios::binary);
    std::stringstream raw;
    raw << in.rdbuf();
    const std::string bytes = raw.str();
    // The number field is written as it stands, with its trailing space. Reading trims it, which
    // is why "12" is expected after the copy is opened.
    EXPECT_NE(bytes.find("ver004\r\ncnf\r\n12 \r\nset\r\n1000\r\n"), std::string::npos);
    EXPECT_NE(bytes.find("\xA4" "3 or _1\r\n"), std::string::npos) << "the currency sign is 0xA4 in the file";
    std::vector<std::string> lines;
    ASSERT_TRUE(Read_text_lines(folder / "copy.txt", lines));
    // Gives the index of the first line equal to s. The image's names and comments must therefore
    // not equal a section heading; "Obj 0" does not match "obj". The difference of two headings
    // less 1 is the number of lines between them.
    const auto at = [&](const std::string& s) { return std::find(lines.begin(), lines.end(), s) - lines.begin(); };
    EXPECT_EQ(at("obj") - at("dev") - 1, 8 * n);
    // Eight words for each of the n + 3 objects: 184 lines for 20 devices, 248 for 28.
    EXPECT_EQ(at("com") - at("obj") - 1, 8 * (n + 3));
    // Four port comments come first, then one comment for each device.
    EXPECT_EQ(at("cal") - at("com") - 1, 4 + n);
    // Two formula records of 15 lines each.
    EXPECT_EQ(at("object names BEGIN") - at("cal") - 1, 30);
    // The file keeps the port flags inverted. A record starts at cal + 1 and its ports at cal + 4,
    // so {1, 0, 1, 1} in memory is written as 0, 1, 0, 0.
    EXPECT_EQ(lines[at("cal") + 4], "0") << "port 1 served";
    EXPECT_EQ(lines[at("cal") + 5], "1") << "port 2 not";

    // Another configuration is shown when the copy is read back.
    Make_image(n);
    // Word 7, the formulas and the number field are made to differ from the copy, so the
    // equalities below can hold only if the read brought them back.
    KV8_config()->Set_conf_word(7, 1, ca, cb, 0xFFFF);
    table.Set_formula_count(0);
    host.number = "";
    Open(folder / "copy.txt");
    EXPECT_EQ(Words(), words);
    EXPECT_EQ(Names(), names);
    EXPECT_EQ(table.Objects(), formulas);
    EXPECT_EQ(KV8_config()->port_comments[1], "P2 up");
    EXPECT_EQ(KV8_config()->Device(0).comment, "Feeder");
    EXPECT_EQ(KV8_config()->Device(n - 1).comment, "Last");
    EXPECT_EQ(host.number, "12");
    EXPECT_EQ(host.changed, 1);
    // The host is shared by both passes; without this the second pass would count 2.
    host.changed = 0;
  }
}

TEST_F(KV8_copy, OlderVersionsReadWhatTheyHold) {
  std::vector<std::string> v3 = {"ver003", "cnf", "7", "set"};
  for (int w = 0; w < 80; ++w) v3.push_back(std::to_string(w));
  v3.push_back("dev");
  // The first word of a device record is its object count. One object for each of 20 devices gives
  // the 160 object words that follow.
  for (int d = 0; d < 20; ++d)
    for (int k = 0; k < 8; ++k) v3.push_back(k == 0 ? "1" : "0");
  v3.push_back("obj");
  for (int k = 0; k < 8 * 20; ++k) v3.push_back("0");
  v3.push_back("com");
  // The 24 comments are 4 for ports and 20 for devices, so c4 belongs to device 0 and c7 to device
  // 3.
  for (int k = 0; k < 24; ++k) v3.push_back("c" + std::to_string(k));
  v3.push_back("cal");
  // One 14-line record: no alarm line.
  for (const char* l : {"0", "0", "2", "0", "0", "1", "0", "300", "25", "1", "2", "3", "Name", "@1"}) v3.push_back(l);
  v3.push_back("object names BEGIN");
  // One name for 20 objects is enough; the names section may be shorter than the object list.
  v3.push_back("first");
  v3.push_back("object names END");
  v3.push_back("anything after the end");
  Open(Write("v3.txt", v3));
  EXPECT_EQ(host.message, "-");
  ASSERT_EQ(table.Formula_count(), 1);
  EXPECT_EQ(table.Objects()[0].alarm, 0);
  EXPECT_EQ(table.Objects()[0].DO, 3);
  EXPECT_EQ(table.Objects()[0].type, 2);
  EXPECT_EQ(table.Objects()[0].ports, (std::array<uint8_t, 4>{1, 1, 0, 1}));
  EXPECT_EQ(KV8_config()->Get_obj_name(0), "first");
  EXPECT_EQ(KV8_config()->Device(3).comment, "c7");

  // Version 2: no comments, and "cal" continues the words into the formula area.
  Make_image(20);
  // Version 2 holds no formula records, so the table must come out of the read just as this fresh
  // image left it.
  const std::vector<formula_object> kept = table.Objects();
  std::vector<std::string> v2 = {"ver002", "cnf", "8", "set"};
  for (int w = 0; w < 80; ++w) v2.push_back("5");
  v2.push_back("dev");
  for (int d = 0; d < 20; ++d)
    for (int k = 0; k < 8; ++k) v2.push_back(k == 0 ? "1" : "0");
  v2.push_back("obj");
  for (int k = 0; k < 8 * 20; ++k) v2.push_back("0");
  v2.push_back("cal");
  v2.push_back("4660");
  v2.push_back("4661");
  v2.push_back("object names BEGIN");
  v2.push_back("object names END");
  Open(Write("v2.txt", v2));
  // The formula area follows 80 general words, 20 * 8 device words and 20 * 8 object words, so it
  // begins at word 400.
  EXPECT_EQ(KV8_config()->Get_conf_word(80 + 160 + 160), 4660) << "first word of the formula area";
  EXPECT_EQ(KV8_config()->Get_conf_word(80 + 160 + 161), 4661);
  EXPECT_EQ(table.Objects(), kept);
}

TEST_F(KV8_copy, AHeaderlessFileGetsStatusObjectsAndItsNamesMoveWithThem) {
  // Ten devices of three objects each, as an old gateway's copy: words 0 to
  // 159, the objects from word 80 + 8N, then the names.
  std::vector<std::string> old = {"#123"};
  // Word 0 gets a value of its own so that a shift by one, as from counting the "#123" line as a
  // word, would be noticed.
  for (int w = 0; w < 80; ++w) old.push_back(w == 0 ? "4242" : "0");
  for (int d = 0; d < 10; ++d)
    for (int k = 0; k < 8; ++k) old.push_back(k == 0 ? "3" : "0");
  // Word 2 of each object carries 500 plus its number in the file, and its name carries the same
  // number, so records and names can be followed separately to their new places.
  for (int g = 0; g < 30; ++g)
    for (int k = 0; k < 8; ++k) old.push_back(k == 2 ? std::to_string(500 + g) : "0");
  old.push_back("####################");
  for (int g = 0; g < 30; ++g) old.push_back("n" + std::to_string(g));
  Make_image(10);
  Open(Write("old.txt", old));
  auto im = KV8_config();
  EXPECT_EQ(host.number, "123");
  EXPECT_EQ(im->Get_conf_word(0), 4242) << "'#123' takes no word";
  for (int d = 0; d < 10; ++d) {
    SCOPED_TRACE(d);
    EXPECT_EQ(im->Device(d).objects, 4);
    // Each device now has four records, the status object and its three from the file. File object
    // 3d thus lands at 4d + 1: for device 2, object 6 with word 506 and name n6 moves to place 9.
    const int32_t first = im->Object_area() + 8 * 4 * d;
    EXPECT_EQ(im->Get_conf_word(first + 4), KV8_status_down_low) << "a status object first";
    EXPECT_EQ(im->Get_conf_word(first + 8 + 2), 500 + 3 * d);
    EXPECT_EQ(im->Get_obj_name(4 * d), "");
    EXPECT_EQ(im->Get_obj_name(4 * d + 1), "n" + std::to_string(3 * d));
  }
  EXPECT_EQ(host.changed, 1);

  // A first line beginning "ver" that no reader takes by name is the
  // version line of a header-less file; with it the first ten devices keep
  // their objects as they are.
  for (const char* version : {"ver005", "ver001"}) {
    std::vector<std::string> v = old;
    v.insert(v.begin(), version);
    // Read_copy is called directly here, so its result can be looked at without a window or the
    // configuration taking part. The failure text is checked before the image is used.
    const Copy_contents c = Read_copy(v, 10);
    EXPECT_EQ(c.version_line, version);
    ASSERT_TRUE(c.failure.empty()) << c.failure;
    EXPECT_EQ(c.image->Device(0).objects, 3);
  }
}

// A device of a copy without objects gets its status object's record; the
// names of the devices after it stay with their records.
TEST_F(KV8_copy, AnEmptyDeviceOfACopyKeepsTheNamesAfterItWithTheirObjects) {
  std::vector<std::string> old = {"ver005"};
  for (int w = 0; w < 80; ++w) old.push_back("0");
  // Device 1 has no objects and the other nine have two, so the file holds 18 records and 18
  // names.
  for (int d = 0; d < 10; ++d)
    for (int k = 0; k < 8; ++k) old.push_back(k == 0 ? (d == 1 ? "0" : "2") : "0");
  for (int g = 0; g < 18; ++g)
    for (int k = 0; k < 8; ++k) old.push_back(k == 2 ? std::to_string(700 + g) : "0");
  old.push_back("####################");
  for (int g = 0; g < 18; ++g) old.push_back("n" + std::to_string(g));
  const Copy_contents c = Read_copy(old, 10);
  ASSERT_TRUE(c.failure.empty()) << c.failure;
  auto& im = *c.image;
  EXPECT_EQ(im.Device(1).objects, 1);
  // The 18 objects of the file and the one status object given to device 1.
  EXPECT_EQ(im.Objects_total(), 19);
  // Device 2's first object: the file's object 2, named n2, after device 1's new record.
  const int32_t first_of_2 = im.Objects_before(2);
  // Two objects of device 0 and the new one of device 1 stand before it. The file's object 2, with
  // word 702, is therefore found at place 3, and place 2 is the nameless new record.
  EXPECT_EQ(first_of_2, 3);
  EXPECT_EQ(im.Get_obj_name(first_of_2), "n2");
  EXPECT_EQ(im.Get_conf_word(im.Object_area() + 8 * first_of_2 + 2), 702);
  EXPECT_EQ(im.Get_obj_name(2), "");
}

TEST_F(KV8_copy, FilesThatCannotBeReadWholeLeaveTheConfigurationAsItWas) {
  // Builds a version 4 file for 20 devices, with the number of formula records, the number of
  // device lines and two record fields open to change. The section order and lengths fix the line
  // numbers the messages must name, so a change here changes the expected texts too.
  auto v4 = [](int records, int device_lines, const char* bad_field, const char* type) {
    std::vector<std::string> l = {"ver004", "cnf", "1", "set"};
    for (int w = 0; w < 80; ++w) l.push_back("0");
    l.push_back("dev");
    for (int k = 0; k < device_lines; ++k) l.push_back(k % 8 == 0 ? "1" : "0");
    l.push_back("obj");
    for (int k = 0; k < 160; ++k) l.push_back("0");
    l.push_back("com");
    for (int k = 0; k < 24; ++k) l.push_back("");
    l.push_back("cal");
    for (int r = 0; r < records; ++r)
      for (const char* f : {"0", bad_field, type, "0", "0", "0", "0", "1", "0", "0", "0", "0", "0", "N", "@1"})
        l.push_back(f);
    l.push_back("object names BEGIN");
    l.push_back("object names END");
    return l;
  };
  struct Case {
    std::vector<std::string> lines;
    const char* why;
  };
  const Case cases[] = {
      {v4(25, 160, "0", "0"), "more than 20 formula records (line 733)"},
      {v4(1, 152, "0", "0"), "the copy is of a gateway with 19 devices, this one has 20 (line 238)"},
      {v4(1, 150, "0", "0"), "the copy's device section has 150 lines, not 160 for 20 devices (line 236)"},
      {v4(1, 160, "x", "0"), "formula record field \"x\" is no number (line 434)"},
      {v4(1, 160, "0", "7"), "formula type 7 is none of the four (line 435)"},
  };
  const std::vector<uint16_t> words = Words();
  const std::vector<formula_object> formulas = table.Objects();
  for (const Case& c : cases) {
    host.message = "-";
    Open(Write("bad.txt", c.lines));
    EXPECT_EQ(host.message, UI_text(284) + ": " + c.why);
    EXPECT_EQ(Words(), words);
    EXPECT_EQ(table.Objects(), formulas);
    // A refused file must not be reported as a change; the count is not reset between cases, so
    // one slip would show in all that follow.
    EXPECT_EQ(host.changed, 0);
  }
  // An empty file after a refused one: the label speaks of the empty one.
  Open(Write("empty.txt", {}));
  EXPECT_EQ(host.message, UI_text(284) + ": the file is empty");
  EXPECT_EQ(Words(), words);
  EXPECT_EQ(host.changed, 0);
  // A word that does not convert keeps the part that did; the read goes on.
  std::vector<std::string> soft = v4(1, 160, "0", "0");
  // Index 4 is word 0, so index 5 is word 1, which keeps 12 from "12abc".
  soft[5] = "12abc";
  Open(Write("soft.txt", soft));
  EXPECT_EQ(host.message, "ERROR in reading! #2");
  EXPECT_EQ(KV8_config()->Get_conf_word(1), 12);
  EXPECT_EQ(host.changed, 1);
  // A file read whole leaves no earlier file's words on the label.
  Open(Write("good.txt", v4(1, 160, "0", "0")));
  // The label still held the error of the previous file and the test does not clear it, so the "-"
  // has to come from the read itself.
  EXPECT_EQ(host.message, "-");
}

// A copy as the tool writes it, then changed: cut short, padded, or with a
// field that does not fit. None may replace the configuration shown, and
// the message names the line.
TEST_F(KV8_copy, ACopyCutShortOrWithAFieldThatDoesNotFitIsRefusedNamingTheLine) {
  host.chosen = folder / "copy.txt";
  Save_copy_file(host, table);
  std::vector<std::string> good;
  ASSERT_TRUE(Read_text_lines(folder / "copy.txt", good));
  const auto at = [&](const std::string& s) {
    return static_cast<size_t>(std::find(good.begin(), good.end(), s) - good.begin());
  };
  // These are indexes from 0 into the good copy. The helpers below work with such indexes, and
  // line() adds 1 to give the line number of a message.
  const size_t obj = at("obj"), com = at("com"), cal = at("cal"), names = at("object names BEGIN");
  ASSERT_EQ(com - obj - 1, 8u * 23) << "23 objects";
  // Keeps the first `keep` lines: cut(obj + 11) ends with the "obj" heading and ten words after
  // it.
  const auto cut = [&](size_t keep) { return std::vector<std::string>(good.begin(), good.begin() + keep); };
  const auto with = [&](size_t index, const std::string& line) {
    std::vector<std::string> l = good;
    l[index] = line;
    return l;
  };
  const auto without = [&](size_t index) {
    std::vector<std::string> l = good;
    l.erase(l.begin() + static_cast<std::ptrdiff_t>(index));
    return l;
  };
  const auto line = [](size_t index) { return " (line " + std::to_string(index + 1) + ")"; };
  const std::string obj_at = "the \"obj\" section of line " + std::to_string(obj + 1);
  std::vector<std::string> one_more = good;
  // Inserted before the "com" heading, the extra word ends the object section at 185 lines and
  // pushes the heading to index com + 1, where the message must point.
  one_more.insert(one_more.begin() + static_cast<std::ptrdiff_t>(com), "0");
  std::vector<std::string> header_less = {"4242"};
  for (int w = 1; w < 160; ++w) header_less.push_back(w >= 80 && w % 8 == 0 ? "2" : "0");
  for (int k = 0; k < 8 * 20 - 3; ++k) header_less.push_back("0");
  header_less.push_back("####################");
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    std::string why;
  };
  // Some lengths come from where the reader finds the next heading. With one comment gone, the
  // "com" section is counted up to the names heading: 23 comments, the "cal" line and 30 formula
  // lines make 54. With one general word gone, "dev" moves up to index 83. In the formula record,
  // cal + 8 is the up address, a signed 32-bit number, and cal + 10 is the min, accepted from
  // -32768 to 65535.
  const Case cases[] = {
      {"cut in the object section", cut(obj + 11), obj_at + " has 10 lines, the device records promise 184 (end of file)"},
      {"an object word too many", one_more, obj_at + " has 185 lines, the device records promise 184" + line(com + 1)},
      {"the version line alone", {"ver004"}, "the copy ends at line 1 without its \"cnf\" section"},
      {"cut before the names", cut(names), "the copy ends at line " + std::to_string(names) + " without its \"object names BEGIN\" section"},
      {"names never ended", cut(names + 3), "the copy ends at line " + std::to_string(names + 3) + " without its \"object names END\" section"},
      {"a general word missing", without(10), "the \"set\" section of line 4 has 79 lines, not 80" + line(83)},
      {"a comment missing", without(com + 1), "the \"com\" section of line " + std::to_string(com + 1) + " has 54 lines, not 24" + line(names - 1)},
      {"a binary first line", with(0, std::string("PK\x03\x04\x01\x02", 6)),
       "the copy's words stop at line 1: 0 of the 160 words its device records promise"},
      {"an old copy cut in its objects", header_less,
       "the copy's words stop at line 318: 317 of the 320 words its device records promise"},
      {"a controller number of letters", with(2, "abc"), "the controller number \"abc\" is not a number of up to three digits (line 3)"},
      {"a controller number of seven digits", with(2, "1234567"), "the controller number \"1234567\" is not a number of up to three digits (line 3)"},
      {"an up address past 32 bits", with(cal + 8, "99999999999"),
       "formula record field \"99999999999\" is not a number from -2147483648 to 2147483647" + line(cal + 8)},
      {"an up address of 2^31", with(cal + 8, "2147483648"),
       "formula record field \"2147483648\" is not a number from -2147483648 to 2147483647" + line(cal + 8)},
      {"a min past 16 bits", with(cal + 10, "65536"),
       "formula record field \"65536\" is not a number from -32768 to 65535" + line(cal + 10)},
  };
  const std::vector<uint16_t> words = Words();
  const std::vector<std::string> names_shown = Names();
  const std::vector<formula_object> formulas = table.Objects();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The label and number field are set afresh for each case, so that what is found afterwards
    // belongs to this file alone.
    host.message = "-";
    host.number = "12 ";
    Open(Write("bad.txt", c.lines));
    EXPECT_EQ(host.message, UI_text(284) + ": " + c.why);
    EXPECT_EQ(Words(), words);
    EXPECT_EQ(Names(), names_shown);
    EXPECT_EQ(table.Objects(), formulas);
    EXPECT_EQ(host.number, "12 ");
    EXPECT_EQ(host.changed, 0);
  }
  // What fits still reads: a blank number field, an up address of 31 bits,
  // a negative min kept as its 16 bits.
  std::vector<std::string> fits = with(2, "   ");
  fits[cal + 8] = "2147483647";
  // -1 lies inside the accepted range and is kept as the 16-bit pattern 0xFFFF, so it reads back
  // as 65535.
  fits[cal + 10] = "-1";
  host.message = "-";
  Open(Write("fits.txt", fits));
  EXPECT_EQ(host.message, "-");
  EXPECT_EQ(host.changed, 1);
  EXPECT_EQ(table.Objects()[0].up_address, 2147483647);
  EXPECT_EQ(table.Objects()[0].min, 65535);
}

// A file far larger than any copy is refused before it is read.
TEST_F(KV8_copy, AFileLargerThanAnyCopyIsRefusedUnread) {
  host.chosen = folder / "copy.txt";
  // This ordinary copy is saved only for its size, which is compared with the limit at the end.
  Save_copy_file(host, table);
  const std::vector<uint16_t> words = Words();
  {
    // The inner block closes the stream, so the whole file is on disk before it is opened for
    // reading.
    std::ofstream big(folder / "big.txt", std::ios::binary);
    big << "ver004\r\n";
    // The version line with CR LF is 8 bytes, so the file is 8 bytes over the limit. It starts
    // like a proper copy, so its size and not its first line must be what refuses it.
    big << std::string(static_cast<size_t>(Copy_file_max_bytes), '7');
  }
  Open(folder / "big.txt");
  EXPECT_EQ(host.title, "Error reading: " + folder / "big.txt");
  EXPECT_EQ(host.message, UI_text(284) + ": " + folder / "big.txt" + " is larger than " +
                              std::to_string(Copy_file_max_bytes) + " bytes");
  EXPECT_EQ(Words(), words);
  // The largest copy the tool writes is well inside the bound.
  EXPECT_LT(File_size(folder / "copy.txt"), Copy_file_max_bytes / 10);
}

TEST_F(KV8_copy, DialogsCancelledOrAWindowBusyChangeNothing) {
  const std::vector<uint16_t> words = Words();
  // An empty optional is how the host reports a cancelled dialog, for saving and opening alike.
  host.chosen.reset();
  Save_copy_file(host, table);
  Open_copy_file(host, table);
  EXPECT_EQ(host.settings_saved, 0);
  EXPECT_EQ(host.title, "");
  host.chosen = Write("some.txt", {"ver004"});
  // A path is ready this time, so only the busy window can stop the read.
  host.idle = false;
  Open_copy_file(host, table);
  EXPECT_EQ(host.settings_saved, 0);
  EXPECT_EQ(Words(), words);
  host.idle = true;
  // Here the dialog succeeds but the file does not exist: the title names it and the configuration
  // stays.
  host.chosen = folder / "missing.txt";
  Open_copy_file(host, table);
  EXPECT_EQ(host.title, "Error reading: " + folder / "missing.txt");
  EXPECT_EQ(Words(), words);
}

TEST_F(KV8_copy, ASaveThatFailsKeepsThePreviousBackupAndSaysSo) {
  host.chosen = folder / "no_such_folder/copy.txt";
  Save_copy_file(host, table);
  // rfind with start 0 tests whether the message begins with the text; what follows it is left
  // open.
  EXPECT_EQ(host.message.rfind(UI_text(283), 0), 0u) << host.message;
  EXPECT_FALSE(std::ifstream(folder / "no_such_folder/copy.txt").good());
  EXPECT_EQ(host.title, folder / "no_such_folder/copy.txt");

  // A name that would not read back is refused, and the old copy stays.
  const std::string path = Write("kept.txt", {"ver004", "old"});
  // A copy gives each name one line. This one would take two and shift the names after it, so the
  // save is refused before the old file is replaced.
  KV8_config()->Set_obj_name(0, "two\r\nlines", ca, cb);
  host.chosen = path;
  host.message = "-";
  Save_copy_file(host, table);
  EXPECT_EQ(host.message.rfind(UI_text(283), 0), 0u);
  std::vector<std::string> lines;
  ASSERT_TRUE(Read_text_lines(path, lines));
  EXPECT_EQ(lines, (std::vector<std::string>{"ver004", "old"}));
  // Names past the room a copy keeps for each: a full image's copy would be
  // larger than a copy is read.
  for (const std::string& name : {std::string(1025, 'n'), std::string("\xCE\xA9")}) {
    KV8_config()->Set_obj_name(0, name, ca, cb);
    host.message = "-";
    Save_copy_file(host, table);
    EXPECT_EQ(host.message.rfind(UI_text(283), 0), 0u) << host.message;
    ASSERT_TRUE(Read_text_lines(path, lines));
    EXPECT_EQ(lines, (std::vector<std::string>{"ver004", "old"}));
  }
  // Exactly 1024 characters is still accepted, and this save replaces the old two-line file that
  // the refused ones left alone.
  KV8_config()->Set_obj_name(0, std::string(1024, 'n'), ca, cb);
  Save_copy_file(host, table);
  ASSERT_TRUE(Read_text_lines(path, lines));
  EXPECT_NE(std::find(lines.begin(), lines.end(), std::string(1024, 'n')), lines.end()) << "the longest name is kept";
}

}  // namespace
