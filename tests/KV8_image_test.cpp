// The KV8 gateway's configuration image and the duplicate marks of its
// object addresses: the word map, the masked write, resizing, copying and
// the empty devices, and the marks and colours of the Objects grid.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config_tools/KV8_class.h"
#include "config_tools/KV8_objects_dup.h"

namespace {

// Every setter takes two flags to raise on a change. Tests that check the flags pass their own x
// and y, because these two are shared by all tests here and are not reset between them.
uint8_t a = 0, b = 0;  // changed flags nobody reads

// Object record j of device d (its first word).
int32_t Record(TKV8_class& image, int32_t d, int32_t j) {
  // Records of all devices lie back to back, so an object's place depends on the counts of the
  // devices before it. With 10 devices of which device 0 has 5 objects, record 0 of device 1 is at
  // 160 + 8 * 5 = 200. The result is stale after any resize of an earlier device.
  return image.Object_area() + KV8_record_words * (image.Objects_before(d) + j);
}

void Set(TKV8_class& image, int32_t index, uint16_t value, uint16_t mask = 0xFFFF) {
  // ASSERT_TRUE returns from this helper only, so the calling test carries on after a refused
  // write, though it is reported as failed.
  ASSERT_TRUE(image.Set_conf_word(index, value, a, b, mask));
}

// Up address (24 bits) and down address of object j of device d.
void Addresses(TKV8_class& image, int32_t d, int32_t j, uint32_t up, uint32_t down) {
  const int32_t w = Record(image, d, j);
  Set(image, w + 2, static_cast<uint16_t>(up & 0xFFFF));
  // Word +3 is shared: its high byte holds bits 16 to 23 of the down address, its low byte those
  // of the up address. Up 7 with down 0x87A238 gives 0x0007, 0x8700 and 0xA238 in words +2 to +4.
  // Both addresses must therefore be given together, since this writes the whole word.
  Set(image, w + 3, static_cast<uint16_t>(((down >> 16) & 0xFF) << 8 | ((up >> 16) & 0xFF)));
  Set(image, w + 4, static_cast<uint16_t>(down & 0xFFFF));
}

// Names are kept by global object index, so the counts must be final before this runs; a later
// resize shifts them.
void Name_objects(TKV8_class& image, const std::string& prefix) {
  for (int32_t g = 0; g < image.Objects_total(); ++g) image.Set_obj_name(g, prefix + std::to_string(g), a, b);
}

class KV8_image : public ::testing::TestWithParam<int32_t> {};

TEST_P(KV8_image, ANewImageHoldsOneStatusObjectPerDevice) {
  const int32_t n = GetParam();
  TKV8_class image(n);
  ASSERT_EQ(image.Device_count(), n);
  // 80 fixed words, 8 for each device and 8 for each device's single record: 240 words for 10
  // devices.
  EXPECT_EQ(image.Word_cell_count(), static_cast<size_t>(80 + 16 * n));
  EXPECT_EQ(image.Object_area(), 80 + 8 * n);
  EXPECT_EQ(image.Objects_total(), n);
  image.Set_status_objects();
  for (int32_t d = 0; d < n; ++d) {
    SCOPED_TRACE(d);
    EXPECT_EQ(image.Get_conf_word(80 + 8 * d), 1);
    const int32_t w = image.Object_area() + 8 * d;
    EXPECT_EQ(image.Get_conf_word(w + 1) & 0xFF, 0) << "type DI";
    // The shift right by 8 drops the up address's byte before the down address's high byte moves
    // to bits 16 to 23: 0x87 and 0xA238 make 0x87A238, which is 8888888.
    EXPECT_EQ(uint32_t{image.Get_conf_word(w + 3)} >> 8 << 16 | image.Get_conf_word(w + 4), 8888888u);
  }
  // The marks are read from separate tables, which know nothing of words written directly until
  // they are rebuilt.
  image.Rebuild_duplicate_tables();
  for (int32_t d = 0; d < n; ++d) EXPECT_FALSE(image.Is_down_duplicate(d, 0)) << "one status object a device";
  for (int32_t d = 0; d < n; ++d) EXPECT_TRUE(image.Is_up_duplicate(d, 0)) << "all share up address 0";
}

TEST_P(KV8_image, ResizesStayWithinTheDuplicateTables) {
  const int32_t n = GetParam();
  TKV8_class image(n);
  // Device 0 already owns one of the n objects, so it can grow to room + 1. For n = 10 room is
  // 989: 990 objects plus the 9 others make 999, while 991 would make 1000 and is refused with
  // nothing changed.
  const int32_t room = KV8_max_objects - n;  // the others keep their status object
  EXPECT_EQ(image.Resize_device_objects(0, room + 2, -1), -1) << "past 999 objects";
  EXPECT_EQ(image.Objects_total(), n);
  // Position -1 appends, and the result is the word index of the first new record, here right
  // behind device 0's status record.
  EXPECT_EQ(image.Resize_device_objects(0, room + 1, -1), image.Object_area() + 8);
  EXPECT_EQ(image.Objects_total(), KV8_max_objects);
  EXPECT_EQ(image.Resize_device_objects(1, 2, -1), -1) << "no room left";
  EXPECT_EQ(image.Resize_device_objects(1, 0, -1), -1) << "the status object stays";
  EXPECT_EQ(image.Device(1).objects, 1);
  // The largest layout is that of 28 devices: 80 + 224 + 8 * 999 = 8296 words, which must fit the
  // bound.
  EXPECT_LE(image.Word_cell_count(), static_cast<size_t>(KV8_image_words));
  image.Set_status_objects();
  image.Rebuild_duplicate_tables();
  // The last device's status object now has global index 998, the last entry the tables can hold.
  EXPECT_FALSE(image.Is_down_duplicate(n - 1, 0));
}

// 10 and 28 are the ends of the range the device count is clamped to, 20 lies between them.
INSTANTIATE_TEST_SUITE_P(Devices, KV8_image, ::testing::Values(10, 20, 28));

TEST(KV8_image_words, TheDeviceCountIsClampedAsTheSettingsReaderDoes) {
  EXPECT_EQ(TKV8_class(40).Device_count(), 28);
  EXPECT_EQ(TKV8_class(5).Device_count(), 10);
}

TEST(KV8_image_words, AReadAtOrPastTheEndGrowsTheImageUpToTheBoundOnly) {
  TKV8_class image(20);
  // Reading is not free of side effects: 20 devices start with 400 words, and reading index 5000
  // extends the image to 5001. An index below 0 or at the bound gives 0 and leaves the size alone.
  EXPECT_EQ(image.Get_conf_word(5000), 0);
  EXPECT_EQ(image.Word_cell_count(), 5001u);
  EXPECT_EQ(image.Get_conf_word(KV8_image_words), 0);
  EXPECT_EQ(image.Get_conf_word(-1), 0);
  EXPECT_EQ(image.Word_cell_count(), 5001u) << "no growth past the gateway's memory";
  EXPECT_FALSE(image.Set_conf_word(KV8_image_words, 1, a, b, 0xFFFF));
  EXPECT_FALSE(image.Set_conf_word(-1, 1, a, b, 0xFFFF));
  EXPECT_TRUE(image.Set_conf_word(KV8_image_words - 1, 7, a, b, 0xFFFF));
  EXPECT_EQ(image.Word_cell_count(), static_cast<size_t>(KV8_image_words));
  EXPECT_EQ(image.Conf_word_str(KV8_image_words - 1), "7");
}

// One masked write: stored is old with the bits under mask taken from value. For 0x1234, value
// 0x8000 and mask 0x8000 only the top bit changes, giving 0x9234. A value equal to the bits
// already there, as 0x0034 under 0x00FF, must leave the flags down.
struct Masked_write {
  uint16_t old, value, mask, stored;
  bool changed;
};

TEST(KV8_image_words, AMaskedWriteKeepsTheOtherBitsAndFlagsOnlyAChange) {
  const Masked_write cases[] = {
      {0x1234, 0x00AB, 0x00FF, 0x12AB, true},  {0x1234, 0xAB00, 0xFF00, 0xAB34, true},
      {0x1234, 0x8000, 0x8000, 0x9234, true},  {0x9234, 0x0000, 0x7FFF, 0x8000, true},
      {0x1234, 0x7F00, 0x7F00, 0x7F34, true},  {0x1234, 0x0034, 0x00FF, 0x1234, false},
      {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, false},
  };
  for (const Masked_write& c : cases) {
    SCOPED_TRACE(std::to_string(c.old) + " mask " + std::to_string(c.mask));
    TKV8_class image(10);
    uint8_t x = 0, y = 0;
    ASSERT_TRUE(image.Set_conf_word(3, c.old, x, y, 0xFFFF));
    // The first write changes the cell from 0 and raises both flags, so they are cleared to show
    // the effect of the masked write alone.
    x = y = 0;
    ASSERT_TRUE(image.Set_conf_word(3, c.value, x, y, c.mask));
    EXPECT_EQ(image.Get_conf_word(3), c.stored);
    EXPECT_EQ(x, c.changed ? 1 : 0);
    EXPECT_EQ(y, c.changed ? 1 : 0);
    EXPECT_EQ(image.Cell(3).written, 1) << "marked also when unchanged";
  }
}

TEST(KV8_image_words, NamesGrowOnDemandAndFlagOnlyAChange) {
  TKV8_class image(10);
  EXPECT_EQ(image.Name_count(), 10u) << "one empty name for each status object";
  // As with words, reading a name past the end extends the list to index + 1, here 15. Indexes
  // below 0 or from KV8_max_objects on are refused without growth, so the count stays at the 17
  // left by writing index 16.
  EXPECT_EQ(image.Get_obj_name(14), "");
  EXPECT_EQ(image.Name_count(), 15u);
  uint8_t x = 0, y = 0;
  EXPECT_TRUE(image.Set_obj_name(16, "Q1", x, y));
  EXPECT_EQ(x + y, 2);
  x = y = 0;
  EXPECT_TRUE(image.Set_obj_name(16, "Q1", x, y));
  EXPECT_EQ(x + y, 0);
  EXPECT_EQ(image.Get_obj_name(16), "Q1");
  EXPECT_FALSE(image.Set_obj_name(KV8_max_objects, "past", x, y));
  EXPECT_FALSE(image.Set_obj_name(-1, "neg", x, y));
  EXPECT_EQ(image.Get_obj_name(KV8_max_objects), "");
  EXPECT_EQ(image.Name_count(), 17u);
  image.Clear_image();
  EXPECT_EQ(image.Name_count(), 0u);
  EXPECT_EQ(image.Word_cell_count(), 0u);
  EXPECT_EQ(image.Objects_total(), 10) << "the device table stays";
}

// Device 0 with 5 objects, device 1 with 2, all named after their global
// index; each record's word +2 holds its global index too.
class KV8_resize : public ::testing::Test {
 protected:
  // Leaves 15 objects: global 0 to 4 on device 0, 5 and 6 on device 1, then one for each other
  // device. The resizes come first because names and tags follow the global index. The tag sits in
  // the low word of the up address, so a moved record can be recognised by it.
  void SetUp() override {
    image.Resize_device_objects(0, 5, -1);
    image.Resize_device_objects(1, 2, -1);
    Name_objects(image, "n");
    for (int32_t g = 0; g < image.Objects_total(); ++g) Set(image, image.Object_area() + 8 * g + 2, static_cast<uint16_t>(g));
  }
  uint16_t Tag(int32_t d, int32_t j) { return image.Get_conf_word(Record(image, d, j) + 2); }
  TKV8_class image{10};
};

TEST_F(KV8_resize, CuttingADeviceTakesItsLastObjectsWithTheirNames) {
  // A successful cut also returns -1, as there is no new record to point to; the count tells it
  // from a refusal. Globals 3 and 4 go, so old record 5 and its name land at 3.
  EXPECT_EQ(image.Resize_device_objects(0, 3, -1), -1);
  EXPECT_EQ(image.Get_conf_word(80), 3);
  EXPECT_EQ(image.Objects_total(), 13);
  EXPECT_EQ(Tag(0, 2), 2);
  EXPECT_EQ(Tag(1, 0), 5) << "device 1's first record moved up";
  EXPECT_EQ(image.Get_obj_name(3), "n5") << "the first name of device 1 stays device 1's";
  EXPECT_EQ(image.Get_obj_name(2), "n2");
}

TEST_F(KV8_resize, InsertingAfterARowOfADeviceShownAlonePutsAnEmptyRecordThere) {
  image.Set_current_device(0);
  int32_t name = -1;
  // The new record takes global index 2 and the old one there moves to 3, with everything behind
  // it. The name index comes back through the last argument, so device 1's n6 is now at 7.
  EXPECT_EQ(image.Resize_device_objects(0, 6, 2, &name), image.Object_area() + 16);
  EXPECT_EQ(name, 2);
  EXPECT_EQ(Tag(0, 1), 1);
  EXPECT_EQ(Tag(0, 2), 0) << "the new record";
  EXPECT_EQ(Tag(0, 3), 2);
  EXPECT_EQ(image.Get_obj_name(2), "");
  EXPECT_EQ(image.Get_obj_name(3), "n2");
  EXPECT_EQ(image.Get_obj_name(7), "n6") << "device 1 keeps its names";
}

TEST_F(KV8_resize, WithAllDevicesShownThePositionIsGlobal) {
  image.Set_current_device(-1);
  // Global position 6 is object 1 of device 1, whose records start at 5. The new record goes there
  // and the old object 1 becomes object 2.
  EXPECT_EQ(image.Resize_device_objects(1, 3, 6), image.Object_area() + 8 * 6);
  EXPECT_EQ(Tag(1, 0), 5);
  EXPECT_EQ(Tag(1, 1), 0);
  EXPECT_EQ(Tag(1, 2), 6);
}

TEST_F(KV8_resize, CopyingADeviceCopiesTheSmallerCountAndLeavesNamesAndCounts) {
  // Device 0 has 5 objects and device 1 has 2, so two records are copied. A larger copy would run
  // into device 2, whose tag 7 shows it is untouched.
  image.Copy_device_objects(0, 1);
  EXPECT_EQ(Tag(1, 0), 0) << "the status record is copied too";
  EXPECT_EQ(Tag(1, 1), 1);
  EXPECT_EQ(Tag(2, 0), 7) << "device 2 untouched";
  EXPECT_EQ(image.Device(1).objects, 2);
  EXPECT_EQ(image.Get_obj_name(5), "n5");
  EXPECT_EQ(image.Cell(Record(image, 1, 1) + 2).written, 1);
  image.Copy_device_objects(1, 1);
  EXPECT_EQ(Tag(1, 1), 1);
}

TEST(KV8_image_refresh, ADevicesEmptyCountWordGetsOneRecordAndEveryRecordItsStatusObject) {
  TKV8_class read(10);
  read.Clear_image();
  // A gateway that reports device 0 with 2 objects and nothing for the rest.
  Set(read, 80, 2);
  // The device's port word counts from 0, while Port_kind counts from 1, so 1 here means port 2,
  // whose words start at 2 * 16.
  Set(read, 85, 1);            // on port 2
  Set(read, 2 * 16 + 8, 0x0105);  // port 2: kind 5, high byte kept
  // The object area of 10 devices starts at 80 + 80, and object 1 is 8 words on. This is the last
  // word written, so the image read ends at 171 words and most status records have to be supplied.
  Set(read, 80 + 80 + 8 + 2, 0x4444);  // device 0, object 1, up address
  TKV8_class image(10);
  uint8_t x = 0, y = 0;
  image.Set_obj_name(0, "old", x, y);
  image.Replace_words(read.Take_words());
  EXPECT_EQ(image.Get_obj_name(0), "") << "names belong to the old image";
  EXPECT_EQ(image.Device(0).objects, 2);
  EXPECT_EQ(image.Device(0).port, 1);
  EXPECT_EQ(image.Port_kind(2), 5);
  EXPECT_TRUE(image.Is_modbus_device(0));
  for (int32_t d = 1; d < 10; ++d) EXPECT_EQ(image.Get_conf_word(80 + 8 * d), 1);
  EXPECT_EQ(image.Objects_total(), 11);
  EXPECT_EQ(image.Get_conf_word(Record(image, 0, 1) + 2), 0x4444);
  // Devices 0 to 2 hold 2 + 1 + 1 objects, so this record starts at 160 + 8 * 4 = 192, past the
  // end of the words handed over.
  EXPECT_EQ(image.Get_conf_word(Record(image, 3, 0) + 4), KV8_status_down_low);
}

struct Device_kind_case {
  uint16_t port;       // device word +5
  uint16_t kind_word;  // the port's word +8 (port 1)
  bool modbus, iec_103;
};

TEST(KV8_image_refresh, TheDeviceKindFollowsItsPortsProtocol) {
  // Device 0 is looked up through its port word at 85 and port 1's kind word at 24. Kinds 4 and 5
  // count as Modbus, 2 and 3 as 103, and 1 as neither. Port words 500 and 7 do not lead to port 1,
  // so its kind 5 has no effect on them.
  const Device_kind_case cases[] = {
      {0, 4, true, false}, {0, 5, true, false},  {0, 2, false, true}, {0, 3, false, true},
      {0, 1, false, false}, {500, 5, false, false}, {7, 5, false, false},
  };
  for (const Device_kind_case& c : cases) {
    SCOPED_TRACE(std::to_string(c.port) + "/" + std::to_string(c.kind_word));
    TKV8_class image(10);
    Set(image, 85, c.port);
    Set(image, 24, c.kind_word);
    image.Load_tables_from_words();
    EXPECT_EQ(image.Is_modbus_device(0), c.modbus);
    EXPECT_EQ(image.Is_103_device(0), c.iec_103);
  }
}

TEST(KV8_image_texts, PortFlagsAndDeadBands) {
  // A set bit reads as N: bit 0 belongs to flag 1 and bit 3 to flag 4. Flag 5 still reads Y with
  // bits 0 to 6 all set.
  EXPECT_EQ(Port_flag_text(0x08, 4), "N");
  EXPECT_EQ(Port_flag_text(0x08, 1), "Y");
  EXPECT_EQ(Port_flag_text(0x01, 1), "N");
  EXPECT_EQ(Port_flag_text(0x7F, 5), "Y");
  // Values are signed hundredths. -5 / 100 is 0 in integer division, so the sign has to be kept
  // separately, and -32768 has no positive counterpart in 16 bits.
  const std::pair<int16_t, const char*> bands[] = {{0, "0.00"}, {5, "0.05"}, {150, "1.50"},
                                                   {10000, "100.00"}, {-5, "-0.05"}, {-32768, "-327.68"}};
  for (const auto& [v, text] : bands) EXPECT_EQ(Deadband_text(v), text) << v;
}

// ---------------------------------------------------------------- marks

// Devices of 3, 3 and 2 objects, the rest of the N with their status object.
class KV8_duplicates : public ::testing::TestWithParam<int32_t> {
 protected:
  // Global indexes are 0 to 2, 3 to 5 and 6 to 7 for the first three devices, whose status objects
  // are 0, 3 and 6. The tests use these numbers when they pass -1 as the device.
  void SetUp() override {
    image.Resize_device_objects(0, 3, -1);
    image.Resize_device_objects(1, 3, -1);
    image.Resize_device_objects(2, 2, -1);
    image.Set_status_objects();
    // Distinct addresses everywhere but the status objects' down address.
    for (int32_t g = 0; g < image.Objects_total(); ++g) {
      const int32_t w = image.Object_area() + 8 * g;
      Set(image, w + 2, static_cast<uint16_t>(1000 + g));
      if (g != 0 && g != 3 && g != 6) Set(image, w + 4, static_cast<uint16_t>(2000 + g));
    }
  }
  void Rebuilt() { image.Rebuild_duplicate_tables(); }
  // GoogleTest sets the parameter before it constructs the fixture, so GetParam() may be used in a
  // member initialiser.
  TKV8_class image{GetParam()};
};

TEST_P(KV8_duplicates, UpAddressesAreComparedOverAllDevices) {
  Addresses(image, 0, 1, 7, 2001);
  Addresses(image, 1, 1, 7, 2004);
  Addresses(image, 2, 1, 7, 2007);
  Rebuilt();
  EXPECT_TRUE(image.Is_up_duplicate(0, 1));
  EXPECT_TRUE(image.Is_up_duplicate(1, 1));
  EXPECT_TRUE(image.Is_up_duplicate(-1, 7));
  EXPECT_FALSE(image.Is_up_duplicate(0, 2));
  // Updates adjust the marks without a rebuild, and a change can touch objects other than the one
  // edited. Three objects hold 7; after the first leaves, two are still marked, and after the
  // second leaves, the remaining one must lose its mark.
  image.Update_up_address(0, 1, 8);
  EXPECT_FALSE(image.Is_up_duplicate(0, 1));
  EXPECT_TRUE(image.Is_up_duplicate(1, 1)) << "two still hold 7";
  EXPECT_TRUE(image.Is_up_duplicate(2, 1));
  image.Update_up_address(1, 1, 9);
  EXPECT_FALSE(image.Is_up_duplicate(2, 1)) << "the last holder of 7";
  image.Update_up_address(2, 1, 9);
  EXPECT_TRUE(image.Is_up_duplicate(2, 1));
  EXPECT_TRUE(image.Is_up_duplicate(1, 1));
  EXPECT_FALSE(image.Is_up_duplicate(0, 1));
}

TEST_P(KV8_duplicates, DownAddressesAreComparedWithinADeviceWhateverTheType) {
  Addresses(image, 0, 1, 1001, 5);
  Addresses(image, 0, 2, 1002, 5);
  Set(image, Record(image, 0, 2) + 1, 1, 0x00FF);  // AI16 beside a DI
  Addresses(image, 1, 1, 1004, 5);
  Addresses(image, 2, 1, 1007, 6);
  Rebuilt();
  EXPECT_TRUE(image.Is_down_duplicate(0, 1));
  EXPECT_TRUE(image.Is_down_duplicate(0, 2));
  EXPECT_FALSE(image.Is_down_duplicate(1, 1)) << "another device";
  EXPECT_FALSE(image.Is_down_duplicate(0, 0)) << "status objects never meet";
  // Device -1 makes the second argument a global index, and 7 is object 1 of device 2. 0x87A238 is
  // the status object's 8888888, so both objects become marked.
  image.Update_down_address(-1, 7, KV8_type_DI_DOUBLE, 0x870000 | 0xA238);
  EXPECT_TRUE(image.Is_down_duplicate(2, 1)) << "the same address as its device's status object";
  EXPECT_TRUE(image.Is_down_duplicate(2, 0));
  image.Update_down_address(2, 1, KV8_type_DI_DOUBLE, 2007);
  // Moving one of a pair away clears the mark of the object that stays at address 5.
  image.Update_down_address(0, 2, 0, 9);
  EXPECT_FALSE(image.Is_down_duplicate(0, 1));
  image.Update_down_address(1, 2, 0, 5);
  EXPECT_TRUE(image.Is_down_duplicate(1, 1));
  EXPECT_TRUE(image.Is_down_duplicate(1, 2));
}

TEST(KV8_dup_tables, DownTypeSixIsKeptAsThreeAndIndexesPastTheTablesAreIgnored) {
  DupClass dup(10);
  dup.Set_device_count(0, 2);
  dup.Update_down_address(0, 1, KV8_type_DI_DOUBLE, 44);
  EXPECT_EQ(dup.Down_type(1), 3);
  EXPECT_EQ(dup.Down_address(1), 44u);
  // Objects is the table size, so this index is one past the last entry; the write must be
  // dropped, not land in neighbouring data.
  dup.Set_up_address(DupClass::Objects, 1);
  dup.Update_up_address(-1, DupClass::Objects + 5, 1);
  EXPECT_FALSE(dup.Is_up_duplicate(-1, DupClass::Objects));
  EXPECT_FALSE(dup.Is_up_duplicate(40, 0));
}

TEST(KV8_dup_tables, TheMarksAreThoseOfComparingEveryPair) {
  // Counts of 400, 1, 300 and 298 (999 in all) on N = 10 with six empty
  // devices; addresses drawn from a small range so that many collide.
  const int32_t counts[] = {400, 1, 300, 298};
  DupClass dup(10);
  for (int32_t d = 0; d < 4; ++d) dup.Set_device_count(d, counts[d]);
  uint32_t x = 12345;
  // Unsigned arithmetic wraps by definition, so the fixed seed gives the same addresses on each
  // run and a failure can be repeated.
  auto next = [&] { return (x = x * 1103515245 + 12345) >> 16; };
  for (int32_t g = 0; g < DupClass::Objects; ++g) {
    // 999 objects share 600 up addresses, and device 0's 400 share 250 down addresses, so
    // collisions are certain. Device 1 with its single object can never have a down mark.
    dup.Set_up_address(g, next() % 600);
    // The address comes before the type here, while Update_down_address takes the type first; both
    // are integers, so a swap would compile.
    dup.Set_down_address(g, next() % 250, 0);
  }
  dup.Check_all_duplicates();
  int32_t first = 0;
  for (int32_t d = 0; d < 4; ++d) {
    for (int32_t j = 0; j < counts[d]; ++j) {
      const int32_t g = first + j;
      bool up = false, down = false;
      // The plain comparison runs over all objects for up addresses but only over the device's own
      // range for down addresses. The marks are then asked for once by device and object and once
      // by global index, which checks both forms.
      for (int32_t i = 0; i < DupClass::Objects; ++i)
        if (i != g && dup.Up_address(i) == dup.Up_address(g)) up = true;
      for (int32_t i = first; i < first + counts[d]; ++i)
        if (i != g && dup.Down_address(i) == dup.Down_address(g)) down = true;
      ASSERT_EQ(dup.Is_up_duplicate(d, j), up) << g;
      ASSERT_EQ(dup.Is_down_duplicate(-1, g), down) << g;
    }
    first += counts[d];
  }
}

struct Colour_case {
  const char* what;
  uint16_t port_kind;  // of port 1, where every device sits
  int32_t d, j;
  KV8_colour colour;
};

TEST_P(KV8_duplicates, TheDownAddressCellIsGreyForStatusObjectsAnd103DevicesAndYellowWhenMarked) {
  Addresses(image, 1, 1, 1004, 5);
  Addresses(image, 1, 2, 1005, 5);
  // Grey wins over a mark: object 1 of device 1 is yellow on kind 1 but grey on kind 2, though its
  // duplicate is still there. Globals 4 and 3 are objects 1 and 0 of device 1.
  const Colour_case cases[] = {
      {"marked", 1, 1, 1, KV8_yellow},
      {"marked, global", 1, -1, 4, KV8_yellow},
      {"unmarked", 1, 0, 1, KV8_white},
      {"status object", 1, 1, 0, KV8_grey},
      {"status object, global", 1, -1, 3, KV8_grey},
      {"103 up port", 2, 1, 1, KV8_grey},
      {"103 down port", 3, 0, 2, KV8_grey},
      {"Modbus port", 5, 1, 2, KV8_yellow},
  };
  for (const Colour_case& c : cases) {
    SCOPED_TRACE(c.what);
    Set(image, 24, c.port_kind);
    image.Load_tables_from_words();
    Rebuilt();
    EXPECT_EQ(image.Down_address_colour(c.d, c.j), c.colour);
  }
}

TEST_P(KV8_duplicates, TheDOAndDIPseudoPortIsNeverGrey) {
  Set(image, 24, 3);
  // Only device 1 leaves port 1, so port 1's 103 kind greys device 0 while the duplicate on device
  // 1 still shows yellow.
  Set(image, 85 + 8, KV8_port_DO_DI);  // device 1
  image.Load_tables_from_words();
  Addresses(image, 1, 1, 1004, 5);
  Addresses(image, 1, 2, 1005, 5);
  Rebuilt();
  EXPECT_EQ(image.Down_address_colour(1, 1), KV8_yellow);
  EXPECT_EQ(image.Down_address_colour(0, 1), KV8_grey) << "device 0 on the 103 port";
}

INSTANTIATE_TEST_SUITE_P(Devices, KV8_duplicates, ::testing::Values(10, 20, 28));

}  // namespace
