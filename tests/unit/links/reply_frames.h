// Device reply frames built by hand for the decoder tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "device/frame.h"

using Bytes = std::vector<unsigned char>;

// A reply: three header bytes (the middle one is the frame number of a
// statistics frame) and the body.
inline Bytes reply(unsigned char code, const Bytes& body, unsigned char frame_no = 0) {
  Bytes payload(3 + body.size(), 0);
  payload[1] = frame_no;
  std::copy(body.begin(), body.end(), payload.begin() + 3);
  return GetMsg(payload, code);
}

inline void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<unsigned char>(v >> 8);
  b[at + 1] = static_cast<unsigned char>(v);
}
inline void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

// A raw 8034-byte statistics record: cpu, part, 2024-03-05 14:00:00 and the
// 16.16 value `first` at record offset 16 (everything else zero).
inline Bytes stat_record(std::uint16_t cpu, std::uint16_t part, double first) {
  Bytes r(8034, 0);
  put16(r, 0, cpu);
  put16(r, 2, part);
  const std::uint16_t t[6] = {2024, 3, 5, 14, 0, 0};
  for (int i = 0; i < 6; ++i) put16(r, 4 + 2 * static_cast<std::size_t>(i), t[i]);
  put32(r, 16, static_cast<std::uint32_t>(static_cast<std::int32_t>(first * 65536)));
  return r;
}

// The record cut into eight 0x26 frames numbered 1..8.
inline std::vector<Bytes> stat_frames(const Bytes& record) {
  std::vector<Bytes> out;
  const std::size_t piece = (record.size() + 7) / 8;
  for (std::size_t i = 0; i < 8; ++i) {
    const std::size_t from = i * piece;
    const std::size_t to = std::min(record.size(), from + piece);
    out.push_back(reply(0x26, Bytes(record.begin() + static_cast<long>(from), record.begin() + static_cast<long>(to)),
                        static_cast<unsigned char>(i + 1)));
  }
  return out;
}

// A 0x84 real-time packet: point, packet number, two unused bytes, then the
// time and `count` big-endian floats value(i) = base + i.
inline Bytes realtime_packet(unsigned char point, unsigned char packet, float base) {
  const std::size_t count = packet == 1 ? 59 : 150;
  Bytes body(4 + 12 + 4 * count, 0);
  body[0] = point;
  body[1] = packet;
  const std::uint16_t t[6] = {2024, 3, 5, 14, 7, static_cast<std::uint16_t>(packet)};
  for (int i = 0; i < 6; ++i) put16(body, 4 + 2 * static_cast<std::size_t>(i), t[i]);
  for (std::size_t i = 0; i < count; ++i) {
    const float v = base + static_cast<float>(i);
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    put32(body, 16 + 4 * i, bits);
  }
  return reply(0x84, body);
}

// Standard Base64 of little-endian floats back into floats.
inline std::vector<float> base64_floats(const std::string& text) {
  static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  Bytes bytes;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    if (ch == '=') break;
    acc = (acc << 6) | static_cast<std::uint32_t>(alphabet.find(ch));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<unsigned char>(acc >> bits));
    }
  }
  std::vector<float> out(bytes.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::uint32_t v = std::uint32_t{bytes[4 * i]} | (std::uint32_t{bytes[4 * i + 1]} << 8) |
                            (std::uint32_t{bytes[4 * i + 2]} << 16) | (std::uint32_t{bytes[4 * i + 3]} << 24);
    std::memcpy(&out[i], &v, 4);
  }
  return out;
}
