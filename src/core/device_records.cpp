#include "core/device_records.h"

#include <cstddef>
#include <cstring>

namespace {

uint16_t swap_bytes(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }

uint32_t swap_bytes(uint32_t v) { return __builtin_bswap32(v); }

// The wire is big-endian; on a big-endian host there is nothing to turn.
constexpr bool kHostIsBig = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

// Turns the V (uint16_t or uint32_t) at `offset` of a record. Members of a
// packed record may be unaligned: work on the record's bytes.
template <typename V, typename R>
void turn(R& rec, size_t offset) {
  if constexpr (kHostIsBig) return;
  unsigned char* p = reinterpret_cast<unsigned char*>(&rec) + offset;
  V v;
  std::memcpy(&v, p, sizeof v);
  v = swap_bytes(v);
  std::memcpy(p, &v, sizeof v);
}

}  // namespace

std::string record_text(const char* field, size_t width) {
  const void* nul = std::memchr(field, '\0', width);
  size_t len = nul ? static_cast<size_t>(static_cast<const char*>(nul) - field) : width;
  return std::string(field, len);
}

void to_host_order(DZ_TAB_STRUCT& rec) {
  turn<uint16_t>(rec, offsetof(DZ_TAB_STRUCT, LN_Num));
  turn<uint16_t>(rec, offsetof(DZ_TAB_STRUCT, DZ_Num));
  turn<uint16_t>(rec, offsetof(DZ_TAB_STRUCT, DZ_Type));
  turn<uint32_t>(rec, offsetof(DZ_TAB_STRUCT, DZ_Min));
  turn<uint32_t>(rec, offsetof(DZ_TAB_STRUCT, DZ_Max));
  turn<uint32_t>(rec, offsetof(DZ_TAB_STRUCT, DZ_Default));
}

void to_host_order(NameFixValue& rec) {
  turn<uint16_t>(rec, offsetof(NameFixValue, value_type));
  turn<uint16_t>(rec, offsetof(NameFixValue, min_value));
  turn<uint16_t>(rec, offsetof(NameFixValue, max_value));
  turn<uint16_t>(rec, offsetof(NameFixValue, default_value));
}

void to_host_order(DZ_kzz_bit&) {}  // a name and one byte: nothing to turn

void to_host_order(tag_dir_info& rec) {
  turn<uint32_t>(rec, offsetof(tag_dir_info, kind));
  turn<uint32_t>(rec, offsetof(tag_dir_info, size));
}
