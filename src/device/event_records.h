// The two reports a terminal sends on its own about a transient event: the
// event-log report (0x16: time, event code and measured items) and the
// waveform-file report (0x17: the name of its COMTRADE recording), decoded
// into plain records. No I/O and no state; safe on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A device time to the millisecond (host order once decoded).
struct TagMsTime {
  std::uint16_t year = 0;
  std::uint16_t month = 0;
  std::uint16_t day = 0;
  std::uint16_t hour = 0;
  std::uint16_t minute = 0;
  std::uint16_t second = 0;
  std::uint16_t millisecond = 0;
};

// One measured item of an event: kind and 16.16 unsigned fixed-point value.
struct NewBodyTaglogbuffer {
  std::uint32_t kind = 0;
  std::uint32_t value = 0;
};

// The event-log report, header fields in wire order.
struct NewTaglogbuffer {
  std::uint16_t cpu_no = 0;        // the point's CPU (logical device) number
  TagMsTime time;
  std::uint16_t reserved0 = 0;
  std::uint16_t event_code = 0;
  std::uint16_t reserved1 = 0;
  std::uint16_t reserved2 = 0;
  std::uint32_t item_count = 0;
  std::vector<NewBodyTaglogbuffer> items;
};

struct QVVRRecord {
  std::int64_t time = 0;    // ms since the epoch (before it: negative)
  int type = 0;             // 0..4 from the event code
  float duration = 0;       // seconds
  float amplitude = 0;      // per unit of the reference value
  float phase = 0;
  float aux = 0;
};

inline constexpr std::size_t kEventLogHeaderSize = 28;
inline constexpr std::size_t kEventLogItemSize = 8;

// Decodes an event-log report body; throws std::runtime_error
// ("Insufficient data for header" / "Insufficient data for body") when the
// body does not hold the header or the items it announces.
NewTaglogbuffer decode_event_log(const unsigned char* body, std::size_t len);

// The event record of a report; scale is the point's voltage-level text,
// pttype 0 star (anything else delta), pt the point's PT ratio.
QVVRRecord DynamicLog_GetQVVRRecordFromLogBuffer(const std::string& scale, unsigned int pttype, float pt,
                                                 const NewTaglogbuffer& log);

// True when every field of a device time is within its range: year
// 1970-2100 (year 0 is a clock never set), month 1-12,
// a day the month has (29 February in leap years only), hour 0-23, minute
// and second 0-59, millisecond 0-999. The C library would turn month 13
// into January of the next year, another time that looks plausible; a
// terminal that sends such a time has no valid clock, and its event is
// refused instead.
bool is_possible_device_time(const TagMsTime& t);

// The device time's fields as "yyyy-mm-dd hh:mm:ss.mmm", as received (for
// the line that refuses one).
std::string device_time_text(const TagMsTime& t);

// Local device time (the zone's daylight-saving rule) as ms since the
// epoch, negative before it; 0 for a time that is not possible.
std::int64_t convertTagMsTimeToMsTimestamp(const TagMsTime& t);

// Event type of an event code.
int event_type_of_code(std::uint16_t code);

// The COMTRADE file names of a waveform-file report: the recording's name
// (up to its first NUL) with .cfg, .dat and, for kind 3, .hdr, in the
// letter case of the device's own extension.
std::vector<std::string> waveform_file_names(std::uint8_t kind, const std::string& device_name);
