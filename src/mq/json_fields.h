// Reading numeric command members the way the platform's commands are
// meant: any JSON number (or a boolean) is taken, a floating value cut
// towards zero; another type throws the JSON library's type error.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

inline int64_t json_integer(const nlohmann::json& j) {
  if (j.is_number_float()) {
    const double d = std::trunc(j.get<double>());
    if (!std::isfinite(d)) return 0;
    if (d <= static_cast<double>(std::numeric_limits<int64_t>::min())) return std::numeric_limits<int64_t>::min();
    if (d >= static_cast<double>(std::numeric_limits<int64_t>::max())) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(d);
  }
  if (j.is_boolean()) return j.get<bool>() ? 1 : 0;
  if (j.is_number_unsigned()) return static_cast<int64_t>(j.get<uint64_t>());
  return j.get<int64_t>();
}

// The low 32 bits of json_integer, as an int.
inline int json_int(const nlohmann::json& j) { return static_cast<int>(static_cast<uint32_t>(json_integer(j))); }
