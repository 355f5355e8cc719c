// Measurement records sent by the terminals, and their Base64 float lists.
//
//   tagTime               six big-endian uint16 on the wire (12 bytes)
//   tagPqData             raw statistics record, 8034 bytes on the wire:
//                         cpu_no, part, time, 1843 int32 (16.16 fixed point)
//                         from byte offset 16, then 323 int16 from 7388
//   tagPqData_Float       the same record scaled by the point's PT/CT ratios:
//                         cpu_no, part, time, 2166 floats from offset 16
//   RealtagPqDate_float   real-time record: time, 809 floats from offset 12
//                         (59 from packet 1, 150 from each of packets 2..6)
//
// Records keep values by the byte offset of the wire/record layout, because
// the platform contract (which value goes where in the float list) is written
// in those offsets: use value_at(offset) when reading one value.
//
// The ConvertToBase64_* encoders build the list of floats the platform
// expects (2433 for statistics, 1235 for real time) and return it as standard
// Base64 (with padding, no line breaks) over little-endian IEEE-754 singles.
// Delta is used for points wired as delta (PT type 1), Star otherwise.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct tagTime {
  std::uint16_t year = 1970;
  std::uint16_t month = 1;
  std::uint16_t day = 1;
  std::uint16_t hour = 0;
  std::uint16_t minute = 0;
  std::uint16_t second = 0;

  static constexpr std::size_t kWireSize = 12;
  // Reads the six fields at buf + index when at least 12 bytes remain there;
  // otherwise returns false and leaves the time unchanged.
  bool SetStructBuf(const unsigned char* buf, std::size_t len, std::size_t index);

  friend bool operator==(const tagTime&, const tagTime&) = default;
};

struct tagPqData {
  static constexpr std::size_t kWireSize = 8034;
  static constexpr std::size_t kIntOffset = 16;
  static constexpr std::size_t kIntCount = 1843;     // offsets 16 .. 7387
  static constexpr std::size_t kShortOffset = 7388;
  static constexpr std::size_t kShortCount = 323;    // offsets 7388 .. 8033

  std::uint16_t cpu_no = 0;
  std::uint16_t part = 0;
  tagTime time;
  std::array<std::int32_t, kIntCount> ints{};
  std::array<std::int16_t, kShortCount> shorts{};

  tagPqData() = default;
  // Reads a whole record at buf + index; false (and the record must not be
  // used) when fewer than 8034 bytes remain.
  bool SetStructBuf(const unsigned char* buf, std::size_t len, std::size_t index);
  // Raw value by its byte offset in the wire record (int32 or int16 area).
  std::int32_t int_at(std::size_t offset) const { return ints[(offset - kIntOffset) / 4]; }
  std::int16_t short_at(std::size_t offset) const { return shorts[(offset - kShortOffset) / 2]; }
};

struct tagPqData_Float {
  static constexpr std::size_t kSize = 8680;
  static constexpr std::size_t kFloatOffset = 16;
  static constexpr std::size_t kFloatCount = 2166;   // offsets 16 .. 8679
  static constexpr std::size_t kBase64Floats = 2433;

  std::uint16_t cpu_no = 0;
  std::uint16_t part = 0;
  tagTime time;
  std::array<float, kFloatCount> values{};

  tagPqData_Float() = default;
  // Scales the raw record; cpu_no and part are left for the caller to copy.
  void SetFloatValue(const tagPqData& raw, float pt, float ct);
  float value_at(std::size_t offset) const { return values[(offset - kFloatOffset) / 4]; }
  float& value_at(std::size_t offset) { return values[(offset - kFloatOffset) / 4]; }

  std::vector<float> FloatList_Delta() const;
  std::vector<float> FloatList_Star() const;
  std::string ConvertToBase64_Delta() const;
  std::string ConvertToBase64_Star() const;
};

struct RealtagPqDate_float {
  static constexpr std::size_t kSize = 3248;
  static constexpr std::size_t kFloatOffset = 12;
  static constexpr std::size_t kFloatCount = 809;    // offsets 12 .. 3247
  static constexpr std::size_t kPacket1Size = 248;   // time + 59 floats
  static constexpr std::size_t kPacketNSize = 612;   // time + 150 floats
  static constexpr std::size_t kPacket1Floats = 59;
  static constexpr std::size_t kPacketNFloats = 150;
  static constexpr std::size_t kBase64Floats = 1235;

  tagTime time;
  std::array<float, kFloatCount> values{};

  RealtagPqDate_float() = default;
  // Packet 1: time and the first 59 values; false when len < 248.
  bool ParsePacket1(const unsigned char* buf, std::size_t len);
  // Packets 2..6: time and values 59 + 150 * (packet - 2) onwards; false when
  // the packet number is out of range or len < 612 (the record is unchanged).
  bool ParsePacketN(int packet, const unsigned char* buf, std::size_t len);
  float value_at(std::size_t offset) const { return values[(offset - kFloatOffset) / 4]; }
  float& value_at(std::size_t offset) { return values[(offset - kFloatOffset) / 4]; }

  std::vector<float> FloatList_Delta() const;
  std::vector<float> FloatList_Star() const;
  std::string ConvertToBase64_Delta() const;
  std::string ConvertToBase64_Star() const;
};

// The filler value the platform expects where a terminal has no value.
inline constexpr float kFillValue = 3.1415f;

// Standard Base64 of the floats as little-endian IEEE-754 singles.
std::string floats_to_base64(const std::vector<float>& values);
