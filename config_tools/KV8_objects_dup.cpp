/*
 * Finds objects that share an address, with up addresses compared across all devices and down
 * addresses within one device. Objects lie in flat tables by global number, and the counts per
 * device cut these into consecutive ranges. Counts and addresses are set first and
 * Check_all_duplicates then computes the marks, which the queries and colours only read.
 * Afterwards the update methods change one address and bring the marks up to date.
 */
#include "config_tools/KV8_objects_dup.h"

#include <algorithm>
#include <utility>

DupClass::DupClass(int32_t devices_in_use) : devices_(std::clamp<int32_t>(devices_in_use, 0, Devices)) {}

void DupClass::Set_device_count(int32_t d, int32_t count) {
  if (d >= 0 && d < Devices) counts_[static_cast<size_t>(d)] = std::max<int32_t>(count, 0);
}

void DupClass::Set_up_address(int32_t g, uint32_t address) {
  if (g >= 0 && g < Objects) up_[static_cast<size_t>(g)].address = address;
}

void DupClass::Set_down_address(int32_t g, uint32_t address, int32_t type) {
  if (g < 0 || g >= Objects) return;
  down_[static_cast<size_t>(g)].address = address;
  down_[static_cast<size_t>(g)].type = type;
}

// Summed in 64 bits and cut to the table size, so large counts neither overflow nor lead a loop
// past the tables.
int32_t DupClass::Total() const {
  int64_t t = 0;
  for (int32_t d = 0; d < devices_; ++d) t += counts_[static_cast<size_t>(d)];
  return static_cast<int32_t>(std::min<int64_t>(t, Objects));
}

int32_t DupClass::First_of(int32_t d) const {
  int64_t s = 0;
  for (int32_t e = 0; e < d && e < Devices; ++e) s += counts_[static_cast<size_t>(e)];
  return static_cast<int32_t>(std::min<int64_t>(s, Objects));
}

// Maps a device and an object index to the flat number; with d = -1, j is already global. With
// counts 3 and 4, device 1 and index 2 give 5. The index is not checked against the device's
// count, only against the table's end.
int32_t DupClass::Global(int32_t d, int32_t j) const {
  if (j < 0) return -1;
  int64_t g = j;
  if (d != -1) {
    if (d < 0 || d >= Devices) return -1;
    g += First_of(d);
  }
  return g < Objects ? static_cast<int32_t>(g) : -1;
}

int32_t DupClass::Device_of(int32_t g) const {
  int64_t s = 0;
  for (int32_t d = 0; d < devices_; ++d) {
    const int32_t n = counts_[static_cast<size_t>(d)];
    if (g >= s && g < s + n) return d;
    s += n;
  }
  return -1;
}

namespace {
// Marks every entry of [first, end) whose address another entry of the
// range also holds: the same marks as comparing every pair, in n log n.
template <class Entry>
void Mark_shared(std::array<Entry, DupClass::Objects>& table, int32_t first, int32_t end) {
  if (end - first < 2) return;
  std::array<std::pair<uint32_t, int32_t>, DupClass::Objects> order;
  const auto n = static_cast<size_t>(end - first);
  for (size_t i = 0; i < n; ++i) order[i] = {table[static_cast<size_t>(first) + i].address, first + static_cast<int32_t>(i)};
  // Sorting brings equal addresses together, so comparing neighbours is enough. Addresses 7, 5, 7
  // sort to entries 1, 0, 2, and entries 0 and 2 get marked.
  std::sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(n));
  for (size_t i = 1; i < n; ++i)
    if (order[i].first == order[i - 1].first)
      table[static_cast<size_t>(order[i].second)].mark = table[static_cast<size_t>(order[i - 1].second)].mark = 1;
}
}  // namespace

void DupClass::Check_all_duplicates() {
  for (Up_entry& e : up_) e.mark = 0;
  Mark_shared(up_, 0, Total());
  Check_down_duplicates();
}

// Clears the marks and compares each device's range by itself, so the same down address in two
// devices is no duplicate. The type plays no part.
void DupClass::Check_down_duplicates() {
  for (Down_entry& e : down_) e.mark = 0;
  int64_t s = 0;
  for (int32_t d = 0; d < devices_ && s < Objects; ++d) {
    const int32_t end = static_cast<int32_t>(std::min<int64_t>(s + counts_[static_cast<size_t>(d)], Objects));
    Mark_shared(down_, static_cast<int32_t>(s), end);
    s += counts_[static_cast<size_t>(d)];
  }
}

bool DupClass::Is_up_duplicate(int32_t d, int32_t j) const {
  const int32_t g = Global(d, j);
  return g >= 0 && up_[static_cast<size_t>(g)].mark != 0;
}

bool DupClass::Is_down_duplicate(int32_t d, int32_t j) const {
  const int32_t g = Global(d, j);
  return g >= 0 && down_[static_cast<size_t>(g)].mark != 0;
}

// Adjusts the up marks without a full check, so they must be current beforehand. If exactly one
// other object holds the old address, it loses its mark; two or more still share it and keep
// theirs.
void DupClass::Update_up_address(int32_t d, int32_t j, uint32_t address) {
  const int32_t g = Global(d, j);
  if (g < 0) return;
  const uint32_t old = up_[static_cast<size_t>(g)].address;
  up_[static_cast<size_t>(g)].address = address;
  const int32_t t = Total();
  // The one other holder of the old address is no longer taken twice.
  int32_t other = -1, hits = 0;
  for (int32_t i = 0; i < t && hits < 2; ++i)
    if (i != g && up_[static_cast<size_t>(i)].address == old) {
      other = i;
      ++hits;
    }
  if (hits == 1) up_[static_cast<size_t>(other)].mark = 0;
  up_[static_cast<size_t>(g)].mark = 0;
  for (int32_t i = 0; i < t; ++i)
    if (i != g && up_[static_cast<size_t>(i)].address == address) {
      up_[static_cast<size_t>(i)].mark = 1;
      up_[static_cast<size_t>(g)].mark = 1;
      // One match is enough: if more objects hold the new address, they already share it and are
      // marked.
      break;
    }
}

void DupClass::Update_down_address(int32_t d, int32_t j, int32_t type, uint32_t address) {
  const int32_t g = Global(d, j);
  if (g < 0) return;
  down_[static_cast<size_t>(g)].address = address;
  down_[static_cast<size_t>(g)].type = type == KV8_type_DI_DOUBLE ? 3 : type;
  Check_down_duplicates();
}

// With d = -1, j is a global number; otherwise it is the index in device d. Grey for a status
// object or a 103 device is decided before the duplicate mark is looked at, so it hides a shared
// address there. Without a port_kind function the protocol test is skipped.
KV8_colour DupClass::Down_address_colour(int32_t d, int32_t j,
                                         const std::function<int32_t(int32_t)>& port_kind) const {
  int32_t device = d;
  if (d == -1) {
    device = Device_of(j);
    if (device >= 0 && j == First_of(device)) return KV8_grey;  // its status object
  } else if (j == 0) {
    return KV8_grey;
  }
  if (device >= 0 && port_kind) {
    const int32_t kind = port_kind(device);
    if (kind == KV8_kind_103_up || kind == KV8_kind_103_down) return KV8_grey;
  }
  return Is_down_duplicate(d, j) ? KV8_yellow : KV8_white;
}

uint32_t DupClass::Up_address(int32_t g) const {
  return g >= 0 && g < Objects ? up_[static_cast<size_t>(g)].address : 0;
}
uint32_t DupClass::Down_address(int32_t g) const {
  return g >= 0 && g < Objects ? down_[static_cast<size_t>(g)].address : 0;
}
int32_t DupClass::Down_type(int32_t g) const {
  return g >= 0 && g < Objects ? down_[static_cast<size_t>(g)].type : 0;
}
