#include "app/owned_dirs.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "core/clock.h"
#include "core/console_sink.h"
#include "core/process_globals.h"

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMissingPassIntervalMs = 60'000;

bool opens(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  return !ec;
}

}  // namespace

void create_owned_directories(const std::vector<std::string>& rels) {
  for (const std::string& rel : rels) {
    const fs::path path = fs::path(FRONT_PATH) / rel;
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec || !fs::is_directory(path, ec)) {
      console_error("[startup] cannot create directory " + path.string() + ": " +
                    (ec ? ec.message() : std::string("not a directory")));
    }
  }
}

std::function<void()> while_directory_opens(std::function<std::string()> dir, std::function<void()> pass) {
  // The time of the last run while the directory did not open; only the
  // pass's own thread touches it.
  auto last_missing = std::make_shared<std::optional<std::uint64_t>>();
  return [dir = std::move(dir), pass = std::move(pass), last_missing] {
    if (opens(dir())) {
      last_missing->reset();
      pass();
      return;
    }
    const std::uint64_t now = process_clock().monotonic_ms();
    if (*last_missing && now - **last_missing < kMissingPassIntervalMs) return;
    *last_missing = now;
    pass();
  };
}

std::vector<std::string> velmora_owned_directories() {
  return {"etc/ledgerupdate", "dat/ledger", "dat/qvvr", "data/comtrade_bak"};
}
