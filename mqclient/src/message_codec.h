// Message properties string and the stored-message records of a pull body.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "rocketmq/MQMessageExt.h"

namespace rocketmq {

namespace MessageSysFlag {
constexpr int COMPRESSED = 0x1;
constexpr int BORNHOST_V6 = 0x10;
constexpr int STOREHOST_V6 = 0x20;
constexpr int COMPRESSION_TYPE_MASK = 0x700;
constexpr int COMPRESSION_ZLIB = 0x300;
}  // namespace MessageSysFlag

// name \x01 value \x02 for every property with a non-empty name and value.
std::string propertiesToString(const std::map<std::string, std::string>& props);
// The inverse; items with an empty name or value are dropped.
std::map<std::string, std::string> stringToProperties(std::string_view text);

// A stored record that could not be decoded.
struct UndecodableRecord {
  size_t before = 0;         // how many decoded messages precede it
  int64_t queueOffset = -1;  // its own queue-offset field; -1 when the record is too short to hold one
  std::string error;
};

struct DecodeResult {
  std::vector<MQMessageExt> messages;
  // Records that did not decode. Decoding goes on after a record whose size
  // is sound; a record whose size does not fit the body ends it, and is then
  // the last one here.
  std::vector<UndecodableRecord> undecodable;
  // Empty when decoding reached the end of the body; else why it stopped.
  std::string error;
};

// Decodes the concatenated stored messages of a pull body. Compressed bodies
// are inflated (up to maxBodySize bytes each). Never reads outside `body`.
DecodeResult decodeStoredMessages(std::string_view body, size_t maxBodySize = 64u * 1024 * 1024);

}  // namespace rocketmq
