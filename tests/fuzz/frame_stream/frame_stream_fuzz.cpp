// A terminal's byte stream through the frame cutter and the decoder of one
// link (no socket: a detached link on a fake port, as in the link tests).
//
// Input: byte 0 the request state the link is in, byte 1 options (bit 0:
// logged in; bits 1-3: the real-time packet asked for; bit 4: a timer tick
// after the stream), byte 2 the read size - 1, then the bytes the terminal
// sends, handed to the cutter in reads of that size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "core/config.h"
#include "core/process_globals.h"
#include "core/send_queue.h"
#include "device/frame.h"
#include "device/frame_cutter.h"
#include "device/frame_dispatch.h"
#include "events/event_report.h"
#include "events/event_report_queue.h"
#include "fuzz_support.h"
#include "links/fake_link_port.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_console();
  // Event reports are cached under the installation root: a scratch one,
  // not the machine's root directory.
  FRONT_PATH = fuzz::scratch_dir();
  TOPIC_STAT = "stat_topic";
  TOPIC_RTDATA = "rt_topic";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  static const char* const kMac = "00:1A:2B:3C:4D:5E";
  const auto state = static_cast<DeviceState>(data[0] % (kDeviceStateMax + 1));
  const std::uint8_t options = data[1];
  const std::size_t read_size = std::size_t{data[2]} + 1;
  data += 3;
  size -= 3;

  DetachedLink link(make_device("T1", kMac, {1, 2}), (options & 1) != 0);
  const auto packet = static_cast<unsigned char>(1 + (options >> 1 & 7) % 6);
  link.mgr.change_device_state(
      "T1", state, state == READING_REALSTAT ? generate_realstat_message(1, packet, 1) : generate_statequerytime_message());

  FrameCutter cutter;
  for (std::size_t at = 0; at < size; at += read_size) {
    const std::size_t n = std::min(read_size, size - at);
    cutter.feed(data + at, n, [&](const unsigned char* p, std::size_t len) {
      // The decoder gets an exact-size copy, as from the received-frame queue.
      const std::vector<unsigned char> frame(p, p + len);
      dispatch_received_frame(link.mgr, kMac, "T1", frame.data(), frame.size());
    });
  }
  // What the link wrote is only drained: a 32 KB input makes at most a few
  // thousand requests, and draining once per read cost a fifth of the run.
  link.port.take_sent();
  if (options & 0x10) link.tick_after(60'000, false);

  // Whatever arrived, the link's caches stay within their bounds.
  if (link.ctx->realtime_packets.size() > 6 || link.ctx->stat_packets.size() > 8 ||
      link.ctx->queued_actions() > ClientContext::kMaxQueuedActions)
    std::abort();
  {
    std::lock_guard lk(queue_data_list_mutex);
    queue_data_list.clear();
  }
  // Each input starts with an empty event cache, on disk and in memory; a
  // full one made the harness ten times slower.
  std::error_code ec;
  std::filesystem::remove_all(qvvr_cache_dir(), ec);
  forget_cached_qvvr_reports_for_test();
  return 0;
}
