// Unit Common: the small conversion routines that the threads and
// windows of every subsystem call. They keep no state and may run on any
// thread (Font_charset reads the setting charset; Shell_execute goes through
// the system layer).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "platform/Time_record.h"

// Writes length zero bytes from the start of the buffer; length 0 writes
// nothing.
void Zero_fill(void* buffer, uint32_t length);
// Writes length copies of the byte.
void Byte_fill(void* buffer, uint32_t length, uint8_t value);

// Two upper-case hexadecimal digits, high nibble first: 0x0A gives "0A".
std::string Byte_to_hex(uint8_t value);
// The same result as Byte_to_hex (the windows' routine).
std::string Byte_to_hex2(uint8_t value);

// (value div 10) shl 4 + (value mod 10), kept to 8 bits: 59 gives 0x59, 123
// gives 0xC3.
uint8_t Bin_to_BCD(uint8_t value);
// high nibble x 10 + low nibble, nibbles not checked: 0xFF gives 165.
uint8_t BCD_to_bin(uint8_t value);
// '0' + high nibble, '0' + low nibble: 0x07 gives "07", 0xA0 gives ":0".
std::string BCD_to_str(uint8_t value);

// Every character that is not a decimal digit removed, the rest read as a
// decimal number: "R2-15" gives 215. No digit at all gives 0. A digit string
// beyond the signed 32-bit range is a conversion error in the original; here
// it gives 0 and nothing is thrown.
int32_t Digits_to_int(const std::string& text);

// The text with every blank (character 32) removed; tabs stay.
std::string Remove_spaces(const std::string& text);

// An optional leading "-", then the leading decimal digits up to the first
// other character: "123" gives 123, "-45x" gives -45; empty, "-" or no digit
// gives 0. The result wraps to 16 bits ("70000" gives 4464).
int16_t Text_to_int16(const std::string& text);

// "" gives "00", one character gets a leading "0", two stay, a longer text
// keeps its last two characters.
std::string Two_digit_text(const std::string& text);
// "" gives "0000", one to three characters are padded on the left with "0",
// four stay, a longer text keeps its last four characters.
std::string Four_digit_text(const std::string& text);

// Year in Four_digit_text form, month and day in Two_digit_text form: 7 March
// 2024 gives "20240307". Names the daily event files.
std::string Date_to_yyyymmdd(const Time_record& t);

// (value - 25569) x 86400 to the nearest whole number, halves to even: the
// seconds since 1970-01-01 00:00 of the same local clock. A result outside the
// signed 32-bit range wraps to 32 bits, as the original's assignment does; a
// value that is not a finite number, or whose seconds lie outside 64 bits,
// gives 0.
int32_t DateTime_to_seconds(Date_time value);
// seconds / 86400 + 25569.
Date_time Seconds_to_DateTime(int32_t seconds);

// Days of the month (1..12) in the year, 29 for February of a leap year (by
// 4, not by 100 unless by 400); a month outside 1..12 gives 31.
int Days_in_month(int month, int year);
// The day of the week of a date, 0 = Sunday .. 6 = Saturday; a month outside
// 1..12 gives 0.
int Day_of_week(int year, int month, int day);
// A local hour and date moved to UTC: utc_hour_offset hours are taken off the
// hour and the day, month and year follow across midnight, month end and
// year end. The year is given and returned as its two digits; century
// completes it for the leap years (20 for 2000..2099).
void To_UTC(int& hour, int& day, int& month, int& year_of_century, int century,
            int utc_hour_offset);

// Writes the text's bytes followed by a zero byte into the 60-byte buffer, for
// file names handed to the platform's file calls. The buffer holds at most 59
// bytes and the zero: a text of 60 bytes or more is refused rather than cut
// (a cut file name could name, and delete, another file), as is a text that
// holds a zero byte itself; a refused text leaves an empty string in the
// buffer and gives false.
bool Str_to_PChar60(const std::string& text, char (&buffer)[60]);

// 186 (Baltic character set) when the setting charset is exactly
// "baltic_charset" (settings are lower-cased when read), otherwise 1.
uint8_t Font_charset();

// Opens the file in the folder: a program is started with the parameters, a
// document (a file that exists but is not executable, or a folder) is opened
// with "xdg-open" and the file as its one argument (the parameters are not
// used, as the Windows shell ignores them for documents). Never goes through
// a shell: the parameters text is split into arguments on blanks and tabs,
// double quotes grouping blanks into one argument (a quote itself is never
// part of an argument; "" gives an empty argument), and handed to
// Sys().Start_program, whose result this is. Shell metacharacters are plain
// characters.
//
// Which file is meant: a name with a "/" is taken relative to the folder (or
// as it stands when absolute or when the folder is empty); a bare name is a
// program on PATH when PATH has an executable of that name, otherwise a file
// of the folder (a bare-name program of the folder is started as "./name",
// since the start searches PATH only). A file found nowhere is handed to
// Start_program as a program, which then fails.
//
// Each text is limited to 254 bytes, as the original's zero-terminated
// strings; a longer text, a text that holds a zero byte, or an empty file name
// starts nothing and gives false.
bool Shell_execute(const std::string& file, const std::string& parameters,
                   const std::string& folder);

// The splitting of Shell_execute's parameters text (for tests and callers
// that build argument lists).
std::vector<std::string> Split_arguments(const std::string& parameters);

// ---------------------------------------------------------------------------
// Value-ring and quality primitives, and the object lookups.
//
// Every thread that stores a value goes through these. They touch only the
// object they are given (its ring, read slots, pending flags, board state)
// and read the upper-channel table's configuration; the lookups read only
// configuration fields of Object_table. None of them takes a lock: an
// object's ring has one writer at a time (the thread that serves its source,
// or the status-object setters under their own lock).

struct Object_record;
struct Slot_time;

// Moves the object's value ring on and returns the new newest slot (1..20):
// the slot after Newest_slot (20 wraps to 1) is stored into Newest_slot. Every
// IEC upper channel record 1..20 (in use or not) whose read slot for this
// object stands on the new slot is pushed one slot on (20 wraps to 1) and so
// loses its oldest unread value. all_pushed is 1 when every such record was
// pushed, and also when there is none.
//
// A reader that loads Newest_slot and then reads the slot may see the value
// of 20 stores ago while the caller is still filling it; the store path
// therefore uses Take_next_ring_slot and publishes the slot when it is full.
uint8_t Next_ring_index(Object_record& object, uint8_t& all_pushed);
// The same pushes and result, without storing into Newest_slot: the caller
// fills the slot and then stores its number into Newest_slot.
uint8_t Take_next_ring_slot(Object_record& object, uint8_t& all_pushed);

// Upper_pending := 1 for every IEC upper channel record 1..20, in use or not.
void Mark_for_upper_channels(Object_record& object);

// How many more values the object's ring takes before a centre that is
// taking data now (an active IEC station member with data transfer on)
// loses an unsent one: 19 when that centre has read everything, 0 when the
// next store pushes its reader; 19 without such a centre.
int Live_ring_headroom(const Object_record& object);
// The group records (bit g, 1..20) through which a centre that is taking
// data now reads the rings.
uint32_t Live_centre_records();
// Live_ring_headroom for the centres that read through group record g alone.
int Centre_ring_headroom(const Object_record& object, int g);
// The values that the calling thread's stores overwrote before a centre
// taking data had read them, while a watch over them is alive: each is also
// counted in its object's Lost_events, by whichever thread stores.
class Overwrite_tally {
 public:
  int64_t Values() const { return values_; }
  // Objects that lost a value since the last Clear.
  int Objects() const { return static_cast<int>(objects_.size()); }
  void Clear();
  void Add(const Object_record& object);

 private:
  int64_t values_ = 0;
  std::vector<const Object_record*> objects_;
};
class Overwrite_watch {
 public:
  explicit Overwrite_watch(Overwrite_tally& tally);
  ~Overwrite_watch();
  Overwrite_watch(const Overwrite_watch&) = delete;
  Overwrite_watch& operator=(const Overwrite_watch&) = delete;

 private:
  Overwrite_tally* outer_;
};
// A watch over the stores of the calling thread: while one is alive, every
// store of an acquired value notes the object's Live_ring_headroom, and
// Lowest gives the least seen. A reader that falls behind is seen by the
// writer that is about to overwrite it, so the writer can hold its source.
class Ring_headroom_watch {
 public:
  Ring_headroom_watch();
  ~Ring_headroom_watch();
  Ring_headroom_watch(const Ring_headroom_watch&) = delete;
  Ring_headroom_watch& operator=(const Ring_headroom_watch&) = delete;
  int Lowest() const;
  // The object of the lowest headroom; nullptr when none was below 19.
  const Object_record* Lowest_object() const;
  void Restart();
};
// Notes a store for the calling thread's watch; nothing without one.
void Note_ring_headroom(const Object_record& object);

// The limit bits of Quality_word for a value: 0x44 below ALARMI_MIN, 0x24
// above ALARMI_MAX (unless both are 0; the high test wins), replaced by
// 0x14C below KRIITIL_ALARMI_MIN or 0xAC above KRIITIL_ALARMI_MAX (unless
// both are 0); 0x01 added for causes 3, 11 and 12. A value equal to a limit
// violates nothing.
int16_t Limit_flags(const Object_record& object, uint8_t cause, float value);
// Whether a measured value's change (its magnitude) passes its dead band: a
// change of at least the band passes, or with strict only one beyond it. The
// band is the band as the table writes it: LOKS is given in percent and held
// as a float share, which is off by a few parts in 10^8 either way (5 % is
// 0.0500000007, 3 % is 0.0299999993), so the band is taken within a
// millionth of itself, far finer than any band an engineer writes.
bool Dead_band_passed(double change, double band, bool strict = false);
// Adds the server-link bits of an IEC quality descriptor: 0x200 for invalid
// (0x80) or overflow (0x01), 0x8000 for not topical (0x40) or overflow;
// either clears the spontaneous bit 0x01 of flags.
void Quality_to_server_flags(int16_t& flags, int16_t quality);
// Only while Boards_enabled: Board_state := 1, plus 4 for any of 0x188 (else
// plus 2 for any of 0x64), plus 0x10 for any of 0x8202; then raises
// Numeric_refresh_flag.
void Board_state_from_quality(int16_t flags, Object_record& object);

// The id code of the server link: number x 1000000 + id with the setting
// globalid, number x 65536 + id otherwise; the result wraps to 32 bits.
// Callers pass Own_concentrator_number.
int32_t Object_ID_code(int32_t id, int32_t concentrator_number);

// Stores the value into Running; nothing else.
void Set_object_Running_flag(Object_record& object, uint8_t value);

// The first object of conversion mode MOD->IEC with the id decides: when it
// is Running, value := its newest value and true; otherwise value := 0 and
// false. No such object: value := 0, false. An empty table leaves value as
// it is and gives false.
bool Get_MOD_IEC_value(int32_t id, float& value);

// The first object in table order of the type code (30: any of 30..39) and
// conversion mode INTERNAL whose YT_OBJ or MOOTMISE_ID is the id. Returns its
// position and sets object, or 0 with object nullptr; id 0 gives 0 at once.
int32_t Find_internal_object(Object_record*& object, int32_t type_code, int32_t id);
// The first object in table order of a digital input type (20..29), B_PS or
// BI_ACK, whatever its conversion mode, whose YT_OBJ or MOOTMISE_ID is the
// id. Returns its position (0 for none; id 0 gives 0) and sets object.
int32_t Find_BI_object_by_id(int32_t id, Object_record*& object);
int32_t Find_BI_object_by_id(int32_t id);

// A slot time from a clock reading: milliseconds of the minute = seconds x
// 1000 (the clock's own milliseconds are not added), minute, hour, day,
// month, year modulo 100, source marker 2 (own clock).
Slot_time Slot_time_from_clock(const Time_record& t);
