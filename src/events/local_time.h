// Local wall-clock times of the terminals and of COMTRADE files turned into
// epoch times. Every conversion lets the C library apply the zone's own
// daylight-saving rule for that date (in a zone without summer time this is
// the plain local time), so event times, waveform trigger times and record
// times all agree with one another and with the platform's clocks.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

// The years a terminal's clock can show: a time outside them (year 0 of a
// clock never set, a year past 2100) is impossible and refused, never
// turned into a time the platform would take.
inline constexpr int kFirstDeviceYear = 1970;
inline constexpr int kLastDeviceYear = 2100;
inline bool is_possible_device_year(int year) { return year >= kFirstDeviceYear && year <= kLastDeviceYear; }

// The local calendar time as seconds since the epoch; -1 when it cannot be
// represented. month is 1..12.
std::time_t local_time_to_epoch(int year, int month, int day, int hour, int minute, int second);

// "dd/mm/yyyy,hh:mm:ss" followed by one character (the decimal point) and a
// decimal count, as seconds * 1000 + that count; 0 when the text does not
// read, lies before the epoch or names a year no device clock shows.
int64_t parse_datetime_to_epoch_ms(const std::string& text);

// "%Y-%m-%d %H:%M:%S" as seconds since the epoch; 0 when it does not read.
int64_t parse_time_to_epoch(const std::string& time_str);
