// Calendar time in the shape the whole system passes around: the fields of the
// Windows SYSTEMTIME record (16 bits each, 16 bytes), plus the day-count form
// ("date-time value": days since 1899-12-30, time of day as the fraction).
#pragma once
#include <cstdint>
#include <string>

struct Time_record {
  uint16_t wYear = 0;
  uint16_t wMonth = 0;
  uint16_t wDayOfWeek = 0;  // 0 = Sunday
  uint16_t wDay = 0;
  uint16_t wHour = 0;
  uint16_t wMinute = 0;
  uint16_t wSecond = 0;
  uint16_t wMilliseconds = 0;
  bool operator==(const Time_record&) const = default;
};
static_assert(sizeof(Time_record) == 16, "time record is 16 bytes");

// Days from 1899-12-30 with the time as the fraction.
using Date_time = double;

// Day number of a civil date counted from 1970-01-01 (proleptic Gregorian).
int64_t Days_from_civil(int year, unsigned month, unsigned day);
void Civil_from_days(int64_t days, int& year, unsigned& month, unsigned& day);

// A record from milliseconds since 1970-01-01 00:00 of the same clock (no zone
// arithmetic: local in, local out).
Time_record Time_record_from_ms(int64_t ms);
int64_t Time_record_to_ms(const Time_record& t);

Date_time Time_record_to_date_time(const Time_record& t);
Time_record Date_time_to_time_record(Date_time v);

// True when every field is inside its calendar range.
bool Time_record_valid(const Time_record& t);

// "dd.mm.yyyy hh:nn:ss": the system's one date-time text for logs and file
// names. It never holds a path separator.
std::string Date_time_text(const Time_record& t);
