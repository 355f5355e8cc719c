/*
 * Builds the protocol frames the front sends and reads the code and body of received ones. Nearly
 * every request builder fills a payload (mostly three zero bytes, then its fields) and passes it
 * to GetMsg. GetMsg adds the header, the big-endian length (code plus payload), the GetCrcSum
 * checksum and the end byte. The login frame has its own fixed layout, into which GetMAC writes
 * the MAC bytes. view_reply is the reading side: it locates the function code and reply body for
 * the decoder.
 */
#include "device/frame.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <stdexcept>

#include "core/console_sink.h"

namespace {

// Most request payloads start with three zero bytes; the data follows.
constexpr std::size_t kReqData = 3;

// Reasons stored in GBK, the encoding the operators' consoles use.
const char kMacLengthReason[] =
    "MAC\xB3\xA4\xB6\xC8\xB1\xD8\xD0\xEB\xCE\xAA" "12\xB8\xF6\xCA\xAE\xC1\xF9\xBD\xF8\xD6\xC6\xD7\xD6\xB7\xFB";
const char kMacCharReason[] =
    "MAC\xBA\xAC\xB7\xC7\xB7\xA8\xD7\xD6\xB7\xFB(\xB1\xD8\xD0\xEB\xCA\xC7" "0-9\xBB\xF2" "A-F)";

// Value of one hex digit in either case; any other character gives -1, which GetMAC reports as a
// bad MAC character.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::vector<unsigned char> zero_payload(std::size_t n) { return std::vector<unsigned char>(n, 0); }

// Writes the IEEE bit pattern of f big-endian at v[at..at+3]; for example 1.0f (bits 0x3F800000)
// becomes 3F 80 00 00. The caller must already have sized v to hold the four bytes.
void put_be32_float(std::vector<unsigned char>& v, std::size_t at, float f) {
  std::uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  v[at] = static_cast<unsigned char>(bits >> 24);
  v[at + 1] = static_cast<unsigned char>(bits >> 16);
  v[at + 2] = static_cast<unsigned char>(bits >> 8);
  v[at + 3] = static_cast<unsigned char>(bits);
}

// Copies at most 128 bytes and adds no terminator. A shorter name is followed by the payload's
// zero fill, which acts as its NUL; a longer name is cut at 128 bytes.
void copy_name(std::vector<unsigned char>& v, std::size_t at, const std::string& name) {
  const std::size_t n = std::min<std::size_t>(name.size(), 128);
  std::memcpy(v.data() + at, name.data(), n);
}

}  // namespace

// Adds bytes[start .. start+count-1] modulo 256; for example 0xF0 + 0x20 gives 0x10. A count of
// zero or less returns 0 before start is checked. A negative start, or a range reaching past the
// end, throws std::out_of_range.
char GetCrcSum(const std::vector<unsigned char>& bytes, int start, int count) {
  if (count <= 0) return 0;
  if (start < 0) throw std::out_of_range("Index out of range in GetCrcSum");
  unsigned char sum = 0;
  const std::size_t end = static_cast<std::size_t>(start) + static_cast<std::size_t>(count);
  for (std::size_t i = static_cast<std::size_t>(start); i < end; ++i) {
    if (i >= bytes.size()) throw std::out_of_range("Index out of range in GetCrcSum");
    sum = static_cast<unsigned char>(sum + bytes[i]);
  }
  return static_cast<char>(sum);
}

std::vector<unsigned char> GetMsg(const std::vector<unsigned char>& payload, unsigned char code) {
  using namespace frame_layout;
  // Only codes 0x01..0xA4 and 0xFF are framed. An empty payload or any other code gives an empty
  // vector instead of a frame.
  if (payload.empty() || code == 0x00 || (code > 0xA4 && code != 0xFF)) return {};
  // The length field counts the code too; a payload that would overflow it
  // could only produce a frame the device cuts wrongly.
  if (payload.size() + 1 > std::numeric_limits<std::uint16_t>::max()) return {};
  try {
    // kOverhead is the 9 header bytes plus checksum and end byte. For example a 3-byte payload
    // gives a 14-byte frame whose length field is 4.
    std::vector<unsigned char> frame(payload.size() + kOverhead, 0);
    frame[0] = kStart0;
    frame[1] = kStart1;
    put_be16(frame, 4, static_cast<std::uint16_t>(payload.size() + 1));
    frame[6] = 0x00;
    frame[7] = 0xFF;
    frame[kCodeOffset] = code;
    std::memcpy(frame.data() + kPayloadOffset, payload.data(), payload.size());
    // The checksum covers the code and payload, offsets 8 .. 8+n, and sits just before the end
    // byte.
    frame[frame.size() - 2] = static_cast<unsigned char>(
        GetCrcSum(frame, static_cast<int>(kCodeOffset), static_cast<int>(payload.size() + 1)));
    frame[frame.size() - 1] = kEnd;
    return frame;
  } catch (const std::exception& e) {
    // Any exception, such as bad_alloc or an out_of_range from GetCrcSum, is rethrown as
    // std::runtime_error carrying its text, so builders' callers see one type.
    throw std::runtime_error(std::string("Exception in GetMsg: ") + e.what());
  } catch (...) {
    throw std::runtime_error("Unknown exception in GetMsg");
  }
}

// Spaces, dashes and colons are dropped first, so "00-1A-2B-3C-4D-5E" and "001A2B3C4D5E" give the
// same six bytes. What remains must be exactly 12 hex digits. On success the 6 bytes go at
// frame[offset] and the next 58 bytes are zeroed, growing the frame to offset+64 when it is
// shorter. On failure the frame is left untouched and error_text receives the reason.
bool GetMAC(const std::string& mac_text, std::vector<unsigned char>& frame, std::size_t offset,
            std::string* error_text) {
  std::string hex;
  hex.reserve(mac_text.size());
  for (char c : mac_text) {
    if (c != ' ' && c != '-' && c != ':') hex.push_back(c);
  }
  if (hex.size() != 12) {
    if (error_text) *error_text = kMacLengthReason;
    return false;
  }
  unsigned char mac[6];
  for (int i = 0; i < 6; ++i) {
    const int hi = hex_value(hex[2 * i]);
    const int lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      if (error_text) *error_text = kMacCharReason;
      return false;
    }
    mac[i] = static_cast<unsigned char>((hi << 4) | lo);
  }
  if (frame.size() < offset + 64) frame.resize(offset + 64, 0);
  std::memcpy(frame.data() + offset, mac, 6);
  std::memset(frame.data() + offset + 6, 0, 58);
  return true;
}

// Layout: EB 90 EB 90, then the length 140 stored low byte first at offset 4, four ASCII bytes at
// 12 and the 64-byte MAC field at 20. The checksum of offsets 8..147 is at 148 and the end byte at
// 149.
std::vector<unsigned char> build_frontlogin_frame(const std::string& mac_text) {
  using namespace frame_layout;
  std::vector<unsigned char> frame(kLoginFrameSize, 0);
  frame[0] = kStart0;
  frame[1] = kStart1;
  frame[2] = kStart0;
  frame[3] = kStart1;
  frame[4] = 140;  // little-endian 140
  frame[5] = 0;
  std::memcpy(frame.data() + 12, "KVRN", 4);
  std::string reason;
  // A MAC that does not parse is only logged, and the frame is still returned with its MAC field
  // left zero.
  if (!GetMAC(mac_text, frame, kLoginMacOffset, &reason)) {
    ConsoleErr() << "[GetMAC] parse failed: " << reason << "\n";
  }
  frame[148] = static_cast<unsigned char>(GetCrcSum(frame, 8, 140));
  frame[149] = kEnd;
  return frame;
}

std::vector<unsigned char> generate_frontlogin_message(const std::string& mac_text) {
  std::vector<unsigned char> frame = build_frontlogin_frame(mac_text);
  // The dump prints 16 bytes a line, each as two hex digits and a space; hex[4] holds those three
  // characters plus the terminator.
  std::string out = "[generate_frontlogin_message] Packet (" + std::to_string(frame.size()) + " bytes):\n";
  char hex[4];
  for (std::size_t i = 0; i < frame.size(); ++i) {
    std::snprintf(hex, sizeof hex, "%02X ", frame[i]);
    out += hex;
    if ((i + 1) % 16 == 0) out += '\n';
  }
  // Ends the last line when the frame size is not a multiple of 16; the 150-byte login frame
  // leaves 6 bytes on its last line.
  if (frame.size() % 16 != 0) out += '\n';
  console_line(out);
  return frame;
}

std::vector<unsigned char> generate_statequerytime_message() { return GetMsg(zero_payload(2), kFnStatQueryTime); }

// Payload: three zero bytes, then the cpu number, part and the six time fields, each big-endian 16
// bits at offsets 3..18, 19 bytes in all.
std::vector<unsigned char> generate_statequerystat_message(const tagTime& time, unsigned short cpu_no,
                                                           unsigned short part) {
  auto p = zero_payload(19);
  put_be16(p, 3, cpu_no);
  put_be16(p, 5, part);
  put_be16(p, 7, time.year);
  put_be16(p, 9, time.month);
  put_be16(p, 11, time.day);
  put_be16(p, 13, time.hour);
  put_be16(p, 15, time.minute);
  put_be16(p, 17, time.second);
  return GetMsg(p, kFnStatQueryStat);
}

// Byte 5 is always 1, while point, packet and flag fill bytes 3, 4 and 6.
std::vector<unsigned char> generate_realstat_message(unsigned char point, unsigned char packet,
                                                     unsigned char flag) {
  auto p = zero_payload(7);
  p[3] = point;
  p[4] = packet;
  p[5] = 1;
  p[6] = flag;
  return GetMsg(p, kFnRealStat);
}

// The block number goes little-endian at payload 3..6, unlike the big-endian fields of the other
// requests. A negative block is sent as its two's-complement bits. The name follows at 7, up to
// 128 bytes.
std::vector<unsigned char> generate_downloadfile_message(int block, const std::string& name) {
  auto p = zero_payload(135);
  const auto b = static_cast<std::uint32_t>(block);
  p[3] = static_cast<unsigned char>(b);
  p[4] = static_cast<unsigned char>(b >> 8);
  p[5] = static_cast<unsigned char>(b >> 16);
  p[6] = static_cast<unsigned char>(b >> 24);
  copy_name(p, 7, name);
  return GetMsg(p, kFnDownloadFile);
}

// Frame offset 12 is payload offset 3 (the payload starts at 9), so this reads back what
// generate_downloadfile_message wrote. block is set once 16 bytes are present, even when false is
// returned because no name byte follows.
bool parse_downloadfile_message(const std::vector<unsigned char>& frame, int& block, std::string& name) {
  if (frame.size() > 15)
    block = static_cast<int>(std::uint32_t{frame[12]} | (std::uint32_t{frame[13]} << 8) |
                             (std::uint32_t{frame[14]} << 16) | (std::uint32_t{frame[15]} << 24));
  if (frame.size() <= 16) return false;
  // The name stops at its first NUL or after 128 bytes and never reads past the frame end. A full
  // 146-byte request leaves 130 bytes from offset 16, so the 128 limit applies there.
  const std::size_t limit = std::min<std::size_t>(128, frame.size() - 16);
  const unsigned char* text = frame.data() + 16;
  const auto* nul = static_cast<const unsigned char*>(std::memchr(text, 0, limit));
  name.assign(reinterpret_cast<const char*>(text), nul != nullptr ? static_cast<std::size_t>(nul - text) : limit);
  return true;
}

std::vector<unsigned char> generate_getfilemenu_message(const std::string& dir) {
  auto p = zero_payload(131);
  copy_name(p, kReqData, dir);
  return GetMsg(p, kFnGetFileMenu);
}

// Groups 1..6 only; any other group returns an empty vector without calling GetMsg.
std::vector<unsigned char> generate_requestFixValue_message(unsigned char group) {
  if (group < 1 || group > 6) return {};
  auto p = zero_payload(4);
  p[3] = group;
  return GetMsg(p, kFnFixValue);
}

std::vector<unsigned char> generate_requestFixDes_message() { return GetMsg(zero_payload(3), kFnFixDes); }

// Payload: three zero bytes, the group, then each value as a big-endian float, 4 bytes apiece, so
// two values make a 12-byte payload. More than kMaxSetFixValues values make GetMsg return empty.
std::vector<unsigned char> generate_requestSetFixValue_message(unsigned char group,
                                                               const std::vector<float>& values) {
  if (group < 1 || group > 6) return {};
  auto p = zero_payload(4 + 4 * values.size());
  p[3] = group;
  for (std::size_t i = 0; i < values.size(); ++i) put_be32_float(p, 4 + 4 * i, values[i]);
  return GetMsg(p, kFnSetFixValue);
}

std::vector<unsigned char> generate_requestinterfixvalue_message() {
  return GetMsg(zero_payload(3), kFnInterFixValue);
}

// The kind (1 or 2) takes payload byte 0 of a three-byte payload, rather than following three zero
// bytes as in the other builders.
std::vector<unsigned char> generate_requestinterfixdes_message(unsigned char kind) {
  if (kind != 1 && kind != 2) return {};
  auto p = zero_payload(3);
  p[0] = kind;
  return GetMsg(p, kFnInterFixDes);
}

// Values go big-endian after the three zero bytes. An empty list still frames those three bytes,
// so GetMsg never sees an empty payload here.
std::vector<unsigned char> generate_requestsetinterfixvalue_message(const std::vector<unsigned short>& values) {
  auto p = zero_payload(kReqData + 2 * values.size());
  for (std::size_t i = 0; i < values.size(); ++i) put_be16(p, kReqData + 2 * i, values[i]);
  return GetMsg(p, kFnSetInterFixValue);
}

// Builds exactly the same frame as generate_requestsetinterfixvalue_message.
std::vector<unsigned char> generate_requestsetinterfixvalue_message_new(const std::vector<unsigned short>& values) {
  return generate_requestsetinterfixvalue_message(values);
}

// Both machine requests use code 0x0E with a 10-byte payload. Byte 3 selects running information
// (1) here and version (2) in the next builder.
std::vector<unsigned char> generate_machinestatus_message() {
  auto p = zero_payload(10);
  p[3] = 1;
  return GetMsg(p, kFnMachineInfo);
}

std::vector<unsigned char> generate_machineversion_message() {
  auto p = zero_payload(10);
  p[3] = 2;
  return GetMsg(p, kFnMachineInfo);
}

// std::tm counts years from 1900 and months from 0, so 1900 and 1 are added to give the calendar
// year and a month in 1..12. The other fields are sent as they are.
std::vector<unsigned char> generate_righttime_message(const std::tm& t) {
  auto p = zero_payload(15);
  put_be16(p, 3, static_cast<std::uint16_t>(t.tm_year + 1900));
  put_be16(p, 5, static_cast<std::uint16_t>(t.tm_mon + 1));
  put_be16(p, 7, static_cast<std::uint16_t>(t.tm_mday));
  put_be16(p, 9, static_cast<std::uint16_t>(t.tm_hour));
  put_be16(p, 11, static_cast<std::uint16_t>(t.tm_min));
  put_be16(p, 13, static_cast<std::uint16_t>(t.tm_sec));
  return GetMsg(p, kFnRightTime);
}

// Swaps from both ends toward the middle, so 01 02 03 04 becomes 04 03 02 01. A count of 0 or 1
// leaves the buffer unchanged.
void ReversalBuff(unsigned char* buf, int start, int count) {
  if (count <= 1) return;
  unsigned char* lo = buf + start;
  unsigned char* hi = buf + start + count - 1;
  while (lo < hi) std::swap(*lo++, *hi--);
}

// out is reset first, so a rejected frame leaves no body from an earlier call. The body starts at
// offset 12 and is length minus 4 bytes, the code and three reply header bytes being taken off.
// For example a length field of 20 with at least 28 bytes received gives a 16-byte body.
bool view_reply(const unsigned char* frame, std::size_t len, ReplyView& out) {
  out = ReplyView{};
  if (frame == nullptr || len <= frame_layout::kCodeOffset) return false;
  out.code = frame[frame_layout::kCodeOffset];
  out.length = be16(frame + 4);
  if (len > 5 && len >= static_cast<std::size_t>(out.length) + 8 && out.length > 4) {
    out.body = frame + frame_layout::kBodyOffset;
    out.body_len = static_cast<std::size_t>(out.length) - 4;
  }
  return true;
}
