#include "events/local_time.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

std::time_t local_time_to_epoch(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;  // the zone decides whether summer time is in force
  return std::mktime(&tm);
}

namespace {

// Reads `fmt` (strptime) at the start of `text`; the epoch seconds of the
// local time read and where reading stopped, or nullptr.
const char* read_local(const char* text, const char* fmt, std::time_t& out, int* year = nullptr) {
  std::tm tm{};
  const char* rest = strptime(text, fmt, &tm);
  if (rest == nullptr) return nullptr;
  if (year != nullptr) *year = tm.tm_year + 1900;
  out = local_time_to_epoch(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return rest;
}

}  // namespace

int64_t parse_datetime_to_epoch_ms(const std::string& text) {
  std::time_t secs = -1;
  int year = 0;
  const char* rest = read_local(text.c_str(), "%d/%m/%Y,%H:%M:%S", secs, &year);
  if (rest == nullptr || *rest == '\0' || !is_possible_device_year(year)) return 0;
  ++rest;  // the decimal point
  if (!std::isdigit(static_cast<unsigned char>(*rest))) return 0;
  char* end = nullptr;
  const long long fraction = std::strtoll(rest, &end, 10);
  if (secs < 0) return 0;
  return static_cast<int64_t>(secs) * 1000 + fraction;
}

int64_t parse_time_to_epoch(const std::string& time_str) {
  std::time_t secs = -1;
  if (read_local(time_str.c_str(), "%Y-%m-%d %H:%M:%S", secs) == nullptr) return 0;
  return static_cast<int64_t>(secs);
}
