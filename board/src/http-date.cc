/*
 * Writes a time in UTC in HTTP's fixed form, and keeps the latest text per thread so that further
 * calls within the same second cost only a clock read and a comparison.
 */
#include "http-date.h"

#include <cstdio>

namespace tarnwick::board {

std::string http_date(std::time_t when) {
  // Own tables, because strftime would take the names from the locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm utc{};
  gmtime_r(&when, &utc);
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday],
                utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                utc.tm_sec);
  return text;
}

// The reference is to this thread's text, which a later call may overwrite; copy it to keep it.
const std::string& http_date_now() {
  thread_local std::time_t formatted_at = -1;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != formatted_at) {
    text = http_date(now);
    formatted_at = now;
  }
  return text;
}

}  // namespace tarnwick::board
