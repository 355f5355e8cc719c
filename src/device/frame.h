// Device protocol frames: layout, checksum, the login frame, every request
// the front sends, and the small value conversions the decoders share.
//
// General frame (requests and replies alike):
//   0  EB 90          start
//   2  00 00
//   4  BE16 length    = 1 + payload length (function code + payload)
//   6  00 FF
//   8  code           function code
//   9  payload        n = length - 1 bytes
//   9+n checksum      8-bit sum of offsets 8 .. 8+n
//   10+n 16           end
// so a whole frame is length + 10 bytes.  The login frame is special: it
// starts EB 90 EB 90 and is always 150 bytes.
//
// API (all free functions, no state, safe on any thread):
//   GetMsg(payload, code)            frame a payload; {} for an empty payload,
//                                    a code outside 0x01..0xA4 / 0xFF, or a
//                                    payload too long for the 16-bit length
//   GetCrcSum(bytes, start, count)   8-bit sum; throws std::out_of_range
//   GetMAC(text, frame, off, &why)   MAC text -> 6 bytes at frame[off]
//   generate_frontlogin_message(mac) 150-byte login frame (printed to stdout)
//   generate_*_message(...)          one builder per request (kFn* codes)
//   ReversalBuff                     byte-order reversal in place
//   (the value conversions IntToFloat, ShorToFloat*, be16, be32, put_be16
//   are in wire_values.h, included here)
//   view_reply(frame, len)           function code and reply body of a frame
//
// Builders never catch: a std::runtime_error from GetMsg (allocation
// failure) reaches their caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

#include "device/measurements.h"
#include "device/wire_values.h"

namespace frame_layout {
inline constexpr std::size_t kHeaderSize = 9;      // start .. function code
inline constexpr std::size_t kTrailerSize = 2;     // checksum + end byte
inline constexpr std::size_t kOverhead = 11;       // header + trailer
inline constexpr std::size_t kLengthExtra = 10;    // frame size = length field + 10
inline constexpr std::size_t kCodeOffset = 8;
inline constexpr std::size_t kPayloadOffset = 9;
inline constexpr std::size_t kBodyOffset = 12;     // after the 3 reply header bytes
inline constexpr std::size_t kLoginFrameSize = 150;
inline constexpr std::size_t kLoginMacOffset = 20;
inline constexpr unsigned char kStart0 = 0xEB;
inline constexpr unsigned char kStart1 = 0x90;
inline constexpr unsigned char kEnd = 0x16;
}  // namespace frame_layout

// Function codes of the requests the front sends.
enum : unsigned char {
  kFnGetFileMenu = 0x02,
  kFnRealStat = 0x04,
  kFnDownloadFile = 0x07,
  kFnMachineInfo = 0x0E,   // running information (kind 1) and version (kind 2)
  kFnFixValue = 0x20,
  kFnFixDes = 0x21,
  kFnSetFixValue = 0x22,
  kFnInterFixValue = 0x23,
  kFnInterFixDes = 0x24,
  kFnSetInterFixValue = 0x25,
  kFnRightTime = 0x86,
  kFnStatQueryStat = 0x8A,
  kFnStatQueryTime = 0x8B,
};

std::vector<unsigned char> GetMsg(const std::vector<unsigned char>& payload, unsigned char code);
char GetCrcSum(const std::vector<unsigned char>& bytes, int start, int count);
bool GetMAC(const std::string& mac_text, std::vector<unsigned char>& frame, std::size_t offset,
            std::string* error_text);

// Builds the login frame without printing it (the link code and tests use
// this; generate_frontlogin_message adds the console dump).
std::vector<unsigned char> build_frontlogin_frame(const std::string& mac_text);
std::vector<unsigned char> generate_frontlogin_message(const std::string& mac_text);

std::vector<unsigned char> generate_statequerytime_message();
std::vector<unsigned char> generate_statequerystat_message(const tagTime& time, unsigned short cpu_no,
                                                           unsigned short part);
std::vector<unsigned char> generate_realstat_message(unsigned char point, unsigned char packet,
                                                     unsigned char flag);
std::vector<unsigned char> generate_downloadfile_message(int block, const std::string& name);
// The block number and file name of a block request (0x07) built by
// generate_downloadfile_message: block (LE32) at frame offset 12, the name
// from 16 up to its NUL or 128 bytes. `block` is set when the frame holds
// it; false when the frame is too short to hold the name.
bool parse_downloadfile_message(const std::vector<unsigned char>& frame, int& block, std::string& name);
std::vector<unsigned char> generate_getfilemenu_message(const std::string& dir);
std::vector<unsigned char> generate_requestFixValue_message(unsigned char group);
std::vector<unsigned char> generate_requestFixDes_message();
std::vector<unsigned char> generate_requestSetFixValue_message(unsigned char group,
                                                               const std::vector<float>& values);
// The most values one set request can carry: its payload (a 4- or 3-byte
// head, then 4 or 2 bytes a value) fills the 16-bit length with the code.
inline constexpr std::size_t kMaxSetFixValues = (0xFFFF - 1 - 4) / 4;
inline constexpr std::size_t kMaxSetInterFixValues = (0xFFFF - 1 - 3) / 2;
std::vector<unsigned char> generate_requestinterfixvalue_message();
std::vector<unsigned char> generate_requestinterfixdes_message(unsigned char kind);
std::vector<unsigned char> generate_requestsetinterfixvalue_message(const std::vector<unsigned short>& values);
std::vector<unsigned char> generate_requestsetinterfixvalue_message_new(const std::vector<unsigned short>& values);
std::vector<unsigned char> generate_machinestatus_message();
std::vector<unsigned char> generate_machineversion_message();
std::vector<unsigned char> generate_righttime_message(const std::tm& t);

// Reverses buf[start .. start+count-1] in place.
void ReversalBuff(unsigned char* buf, int start, int count);

// A received frame as the decoder sees it. The body (frame offset 12 on) is
// present only when the frame is longer than 5 bytes, holds at least
// length + 8 bytes and the length field is above 4; otherwise it is empty
// (body == nullptr, body_len == 0), and the code is still read at offset 8.
struct ReplyView {
  unsigned char code = 0;
  std::uint16_t length = 0;              // the length field
  const unsigned char* body = nullptr;
  std::size_t body_len = 0;
};
// False (and nothing to decode) when the frame is too short to hold the code.
bool view_reply(const unsigned char* frame, std::size_t len, ReplyView& out);
inline bool is_login_frame(const unsigned char* frame, std::size_t len) {
  return len >= 4 && frame[0] == frame_layout::kStart0 && frame[1] == frame_layout::kStart1 &&
         frame[2] == frame_layout::kStart0 && frame[3] == frame_layout::kStart1;
}
