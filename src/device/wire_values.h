// Number conversions of the device wire format, shared by the frame
// builders and the record decoders: big-endian integers and the fixed-point
// values of the measurement records. Pure, inline, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// 16.16 signed fixed point to float. Inline: a statistics part converts
// some 2 000 values.
inline float IntToFloat(int v) { return static_cast<float>(v) * (1.0f / 65536.0f); }
inline float ShorToFloat100(short v) { return static_cast<float>(v) / 100.0f; }
inline float ShorToFloat1000(short v) { return static_cast<float>(v) / 1000.0f; }
inline float ShorToFloat10000(short v) { return static_cast<float>(v) / 10000.0f; }

inline std::uint16_t be16(const unsigned char* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
inline std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
inline void put_be16(std::vector<unsigned char>& v, std::size_t at, std::uint16_t x) {
  v[at] = static_cast<unsigned char>(x >> 8);
  v[at + 1] = static_cast<unsigned char>(x & 0xFF);
}
