// Duplicate marks of the gateway's object addresses. An object's up address
// (under which the gateway serves it upward) must be unique over the whole
// gateway, its down address (under which the gateway polls it) unique within
// its device. Nothing is refused: the tables only mark duplicates, and the
// Objects grid colours the address cells from the marks.
//
// Use: the image (TKV8_class) fills the tables from its object records with
// Set_device_count, Set_up_address and Set_down_address and then calls
// Check_all_duplicates (its Rebuild_duplicate_tables); an edit of one address
// calls Update_up_address or Update_down_address. An object is named either
// by its device d and its index j within the device, or, with d = -1, by its
// global index j (the objects of device 0 first, then device 1, ...).
//
// The tables hold 999 objects: a global index at or past that is ignored by
// the setters and reads unmarked. Not locked: the image calls them under its
// own lock.
#pragma once
#include <array>
#include <cstdint>
#include <functional>

struct KV8_colour {
  uint8_t r = 255, g = 255, b = 255;
  bool operator==(const KV8_colour&) const = default;
};
inline constexpr KV8_colour KV8_white{255, 255, 255};
inline constexpr KV8_colour KV8_grey{192, 192, 192};
inline constexpr KV8_colour KV8_yellow{255, 255, 0};

// The port's protocol kinds whose devices are IEC 60870-5-103 devices, and
// the pseudo port of the DO/DI device.
constexpr int32_t KV8_kind_103_up = 2;
constexpr int32_t KV8_kind_103_down = 3;
constexpr int32_t KV8_port_DO_DI = 500;
// Object type DI_DOUBLE, which the down table keeps as 3.
constexpr int32_t KV8_type_DI_DOUBLE = 6;

class DupClass {
 public:
  static constexpr int32_t Objects = 999;
  static constexpr int32_t Devices = 28;

  // devices_in_use: N, the number of device records of the gateway.
  explicit DupClass(int32_t devices_in_use = 20);

  void Set_device_count(int32_t d, int32_t count);
  void Set_up_address(int32_t g, uint32_t address);
  void Set_down_address(int32_t g, uint32_t address, int32_t type);
  // All up marks, then all down marks, from the stored addresses.
  void Check_all_duplicates();
  void Check_down_duplicates();
  bool Is_up_duplicate(int32_t d, int32_t j) const;
  bool Is_down_duplicate(int32_t d, int32_t j) const;
  // A new up address of one object: the marks it makes and the one it ends.
  void Update_up_address(int32_t d, int32_t j, uint32_t address);
  void Update_down_address(int32_t d, int32_t j, int32_t type, uint32_t address);
  // The colour of the object's down-address cell; port_kind gives the kind
  // of a device's port (KV8_port_DO_DI for the pseudo port).
  KV8_colour Down_address_colour(int32_t d, int32_t j, const std::function<int32_t(int32_t)>& port_kind) const;

  uint32_t Up_address(int32_t g) const;
  uint32_t Down_address(int32_t g) const;
  int32_t Down_type(int32_t g) const;

 private:
  struct Up_entry {
    uint32_t address = 0;
    uint8_t mark = 0;
  };
  struct Down_entry {
    uint32_t address = 0;
    int32_t type = 0;
    uint8_t mark = 0;
  };
  int32_t Total() const;  // T, at most Objects
  int32_t First_of(int32_t d) const;
  // The global index of (d, j), -1 outside the tables.
  int32_t Global(int32_t d, int32_t j) const;
  // The device whose index range holds the global index, -1 for none.
  int32_t Device_of(int32_t g) const;

  int32_t devices_;
  std::array<Up_entry, Objects> up_{};
  std::array<Down_entry, Objects> down_{};
  std::array<int32_t, Devices> counts_{};
};
