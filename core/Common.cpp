#include "core/Common.h"


#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>

#include "core/Code_tables.h"
#include "core/Object_table.h"
#include "core/Protocol_codes.h"
#include "core/Settings_file.h"
#include "core/Slot_time.h"
#include "core/Ticks.h"
#include "core/Upper_channel_table.h"
#include "core/Hand_over.h"
#include "platform/Files.h"
#include "platform/System_layer.h"

void Zero_fill(void* buffer, uint32_t length) {
  if (length == 0) return;
  std::memset(buffer, 0, length);
}

void Byte_fill(void* buffer, uint32_t length, uint8_t value) {
  if (length == 0) return;
  std::memset(buffer, value, length);
}

namespace {
const char Hex_digits[] = "0123456789ABCDEF";
}  // namespace

std::string Byte_to_hex(uint8_t value) {
  std::string s(2, '0');
  s[0] = Hex_digits[value >> 4];
  s[1] = Hex_digits[value & 0x0F];
  return s;
}

std::string Byte_to_hex2(uint8_t value) { return Byte_to_hex(value); }

uint8_t Bin_to_BCD(uint8_t value) {
  return static_cast<uint8_t>(((value / 10) << 4) + (value % 10));
}

uint8_t BCD_to_bin(uint8_t value) {
  return static_cast<uint8_t>((value >> 4) * 10 + (value & 0x0F));
}

std::string BCD_to_str(uint8_t value) {
  std::string s(2, '0');
  s[0] = static_cast<char>('0' + (value >> 4));
  s[1] = static_cast<char>('0' + (value & 0x0F));
  return s;
}

int32_t Digits_to_int(const std::string& text) {
  int64_t acc = 0;
  for (const char ch : text) {
    if (ch < '0' || ch > '9') continue;
    acc = acc * 10 + (ch - '0');
    // Beyond 32 bits: the original's conversion error; 0 here.
    if (acc > INT32_MAX) return 0;
  }
  return static_cast<int32_t>(acc);
}

std::string Remove_spaces(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text)
    if (ch != ' ') out += ch;
  return out;
}

int16_t Text_to_int16(const std::string& text) {
  size_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (negative) i = 1;
  uint32_t acc = 0;  // kept modulo 2^16: the result wraps to 16 bits
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    acc = (acc * 10 + static_cast<uint32_t>(text[i] - '0')) & 0xFFFF;
  if (negative) acc = (0x10000 - acc) & 0xFFFF;
  return static_cast<int16_t>(static_cast<uint16_t>(acc));
}

std::string Two_digit_text(const std::string& text) {
  if (text.empty()) return "00";
  if (text.size() == 1) return "0" + text;
  return text.substr(text.size() - 2);
}

std::string Four_digit_text(const std::string& text) {
  if (text.size() < 4) return std::string(4 - text.size(), '0') + text;
  return text.substr(text.size() - 4);
}

std::string Date_to_yyyymmdd(const Time_record& t) {
  return Four_digit_text(std::to_string(t.wYear)) + Two_digit_text(std::to_string(t.wMonth)) +
         Two_digit_text(std::to_string(t.wDay));
}

int32_t DateTime_to_seconds(Date_time value) {
  const double s = (value - 25569.0) * 86400.0;
  if (!std::isfinite(s)) return 0;
  // Nearest whole number, halves to even, whatever the rounding mode.
  double r = std::floor(s);
  const double fraction = s - r;
  if (fraction > 0.5 || (fraction == 0.5 && std::fmod(r, 2.0) != 0.0)) r += 1.0;
  if (r < -9223372036854775808.0 || r >= 9223372036854775808.0) return 0;
  const int64_t whole = static_cast<int64_t>(r);
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(whole)));
}

Date_time Seconds_to_DateTime(int32_t seconds) { return seconds / 86400.0 + 25569.0; }

int Days_in_month(int month, int year) {
  static const int d[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) return 29;
  return month >= 1 && month <= 12 ? d[month - 1] : 31;
}

int Day_of_week(int y, int m, int d) {
  static const int k[12] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  if (m < 1 || m > 12) return 0;
  if (m < 3) --y;
  return (y + y / 4 - y / 100 + y / 400 + k[m - 1] + d) % 7;
}

void To_UTC(int& hour, int& day, int& month, int& year_of_century, int century,
            int utc_hour_offset) {
  int year = century * 100 + year_of_century;
  hour -= utc_hour_offset;
  while (hour < 0) {
    hour += 24;
    if (--day < 1) {
      if (--month < 1) {
        month = 12;
        --year;
      }
      day = Days_in_month(month, year);
    }
  }
  while (hour > 23) {
    hour -= 24;
    if (++day > Days_in_month(month, year)) {
      day = 1;
      if (++month > 12) {
        month = 1;
        ++year;
      }
    }
  }
  year_of_century = ((year % 100) + 100) % 100;
}

bool Str_to_PChar60(const std::string& text, char (&buffer)[60]) {
  if (text.size() >= sizeof(buffer) || text.find('\0') != std::string::npos) {
    buffer[0] = '\0';
    return false;
  }
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  return true;
}

uint8_t Font_charset() { return Conf.charset == "baltic_charset" ? 186 : 1; }

std::vector<std::string> Split_arguments(const std::string& parameters) {
  std::vector<std::string> out;
  std::string current;
  bool in_argument = false;
  bool quoted = false;
  for (const char ch : parameters) {
    if (ch == '"') {
      quoted = !quoted;
      in_argument = true;
      continue;
    }
    if (!quoted && (ch == ' ' || ch == '\t')) {
      if (in_argument) out.push_back(current);
      current.clear();
      in_argument = false;
      continue;
    }
    current += ch;
    in_argument = true;
  }
  if (in_argument) out.push_back(current);
  return out;
}

namespace {

// Longest text the original hands to the shell (a zero-terminated string of
// 255 bytes).
constexpr size_t Shell_text_limit = 254;

bool Fits_shell_text(const std::string& s) {
  return s.size() <= Shell_text_limit && s.find('\0') == std::string::npos;
}

std::string In_folder(const std::string& folder, const std::string& file) {
  if (folder.empty() || (!file.empty() && file[0] == '/')) return file;
  return folder.back() == '/' ? folder + file : folder + "/" + file;
}

bool On_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  const std::string p = path;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    const std::string dir = p.substr(start, end - start);
    if (Is_executable_file((dir.empty() ? std::string(".") : dir) + "/" + name)) return true;
    start = end + 1;
  }
  return false;
}

bool Open_document(const std::string& file, const std::string& folder) {
  // A relative name that starts with "-" would read as an option.
  const std::string arg = (!file.empty() && file[0] == '-') ? "./" + file : file;
  return Sys().Start_program("xdg-open", {arg}, folder);
}

}  // namespace

bool Shell_execute(const std::string& file, const std::string& parameters,
                   const std::string& folder) {
  if (file.empty() || !Fits_shell_text(file) || !Fits_shell_text(parameters) ||
      !Fits_shell_text(folder))
    return false;
  const bool bare_name = file.find('/') == std::string::npos;
  if (bare_name && On_path(file))
    return Sys().Start_program(file, Split_arguments(parameters), folder);
  const std::string path = In_folder(folder, file);
  if (File_exists(path)) {
    if (Is_executable_file(path)) {
      // posix_spawnp searches PATH for a bare name; the folder's own program
      // is named by its place.
      const std::string program = bare_name ? "./" + file : file;
      return Sys().Start_program(program, Split_arguments(parameters), folder);
    }
    return Open_document(file, folder);
  }
  // Found nowhere: the start fails, as the shell reports a missing file.
  return Sys().Start_program(file, Split_arguments(parameters), folder);
}

// ---------------------------------------------------------------------------
// Value-ring and quality primitives, and the object lookups.

namespace {
uint8_t Slot_after(uint8_t slot) {
  return (slot >= 1 && slot < Ring_slots) ? static_cast<uint8_t>(slot + 1) : 1;
}
}  // namespace

namespace {
thread_local Overwrite_tally* overwrite_tally = nullptr;

// A value a centre taking data had not read is gone.
void Count_overwritten(Object_record& object) {
  Count_up_to<int16_t>(object.Lost_events, std::numeric_limits<int16_t>::max());
  if (overwrite_tally) overwrite_tally->Add(object);
}
}  // namespace

void Overwrite_tally::Clear() {
  values_ = 0;
  objects_.clear();
}

void Overwrite_tally::Add(const Object_record& object) {
  ++values_;
  // Kept in order: a centre that stands still has every store of a burst
  // come here, and a search through all the objects already counted would
  // grow with the burst.
  const auto at = std::lower_bound(objects_.begin(), objects_.end(), &object, std::less<const Object_record*>());
  if (at == objects_.end() || *at != &object) objects_.insert(at, &object);
}

Overwrite_watch::Overwrite_watch(Overwrite_tally& tally) : outer_(overwrite_tally) { overwrite_tally = &tally; }
Overwrite_watch::~Overwrite_watch() { overwrite_tally = outer_; }

uint8_t Take_next_ring_slot(Object_record& object, uint8_t& all_pushed) {
  const uint8_t next = Slot_after(object.Newest_slot);
  all_pushed = 1;
  uint32_t live = 0;
  bool live_known = false;
  for (int u = 1; u <= Upper_channel_count; ++u) {
    if (!Upper_reads_rings(Upper_channel_table[u].Protocol_code)) continue;
    // The reader moves its own read slot on as it sends; it is pushed only
    // when it still stands on the slot about to be refilled.
    uint8_t expected = next;
    if (!object.Upper_read_slot[u].compare_exchange(expected, Slot_after(next))) {
      all_pushed = 0;
      continue;
    }
    // Records nobody reads through are pushed at every store: only a centre
    // that takes data loses a value here.
    if (!live_known) {
      live = Live_centre_records();
      live_known = true;
    }
    if (live & (1u << u)) Count_overwritten(object);
  }
  return next;
}

uint32_t Live_centre_records() {
  uint32_t live = 0;
  for (int u = 1; u <= Upper_channel_count; ++u) {
    const Upper_channel_record& up = Upper_channel_table[u];
    if (!up.In_use || !Upper_runs_IEC_station(up.Protocol_code) || !up.Data_transfer_on || up.Passive_member)
      continue;
    const int g = up.Group_leader >= 1 && up.Group_leader <= Upper_channel_count ? up.Group_leader : u;
    live |= 1u << g;
  }
  return live;
}

int Centre_ring_headroom(const Object_record& object, int g) {
  if (g < 1 || g > Upper_channel_count) return Ring_slots - 1;
  const int unread = (object.Newest_slot - object.Upper_read_slot[g] + Ring_slots) % Ring_slots;
  return Ring_slots - 1 - unread;
}

int Live_ring_headroom(const Object_record& object) {
  int least = Ring_slots - 1;
  const uint32_t live = Live_centre_records();
  for (int g = 1; g <= Upper_channel_count; ++g)
    if (live & (1u << g)) least = std::min(least, Centre_ring_headroom(object, g));
  return least;
}

namespace {
thread_local int headroom_watches = 0;
thread_local int headroom_lowest = Ring_slots - 1;
thread_local const Object_record* headroom_object = nullptr;
}  // namespace

Ring_headroom_watch::Ring_headroom_watch() {
  ++headroom_watches;
  Restart();
}
Ring_headroom_watch::~Ring_headroom_watch() { --headroom_watches; }
int Ring_headroom_watch::Lowest() const { return headroom_lowest; }
const Object_record* Ring_headroom_watch::Lowest_object() const { return headroom_object; }
void Ring_headroom_watch::Restart() {
  headroom_lowest = Ring_slots - 1;
  headroom_object = nullptr;
}

void Note_ring_headroom(const Object_record& object) {
  if (headroom_watches == 0) return;
  const int h = Live_ring_headroom(object);
  if (h < headroom_lowest) {
    headroom_lowest = h;
    headroom_object = &object;
  }
}

uint8_t Next_ring_index(Object_record& object, uint8_t& all_pushed) {
  const uint8_t next = Take_next_ring_slot(object, all_pushed);
  object.Newest_slot.store_in_order(next);
  return next;
}

void Mark_for_upper_channels(Object_record& object) {
  // After Newest_slot, in one order with it: a reader that clears a flag and
  // then looks at Newest_slot again either sees the new slot or has its
  // clearing overwritten here.
  for (int u = 1; u <= Upper_channel_count; ++u)
    if (Upper_reads_rings(Upper_channel_table[u].Protocol_code)) object.Upper_pending[u].store_in_order(1);
}

bool Dead_band_passed(double change, double band, bool strict) {
  const double margin = std::fabs(band) * 1e-6;
  return strict ? change > band + margin : change >= band - margin;
}

int16_t Limit_flags(const Object_record& object, uint8_t cause, float value) {
  int16_t flags = 0;
  if (!(object.ALARMI_MIN == 0 && object.ALARMI_MAX == 0)) {
    if (value < object.ALARMI_MIN) flags = 0x44;
    if (value > object.ALARMI_MAX) flags = 0x24;
  }
  if (!(object.KRIITIL_ALARMI_MIN == 0 && object.KRIITIL_ALARMI_MAX == 0)) {
    if (value < object.KRIITIL_ALARMI_MIN) flags = 0x14C;
    if (value > object.KRIITIL_ALARMI_MAX) flags = 0xAC;
  }
  if (cause == 3 || cause == 11 || cause == 12) flags = static_cast<int16_t>(flags | 0x01);
  return flags;
}

void Quality_to_server_flags(int16_t& flags, int16_t quality) {
  uint16_t f = static_cast<uint16_t>(flags);
  const uint16_t q = static_cast<uint16_t>(quality);
  if (q & (0x80 | 0x01)) f = static_cast<uint16_t>((f | 0x200) & ~0x01u);
  if (q & (0x40 | 0x01)) f = static_cast<uint16_t>((f | 0x8000) & ~0x01u);
  flags = static_cast<int16_t>(f);
}

void Board_state_from_quality(int16_t flags, Object_record& object) {
  if (!Boards_enabled) return;
  const uint16_t f = static_cast<uint16_t>(flags);
  uint8_t state = 1;
  if (f & 0x188)
    state += 4;
  else if (f & 0x64)
    state += 2;
  if (f & 0x8202) state += 0x10;
  object.Board_state = state;
  Numeric_refresh_flag = 1;
}

int32_t Object_ID_code(int32_t id, int32_t concentrator_number) {
  const int64_t base = Conf.Global_ID_format ? int64_t{concentrator_number} * 1000000
                                             : int64_t{concentrator_number} * 65536;
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(base + id)));
}

void Set_object_Running_flag(Object_record& object, uint8_t value) {
  object.Running = value;
}

bool Get_MOD_IEC_value(int32_t id, float& value) {
  if (Object_count <= 0) return false;
  for (int32_t p = 1; p <= Object_count; ++p) {
    const Object_record* o = Object_at(p);
    if (!o) break;
    if (o->KONV_TUUP != Mode_MOD_IEC || o->MOOTMISE_ID != id) continue;
    if (!o->Running) {
      value = 0;
      return false;
    }
    value = static_cast<float>(o->Object_value_ring.Get(o->Newest_slot).value);
    return true;
  }
  value = 0;
  return false;
}

int32_t Find_internal_object(Object_record*& object, int32_t type_code, int32_t id) {
  object = nullptr;
  if (id == 0) return 0;
  for (int32_t p = 1; p <= Object_count; ++p) {
    Object_record* o = Object_at(p);
    if (!o) break;
    const bool type_fits =
        o->TUUP == type_code || (type_code == 30 && Is_digital_output_code(o->TUUP));
    if (type_fits && o->KONV_TUUP == Mode_INTERNAL && (o->YT_OBJ == id || o->MOOTMISE_ID == id)) {
      object = o;
      return p;
    }
  }
  return 0;
}

int32_t Find_BI_object_by_id(int32_t id, Object_record*& object) {
  object = nullptr;
  if (id == 0) return 0;
  for (int32_t p = 1; p <= Object_count; ++p) {
    Object_record* o = Object_at(p);
    if (!o) break;
    const bool type_fits =
        Is_digital_input_code(o->TUUP) || o->TUUP == Type_B_PS || o->TUUP == Type_BI_ACK;
    if (type_fits && (o->YT_OBJ == id || o->MOOTMISE_ID == id)) {
      object = o;
      return p;
    }
  }
  return 0;
}

int32_t Find_BI_object_by_id(int32_t id) {
  Object_record* o = nullptr;
  return Find_BI_object_by_id(id, o);
}

Slot_time Slot_time_from_clock(const Time_record& t) {
  Slot_time s;
  s.Milliseconds = static_cast<uint16_t>(t.wSecond * 1000u);
  s.Minute = static_cast<uint8_t>(t.wMinute);
  s.Hour = static_cast<uint8_t>(t.wHour);
  s.Day = static_cast<uint8_t>(t.wDay);
  s.Month = static_cast<uint8_t>(t.wMonth);
  s.Year = static_cast<uint8_t>(t.wYear % 100);
  s.Source = Slot_source_own_clock;
  return s;
}
