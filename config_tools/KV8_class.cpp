#include "config_tools/KV8_class.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "core/Settings_file.h"

namespace {
constexpr int32_t Object_count_word = 0;  // of a device record
constexpr int32_t Device_port_word = 5;
constexpr int32_t Port_kind_word = 8;     // of a port record
constexpr int32_t Port_record_words = 16;

uint8_t Low(uint16_t w) { return static_cast<uint8_t>(w & 0xFF); }
uint8_t High(uint16_t w) { return static_cast<uint8_t>(w >> 8); }

std::mutex config_lock;
std::shared_ptr<TKV8_class> config;
std::shared_ptr<TKV8_class> reading;
}  // namespace

TKV8_class::TKV8_class(int32_t devices)
    : devices_(std::clamp<int32_t>(devices, 10, KV8_max_devices)), dup_(devices_) {
  for (int32_t d = 0; d < devices_; ++d) {
    device_table_[static_cast<size_t>(d)].objects = 0;
    Resize_device_objects(d, 1, -1);
  }
}

uint16_t TKV8_class::Get_locked(int32_t index, bool grow) {
  if (index < 0 || index >= KV8_image_words) return 0;
  if (static_cast<size_t>(index) >= words_.size()) {
    if (grow) words_.resize(static_cast<size_t>(index) + 1);
    return 0;
  }
  return words_[static_cast<size_t>(index)].value;
}

bool TKV8_class::Set_locked(int32_t index, uint16_t value, uint16_t mask, uint8_t& a, uint8_t& b) {
  if (index < 0 || index >= KV8_image_words) return false;
  if (static_cast<size_t>(index) >= words_.size()) words_.resize(static_cast<size_t>(index) + 1);
  KV8_word_cell& c = words_[static_cast<size_t>(index)];
  const uint32_t old = c.value;
  const uint32_t now = (old & ~uint32_t{mask}) | (uint32_t{value} & mask);
  if (now != old) a = b = 1;
  c.value = static_cast<uint16_t>(now);
  c.written = 1;
  return true;
}

uint16_t TKV8_class::Get_conf_word(int32_t index) {
  std::lock_guard<std::mutex> l(m_);
  return Get_locked(index, true);
}

bool TKV8_class::Set_conf_word(int32_t index, uint16_t value, uint8_t& changed_a, uint8_t& changed_b,
                               uint16_t mask) {
  std::lock_guard<std::mutex> l(m_);
  return Set_locked(index, value, mask, changed_a, changed_b);
}

std::string TKV8_class::Conf_word_str(int32_t index) { return std::to_string(Get_conf_word(index)); }

std::string TKV8_class::Get_obj_name(int32_t index) {
  std::lock_guard<std::mutex> l(m_);
  if (index < 0 || index >= KV8_max_objects) return "";
  if (static_cast<size_t>(index) >= names_.size()) {
    names_.resize(static_cast<size_t>(index) + 1);
    return "";
  }
  return names_[static_cast<size_t>(index)];
}

bool TKV8_class::Set_obj_name(int32_t index, const std::string& text, uint8_t& changed_a, uint8_t& changed_b) {
  std::lock_guard<std::mutex> l(m_);
  if (index < 0 || index >= KV8_max_objects) return false;
  if (static_cast<size_t>(index) >= names_.size()) names_.resize(static_cast<size_t>(index) + 1);
  std::string& name = names_[static_cast<size_t>(index)];
  if (name != text) changed_a = changed_b = 1;
  name = text;
  return true;
}

void TKV8_class::Clear_image() {
  std::lock_guard<std::mutex> l(m_);
  words_.clear();
  words_.shrink_to_fit();
  names_.clear();
  from_outside_ = false;
}

int32_t TKV8_class::Total_locked() const {
  int32_t t = 0;
  for (int32_t d = 0; d < devices_; ++d) t += device_table_[static_cast<size_t>(d)].objects;
  return t;
}

int32_t TKV8_class::Before_locked(int32_t d) const {
  int32_t s = 0;
  for (int32_t e = 0; e < d && e < devices_; ++e) s += device_table_[static_cast<size_t>(e)].objects;
  return s;
}

int32_t TKV8_class::Objects_total() {
  std::lock_guard<std::mutex> l(m_);
  return Total_locked();
}

int32_t TKV8_class::Objects_before(int32_t d) {
  std::lock_guard<std::mutex> l(m_);
  return Before_locked(d);
}

int32_t TKV8_class::Resize_device_objects(int32_t d, int32_t n, int32_t p, int32_t* name_index) {
  std::lock_guard<std::mutex> l(m_);
  if (d < 0 || d >= devices_) return -1;
  seadmeTyyp& dev = device_table_[static_cast<size_t>(d)];
  const int32_t old = dev.objects;
  if (n < 1 || Total_locked() - old + n > KV8_max_objects) return -1;
  dev.objects = n;
  uint8_t a = 0, b = 0;
  Set_locked(KV8_device_area + KV8_record_words * d, static_cast<uint16_t>(n), 0xFFFF, a, b);
  const int32_t s = Before_locked(d);
  const int32_t q = p == -1 ? s + old : current_device_ == -1 ? p : s + p;
  const int32_t area = Object_area();
  if (n > old) {
    const int64_t at = int64_t{area} + int64_t{KV8_record_words} * std::clamp(q, 0, KV8_max_objects);
    const auto added = static_cast<size_t>(n - old);
    if (words_.size() < static_cast<size_t>(at)) words_.resize(static_cast<size_t>(at));
    words_.insert(words_.begin() + at, added * KV8_record_words, KV8_word_cell{});
    // What an insertion pushes past the gateway's memory is not kept.
    if (words_.size() > static_cast<size_t>(KV8_image_words)) words_.resize(KV8_image_words);
    const auto name_at = static_cast<size_t>(std::clamp(q, 0, KV8_max_objects));
    if (names_.size() < name_at) names_.resize(name_at);
    names_.insert(names_.begin() + static_cast<std::ptrdiff_t>(name_at), added, std::string());
    if (names_.size() > static_cast<size_t>(KV8_max_objects)) names_.resize(KV8_max_objects);
    if (name_index) *name_index = static_cast<int32_t>(name_at);
    return static_cast<int32_t>(at);
  }
  if (n < old) {
    const auto removed = static_cast<int64_t>(old - n);
    const int64_t end = std::min<int64_t>(int64_t{area} + int64_t{KV8_record_words} * q,
                                          static_cast<int64_t>(words_.size()));
    const int64_t begin = std::max<int64_t>(end - removed * KV8_record_words, 0);
    if (begin < end) words_.erase(words_.begin() + begin, words_.begin() + end);
    const int64_t name_end = std::min<int64_t>(q, static_cast<int64_t>(names_.size()));
    const int64_t name_begin = std::max<int64_t>(name_end - removed, 0);
    if (name_begin < name_end) names_.erase(names_.begin() + name_begin, names_.begin() + name_end);
  }
  return -1;
}

void TKV8_class::Status_objects_locked() {
  int32_t s = 0;
  uint8_t a = 0, b = 0;
  for (int32_t d = 0; d < devices_; ++d) {
    const int32_t w = Object_area() + KV8_record_words * s;
    if (!Set_locked(w + 1, 0, 0x00FF, a, b) || !Set_locked(w + 4, KV8_status_down_low, 0xFFFF, a, b) ||
        !Set_locked(w + 3, KV8_status_down_high, 0xFF00, a, b))
      return;
    s += device_table_[static_cast<size_t>(d)].objects;
  }
}

void TKV8_class::Set_status_objects() {
  std::lock_guard<std::mutex> l(m_);
  Status_objects_locked();
}

void TKV8_class::Empty_devices_locked() {
  int32_t s = 0;
  uint8_t a = 0, b = 0;
  for (int32_t d = 0; d < devices_; ++d) {
    const int32_t count_word = KV8_device_area + KV8_record_words * d;
    if (Get_locked(count_word, false) == 0 && s < KV8_max_objects) {
      const int64_t at = int64_t{Object_area()} + int64_t{KV8_record_words} * s;
      if (words_.size() < static_cast<size_t>(at)) words_.resize(static_cast<size_t>(at));
      words_.insert(words_.begin() + at, KV8_record_words, KV8_word_cell{});
      if (words_.size() > static_cast<size_t>(KV8_image_words)) words_.resize(KV8_image_words);
      if (names_.size() < static_cast<size_t>(s)) names_.resize(static_cast<size_t>(s));
      names_.insert(names_.begin() + s, std::string());
      if (names_.size() > static_cast<size_t>(KV8_max_objects)) names_.resize(KV8_max_objects);
      Set_locked(count_word, 1, 0xFFFF, a, b);
      device_table_[static_cast<size_t>(d)].objects = 1;
    }
    s += Get_locked(count_word, false);
  }
}

void TKV8_class::Fill_empty_devices() {
  std::lock_guard<std::mutex> l(m_);
  Empty_devices_locked();
}

void TKV8_class::Copy_device_objects(int32_t source, int32_t destination) {
  std::lock_guard<std::mutex> l(m_);
  if (source == destination || source < 0 || destination < 0 || source >= devices_ || destination >= devices_)
    return;
  const int32_t k = std::min(device_table_[static_cast<size_t>(source)].objects,
                             device_table_[static_cast<size_t>(destination)].objects);
  const int32_t from = Object_area() + KV8_record_words * Before_locked(source);
  const int32_t to = Object_area() + KV8_record_words * Before_locked(destination);
  for (int32_t i = 0; i < k * KV8_record_words; ++i) {
    const auto f = static_cast<size_t>(from + i), t = static_cast<size_t>(to + i);
    if (f >= words_.size() || t >= words_.size()) return;
    words_[t].value = words_[f].value;
    words_[t].written = 1;
  }
}

void TKV8_class::Rebuild_locked() {
  int32_t g = 0;
  for (int32_t d = 0; d < devices_; ++d) {
    const int32_t count = device_table_[static_cast<size_t>(d)].objects;
    dup_.Set_device_count(d, count);
    for (int32_t j = 0; j < count && g < KV8_max_objects; ++j, ++g) {
      const int32_t w = Object_area() + KV8_record_words * g;
      const uint16_t w1 = Get_locked(w + 1, false), w2 = Get_locked(w + 2, false);
      const uint16_t w3 = Get_locked(w + 3, false), w4 = Get_locked(w + 4, false);
      dup_.Set_up_address(g, uint32_t{Low(w3)} << 16 | w2);
      dup_.Set_down_address(g, uint32_t{High(w3)} << 16 | w4, Low(w1));
    }
  }
  dup_.Check_all_duplicates();
}

void TKV8_class::Rebuild_duplicate_tables() {
  std::lock_guard<std::mutex> l(m_);
  Rebuild_locked();
}

int32_t TKV8_class::Current_device() {
  std::lock_guard<std::mutex> l(m_);
  return current_device_;
}

void TKV8_class::Set_current_device(int32_t d) {
  std::lock_guard<std::mutex> l(m_);
  current_device_ = d;
}

void TKV8_class::Tables_locked() {
  for (int32_t d = 0; d < devices_; ++d) {
    const int32_t r = KV8_device_area + KV8_record_words * d;
    device_table_[static_cast<size_t>(d)].objects = Get_locked(r + Object_count_word, false);
    device_table_[static_cast<size_t>(d)].port = Get_locked(r + Device_port_word, false);
  }
  for (int32_t p = 1; p <= 4; ++p)
    port_kinds_[static_cast<size_t>(p - 1)] = Low(Get_locked(Port_record_words * p + Port_kind_word, false));
}

void TKV8_class::Load_tables_from_words() {
  std::lock_guard<std::mutex> l(m_);
  Tables_locked();
}

void TKV8_class::Replace_words(std::vector<KV8_word_cell> words) {
  std::lock_guard<std::mutex> l(m_);
  if (words.size() > static_cast<size_t>(KV8_image_words)) words.resize(KV8_image_words);
  words_ = std::move(words);
  from_outside_ = true;
  names_.clear();
  Tables_locked();
  Empty_devices_locked();
  Status_objects_locked();
  Rebuild_locked();
}

bool TKV8_class::Replace_objects(const std::vector<int32_t>& counts, const std::vector<uint16_t>& records,
                                 const std::vector<std::string>& names) {
  std::lock_guard<std::mutex> l(m_);
  if (counts.size() != static_cast<size_t>(devices_)) return false;
  int64_t total = 0;
  for (int32_t n : counts) {
    if (n < 1) return false;
    total += n;
  }
  if (total > KV8_max_objects || records.size() != static_cast<size_t>(total) * KV8_record_words ||
      names.size() != static_cast<size_t>(total))
    return false;
  const auto area = static_cast<size_t>(Object_area());
  const size_t old_end = area + static_cast<size_t>(KV8_record_words) * static_cast<size_t>(Total_locked());
  std::vector<KV8_word_cell> words(words_.begin(), words_.begin() + static_cast<std::ptrdiff_t>(std::min(area, words_.size())));
  words.resize(area);
  for (uint16_t v : records) words.push_back({v, 1});
  if (old_end < words_.size()) words.insert(words.end(), words_.begin() + static_cast<std::ptrdiff_t>(old_end), words_.end());
  if (words.size() > static_cast<size_t>(KV8_image_words)) words.resize(KV8_image_words);
  words_ = std::move(words);
  names_ = names;
  uint8_t a = 0, b = 0;
  for (int32_t d = 0; d < devices_; ++d) {
    device_table_[static_cast<size_t>(d)].objects = counts[static_cast<size_t>(d)];
    Set_locked(KV8_device_area + KV8_record_words * d, static_cast<uint16_t>(counts[static_cast<size_t>(d)]), 0xFFFF, a, b);
  }
  Status_objects_locked();
  Rebuild_locked();
  return true;
}

std::vector<KV8_word_cell> TKV8_class::Take_words() {
  std::lock_guard<std::mutex> l(m_);
  return std::exchange(words_, {});
}

int32_t TKV8_class::Words_brought(int32_t& needed) {
  std::lock_guard<std::mutex> l(m_);
  int64_t total = 0;
  for (int32_t d = 0; d < devices_; ++d) total += Get_locked(KV8_device_area + KV8_record_words * d, false);
  const int64_t end = int64_t{Object_area()} + int64_t{KV8_record_words} * std::min<int64_t>(total, KV8_max_objects);
  // Words 0 to 2 are the gateway's own (its versions), which no download sets.
  constexpr int32_t First_set_word = 3;
  const auto last = static_cast<int32_t>(std::min<int64_t>(end, KV8_image_words));
  needed = last - First_set_word;
  int32_t brought = 0;
  for (size_t i = First_set_word; i < std::min(words_.size(), static_cast<size_t>(last)); ++i)
    brought += words_[i].written;
  return brought;
}

size_t TKV8_class::Word_cell_count() {
  std::lock_guard<std::mutex> l(m_);
  return words_.size();
}

size_t TKV8_class::Name_count() {
  std::lock_guard<std::mutex> l(m_);
  return names_.size();
}

KV8_word_cell TKV8_class::Cell(int32_t index) {
  std::lock_guard<std::mutex> l(m_);
  if (index < 0 || static_cast<size_t>(index) >= words_.size()) return {};
  return words_[static_cast<size_t>(index)];
}

seadmeTyyp TKV8_class::Device(int32_t d) {
  std::lock_guard<std::mutex> l(m_);
  return d >= 0 && d < KV8_max_devices ? device_table_[static_cast<size_t>(d)] : seadmeTyyp{};
}

void TKV8_class::Set_device_comment(int32_t d, const std::string& comment) {
  std::lock_guard<std::mutex> l(m_);
  if (d >= 0 && d < KV8_max_devices) device_table_[static_cast<size_t>(d)].comment = comment;
}

int32_t TKV8_class::Port_kind(int32_t port) {
  std::lock_guard<std::mutex> l(m_);
  return port >= 1 && port <= 4 ? port_kinds_[static_cast<size_t>(port - 1)] : -1;
}

int32_t TKV8_class::Kind_locked(int32_t d) const {
  if (d < 0 || d >= devices_) return -1;
  const int32_t port = device_table_[static_cast<size_t>(d)].port;
  if (port == KV8_port_DO_DI) return KV8_port_DO_DI;
  return port >= 0 && port <= 3 ? port_kinds_[static_cast<size_t>(port)] : -1;
}

int32_t TKV8_class::Device_port_kind(int32_t d) {
  std::lock_guard<std::mutex> l(m_);
  return Kind_locked(d);
}

bool TKV8_class::Is_modbus_device(int32_t d) {
  const int32_t k = Device_port_kind(d);
  return k == 4 || k == 5;
}

bool TKV8_class::Is_103_device(int32_t d) {
  const int32_t k = Device_port_kind(d);
  return k == KV8_kind_103_up || k == KV8_kind_103_down;
}

bool TKV8_class::Is_up_duplicate(int32_t d, int32_t j) {
  std::lock_guard<std::mutex> l(m_);
  return dup_.Is_up_duplicate(d, j);
}

bool TKV8_class::Is_down_duplicate(int32_t d, int32_t j) {
  std::lock_guard<std::mutex> l(m_);
  return dup_.Is_down_duplicate(d, j);
}

void TKV8_class::Update_up_address(int32_t d, int32_t j, uint32_t address) {
  std::lock_guard<std::mutex> l(m_);
  dup_.Update_up_address(d, j, address);
}

void TKV8_class::Update_down_address(int32_t d, int32_t j, int32_t type, uint32_t address) {
  std::lock_guard<std::mutex> l(m_);
  dup_.Update_down_address(d, j, type, address);
}

KV8_colour TKV8_class::Down_address_colour(int32_t d, int32_t j) {
  std::lock_guard<std::mutex> l(m_);
  return dup_.Down_address_colour(d, j, [this](int32_t device) { return Kind_locked(device); });
}

std::shared_ptr<TKV8_class> KV8_config() {
  std::lock_guard<std::mutex> l(config_lock);
  if (!config) config = std::make_shared<TKV8_class>(Conf.max_kv8_devices);
  return config;
}

void Create_KV8_config(int32_t devices) {
  auto image = std::make_shared<TKV8_class>(devices);
  std::lock_guard<std::mutex> l(config_lock);
  config = std::move(image);
}

void Install_KV8_config(std::shared_ptr<TKV8_class> image) {
  std::lock_guard<std::mutex> l(config_lock);
  config = std::move(image);
}

std::string Port_flag_text(uint8_t flags, int k) {
  if (k < 1 || k > 4) return "Y";
  return (flags >> (k - 1)) & 1 ? "N" : "Y";
}

std::string Deadband_text(int16_t value) {
  const int v = value;
  const int a = v < 0 ? -v : v;
  char s[16];
  std::snprintf(s, sizeof s, "%s%d.%02d", v < 0 ? "-" : "", a / 100, a % 100);
  return s;
}

void Begin_KV8_read() {
  auto image = std::make_shared<TKV8_class>(KV8_config()->Device_count());
  image->Clear_image();
  std::lock_guard<std::mutex> l(config_lock);
  reading = std::move(image);
}

std::shared_ptr<TKV8_class> KV8_read_image() {
  std::lock_guard<std::mutex> l(config_lock);
  return reading;
}

std::shared_ptr<TKV8_class> End_KV8_read() {
  std::lock_guard<std::mutex> l(config_lock);
  return std::exchange(reading, nullptr);
}

void Drop_KV8_read() { End_KV8_read(); }

void Reset_KV8_config() {
  std::lock_guard<std::mutex> l(config_lock);
  config = nullptr;
  reading = nullptr;
}
