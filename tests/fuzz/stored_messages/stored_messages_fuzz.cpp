// A pull body from a broker through the stored-message decoder: records,
// hosts, properties and compressed bodies.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "message_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  // A small inflate limit keeps a compressed body from costing seconds.
  rocketmq::DecodeResult r = rocketmq::decodeStoredMessages(body, 1 << 20);
  for (const auto& m : r.messages) {
    if (m.getBody().size() > (1u << 20) && m.getBody().size() > size) __builtin_trap();
  }
  rocketmq::stringToProperties(body);
  return 0;
}
