// What went through one device link since it was registered: frames and
// bytes in each direction, reconnects and frames dropped. The loop thread
// writes them; any thread may read them (relaxed atomics: each counter is
// exact, two counters read together may be one frame apart).
#pragma once

#include <atomic>
#include <cstdint>

struct LinkCountsSnapshot {
  std::uint64_t frames_in = 0;   // frames cut from the bytes read
  std::uint64_t bytes_in = 0;    // bytes read from the socket
  std::uint64_t frames_out = 0;  // frames handed to the socket
  std::uint64_t bytes_out = 0;
  std::uint64_t reconnects = 0;  // closes after which a reconnect was scheduled
  std::uint64_t drops = 0;       // received frames dropped before decoding
  std::uint64_t read_pauses = 0; // times reading stopped for a full queue share
};

struct LinkCounters {
  std::atomic<std::uint64_t> frames_in{0};
  std::atomic<std::uint64_t> bytes_in{0};
  std::atomic<std::uint64_t> frames_out{0};
  std::atomic<std::uint64_t> bytes_out{0};
  std::atomic<std::uint64_t> reconnects{0};
  std::atomic<std::uint64_t> drops{0};
  std::atomic<std::uint64_t> read_pauses{0};

  static void add(std::atomic<std::uint64_t>& c, std::uint64_t n) { c.fetch_add(n, std::memory_order_relaxed); }
  LinkCountsSnapshot snapshot() const {
    constexpr auto r = std::memory_order_relaxed;
    return {frames_in.load(r), bytes_in.load(r), frames_out.load(r), bytes_out.load(r), reconnects.load(r),
            drops.load(r),     read_pauses.load(r)};
  }
};
