#include "platform/Time_record.h"

#include <cmath>
#include <cstdio>

// Howard Hinnant's civil-date algorithms (public domain formulation).
int64_t Days_from_civil(int year, unsigned month, unsigned day) {
  year -= month <= 2;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(year - era * 400);
  const unsigned doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void Civil_from_days(int64_t z, int& year, unsigned& month, unsigned& day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  year = static_cast<int>(y + (month <= 2));
}

Time_record Time_record_from_ms(int64_t ms) {
  int64_t days = ms >= 0 ? ms / 86400000 : -((-ms + 86399999) / 86400000);
  int64_t rest = ms - days * 86400000;
  Time_record t;
  int y;
  unsigned m, d;
  Civil_from_days(days, y, m, d);
  t.wYear = static_cast<uint16_t>(y);
  t.wMonth = static_cast<uint16_t>(m);
  t.wDay = static_cast<uint16_t>(d);
  // 1970-01-01 was a Thursday.
  t.wDayOfWeek = static_cast<uint16_t>(((days % 7) + 7 + 4) % 7);
  t.wHour = static_cast<uint16_t>(rest / 3600000);
  t.wMinute = static_cast<uint16_t>(rest / 60000 % 60);
  t.wSecond = static_cast<uint16_t>(rest / 1000 % 60);
  t.wMilliseconds = static_cast<uint16_t>(rest % 1000);
  return t;
}

int64_t Time_record_to_ms(const Time_record& t) {
  const int64_t days = Days_from_civil(t.wYear, t.wMonth, t.wDay);
  return days * 86400000 + t.wHour * 3600000LL + t.wMinute * 60000LL +
         t.wSecond * 1000LL + t.wMilliseconds;
}

Date_time Time_record_to_date_time(const Time_record& t) {
  return static_cast<double>(Time_record_to_ms(t)) / 86400000.0 + 25569.0;
}

Time_record Date_time_to_time_record(Date_time v) {
  const double ms = std::round((v - 25569.0) * 86400000.0);
  return Time_record_from_ms(static_cast<int64_t>(ms));
}

bool Time_record_valid(const Time_record& t) {
  static const uint8_t month_days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (t.wMonth < 1 || t.wMonth > 12 || t.wDay < 1) return false;
  unsigned max_day = month_days[t.wMonth - 1];
  if (t.wMonth == 2) {
    const bool leap = (t.wYear % 4 == 0 && t.wYear % 100 != 0) || t.wYear % 400 == 0;
    max_day = leap ? 29 : 28;
  }
  return t.wDay <= max_day && t.wHour < 24 && t.wMinute < 60 && t.wSecond < 60 &&
         t.wMilliseconds < 1000;
}

std::string Date_time_text(const Time_record& t) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%02u.%02u.%04u %02u:%02u:%02u", t.wDay, t.wMonth, t.wYear,
                t.wHour, t.wMinute, t.wSecond);
  return buf;
}
