#include "core/device_records.h"

#include <cstddef>
#include <cstring>

namespace {

uint16_t swap16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }

uint32_t swap32(uint32_t v) { return __builtin_bswap32(v); }

// The wire is big-endian; on a big-endian host there is nothing to turn.
constexpr bool kHostIsBig = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

// Members of a packed record may be unaligned: work on the record's bytes.
template <typename R>
void turn16(R& rec, size_t offset) {
  if constexpr (kHostIsBig) return;
  unsigned char* p = reinterpret_cast<unsigned char*>(&rec) + offset;
  uint16_t v;
  std::memcpy(&v, p, 2);
  v = swap16(v);
  std::memcpy(p, &v, 2);
}

template <typename R>
void turn32(R& rec, size_t offset) {
  if constexpr (kHostIsBig) return;
  unsigned char* p = reinterpret_cast<unsigned char*>(&rec) + offset;
  uint32_t v;
  std::memcpy(&v, p, 4);
  v = swap32(v);
  std::memcpy(p, &v, 4);
}

}  // namespace

std::string record_text(const char* field, size_t width) {
  const void* nul = std::memchr(field, '\0', width);
  size_t len = nul ? static_cast<size_t>(static_cast<const char*>(nul) - field) : width;
  return std::string(field, len);
}

void to_host_order(DZ_TAB_STRUCT& rec) {
  turn16(rec, offsetof(DZ_TAB_STRUCT, LN_Num));
  turn16(rec, offsetof(DZ_TAB_STRUCT, DZ_Num));
  turn16(rec, offsetof(DZ_TAB_STRUCT, DZ_Type));
  turn32(rec, offsetof(DZ_TAB_STRUCT, DZ_Min));
  turn32(rec, offsetof(DZ_TAB_STRUCT, DZ_Max));
  turn32(rec, offsetof(DZ_TAB_STRUCT, DZ_Default));
}

void to_host_order(NameFixValue& rec) {
  turn16(rec, offsetof(NameFixValue, value_type));
  turn16(rec, offsetof(NameFixValue, min_value));
  turn16(rec, offsetof(NameFixValue, max_value));
  turn16(rec, offsetof(NameFixValue, default_value));
}

void to_host_order(DZ_kzz_bit&) {}  // a name and one byte: nothing to turn

void to_host_order(tag_dir_info& rec) {
  turn32(rec, offsetof(tag_dir_info, kind));
  turn32(rec, offsetof(tag_dir_info, size));
}
