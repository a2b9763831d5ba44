// The KV8 gateway's configuration image: a copy of the gateway's parameter
// memory of 16-bit words (word i travels as IOA 0xEC00 + i), with what the
// gateway does not keep (object names, device and port comments), the
// device and port tables that mirror some of its words, and the duplicate
// marks of the object addresses (DupClass).
//
// Use: the program has one image, KV8_config(), made with the gateway
// device count (`max_kv8_devices`, 10..28) at its first use. Word map with
// N devices and T objects: words 0..15 general, 16..79 four port records of
// 16 words (port p at 16p), 80.. N device records of 8 words (device d at
// 80 + 8d), then T object records of 8 words in global object order
// (device 0's objects first; object j of device d is global index
// S(d) + j), then the formula area. The first object of every device is
// its status object.
//
// Every operation takes the image's one lock, so the main thread, the
// spreadsheet worker and the IEC master's thread may call them at once;
// what one caller does in several calls is not atomic as a whole. The image
// is bounded: at most 999 object records (a resize past them is refused)
// and KV8_image_words words (a write past them is refused, a read there
// gives 0 without growing).
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config_tools/KV8_objects_dup.h"

constexpr int32_t KV8_max_devices = 28;
constexpr int32_t KV8_max_objects = DupClass::Objects;
constexpr int32_t KV8_device_area = 80;
constexpr int32_t KV8_record_words = 8;
constexpr int32_t KV8_formula_words = 544;
// Words 0 .. KV8_image_words - 1: the largest image the gateway can hold.
constexpr int32_t KV8_image_words =
    KV8_device_area + KV8_record_words * KV8_max_devices + KV8_record_words * KV8_max_objects + KV8_formula_words;
// The most characters of a name, a comment or a formula line: what the copy
// file keeps room for (its Windows-1257 bytes).
constexpr int32_t KV8_text_most_chars = 1024;
// The status object's down address 8888888: high byte of word +3, word +4.
constexpr uint16_t KV8_status_down_high = 0x8700;
constexpr uint16_t KV8_status_down_low = 0xA238;

// One word of the image and its written mark (set by every write and copy).
struct KV8_word_cell {
  uint16_t value = 0;
  uint8_t written = 0;
};

struct seadmeTyyp {
  int32_t objects = 0;  // object count, word 80 + 8d
  int32_t port = 0;     // word 85 + 8d: 0..3 for ports 1..4, or 500
  std::string comment;
};

class TKV8_class {
 public:
  // devices: N, clamped to 10..28 as the settings reader does.
  explicit TKV8_class(int32_t devices);

  int32_t Device_count() const { return devices_; }  // N

  uint16_t Get_conf_word(int32_t index);
  bool Set_conf_word(int32_t index, uint16_t value, uint8_t& changed_a, uint8_t& changed_b, uint16_t mask);
  std::string Conf_word_str(int32_t index);
  std::string Get_obj_name(int32_t index);
  bool Set_obj_name(int32_t index, const std::string& text, uint8_t& changed_a, uint8_t& changed_b);
  void Clear_image();
  int32_t Objects_total();
  // Returns the word index of the first inserted record, -1 when nothing
  // was inserted (also when the resize is refused: a device keeps at least
  // its status object, and all devices together at most 999 objects).
  int32_t Resize_device_objects(int32_t d, int32_t n, int32_t p, int32_t* name_index = nullptr);
  void Set_status_objects();
  // Devices whose count word is 0 get one empty record (their status
  // object's place), as a refresh after a read does.
  void Fill_empty_devices();
  void Copy_device_objects(int32_t source, int32_t destination);
  void Rebuild_duplicate_tables();
  int32_t Current_device();
  void Set_current_device(int32_t d);

  // The device and port tables read again from the words (the image's part
  // of a refresh of the window).
  void Load_tables_from_words();
  // A read's words replace the image's; the names go, the tables, the empty
  // devices, the status objects and the duplicate marks follow the new words.
  void Replace_words(std::vector<KV8_word_cell> words);
  // The words came from a gateway or a file (Replace_words), not made here:
  // only such words can disagree with the layout the tool keeps.
  bool Words_from_outside() const { return from_outside_; }
  std::vector<KV8_word_cell> Take_words();
  // Of the words a read of the gateway must bring for its image to stand
  // (the words a download sets from word 3 on: the general and port words,
  // the device records, and the object records their counts ask for), how
  // many were written; needed gets their number.
  int32_t Words_brought(int32_t& needed);
  size_t Word_cell_count();
  size_t Name_count();
  KV8_word_cell Cell(int32_t index);  // a zero cell past the end, without growing

  seadmeTyyp Device(int32_t d);
  void Set_device_comment(int32_t d, const std::string& comment);
  int32_t Port_kind(int32_t port);  // port 1..4
  // The kind of the device's port: KV8_port_DO_DI, the port's kind, or -1.
  int32_t Device_port_kind(int32_t d);
  bool Is_modbus_device(int32_t d);
  bool Is_103_device(int32_t d);
  // The object count S(d) of the devices before d.
  int32_t Objects_before(int32_t d);
  // First word of the object area, 80 + 8N.
  int32_t Object_area() const { return KV8_device_area + KV8_record_words * devices_; }

  bool Is_up_duplicate(int32_t d, int32_t j);
  bool Is_down_duplicate(int32_t d, int32_t j);
  void Update_up_address(int32_t d, int32_t j, uint32_t address);
  void Update_down_address(int32_t d, int32_t j, int32_t type, uint32_t address);
  KV8_colour Down_address_colour(int32_t d, int32_t j);

  // All object records and names at once (a spreadsheet read to its end):
  // counts[d] records of 8 words for each device d, in global order, and
  // their names. The formula area moves with the end of the object area;
  // the status objects and the duplicate marks follow. False, changing
  // nothing, when the counts do not fit (a device without its status
  // object, more than 999 objects, or records and names that do not match).
  bool Replace_objects(const std::vector<int32_t>& counts, const std::vector<uint16_t>& records,
                       const std::vector<std::string>& names);

  uint8_t objects_shown = 0;
  std::array<std::string, 4> port_comments;

 private:
  uint16_t Get_locked(int32_t index, bool grow);
  bool Set_locked(int32_t index, uint16_t value, uint16_t mask, uint8_t& a, uint8_t& b);
  int32_t Total_locked() const;
  int32_t Before_locked(int32_t d) const;
  int32_t Kind_locked(int32_t d) const;
  void Status_objects_locked();
  void Empty_devices_locked();
  void Tables_locked();
  void Rebuild_locked();

  std::mutex m_;
  int32_t devices_;
  std::vector<std::string> names_;
  std::vector<KV8_word_cell> words_;
  int32_t current_device_ = 0;
  std::array<seadmeTyyp, KV8_max_devices> device_table_;
  std::array<int32_t, 4> port_kinds_{};
  DupClass dup_;
  std::atomic<bool> from_outside_{false};
};

// The program's one image; made with Conf.max_kv8_devices at first use.
std::shared_ptr<TKV8_class> KV8_config();
// A new image of N devices in place of the old one (tests, and a reload of
// the gateway window).
void Create_KV8_config(int32_t devices);
// A whole image in place of the shown one (a copy file read to its end).
void Install_KV8_config(std::shared_ptr<TKV8_class> image);

// "Y" when bit k - 1 of the port flags is clear, "N" when set (k 1..4).
std::string Port_flag_text(uint8_t flags, int k);
// The dead band in hundredths of a percent as "##0.00".
std::string Deadband_text(int16_t value);

// The image a running read fills: fresh and empty at Begin_KV8_read, taken
// by End_KV8_read (which leaves none), dropped by Drop_KV8_read. A half-read
// image is thus never the shown one. nullptr while no read runs.
void Begin_KV8_read();
std::shared_ptr<TKV8_class> KV8_read_image();
std::shared_ptr<TKV8_class> End_KV8_read();
void Drop_KV8_read();
// Drops the image and any read (between tests); the next KV8_config() makes
// a new one from the settings.
void Reset_KV8_config();
