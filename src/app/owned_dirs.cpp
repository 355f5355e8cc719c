#include "app/owned_dirs.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "core/atomic_file.h"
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
      continue;
    }
    // A crash between the create and the rename of an atomic write leaves
    // its temporary behind; nothing else would ever remove it.
    if (const std::size_t removed = remove_stale_atomic_write_temporaries(path.string())) {
      console_line("[startup] removed " + std::to_string(removed) + " temporary file(s) an earlier process left in " +
                   path.string());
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
  return {"dat", "etc/ledgerupdate", "dat/ledger", "dat/qvvr", "dat/waveform", "data/comtrade_bak"};
}
