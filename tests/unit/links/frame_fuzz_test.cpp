// Random device input through the cutter and the decoder: whatever a
// terminal sends, nothing reads outside a frame, nothing throws out, and the
// device's caches stay bounded. Deterministic seed, bounded rounds; run under
// the sanitizers to catch out-of-bounds reads.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "core/config.h"
#include "core/send_queue.h"
#include "device/frame_cutter.h"
#include "device/frame_dispatch.h"
#include "fake_link_port.h"
#include "ledger/web_client.h"
#include "reply_frames.h"
#include "support/fake_console.h"
#include "support/scoped_override.h"
#include "support/temp_root.h"

namespace {

const char* const kMac = "00:1A:2B:3C:4D:5E";

// A frame that looks plausible: the right start, a code the decoder knows,
// and a length field that may or may not match what follows.
Bytes plausible_frame(std::mt19937& rng) {
  static const unsigned char kCodes[] = {0x26, 0x27, 0x84, 0x87, 0x82, 0xA0, 0xA1, 0xA3,
                                         0xA4, 0x40, 0x41, 0x8E, 0x16, 0x17, 0x05, 0xFF};
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<std::size_t> body_len(0, 700);
  // Three reply header bytes (the middle one a statistics frame number),
  // then the body.
  Bytes payload(3 + body_len(rng));
  for (auto& b : payload) b = static_cast<unsigned char>(byte(rng));
  payload[1] = static_cast<unsigned char>(byte(rng) % 10);
  if (payload.size() >= 5 && byte(rng) < 128) payload[4] = static_cast<unsigned char>(1 + byte(rng) % 7);  // packet no.
  Bytes f = GetMsg(payload, kCodes[static_cast<std::size_t>(byte(rng)) % sizeof kCodes]);
  switch (byte(rng) % 6) {
    case 0:  // a length field that lies
      put16(f, 4, static_cast<std::uint16_t>(byte(rng) << 8 | byte(rng)));
      break;
    case 1:  // a login reply, possibly short
      f.assign(static_cast<std::size_t>(4 + byte(rng) % 160), 0);
      f[0] = f[2] = 0xEB;
      f[1] = f[3] = 0x90;
      if (f.size() > 8) f[8] = static_cast<unsigned char>(byte(rng) % 3);
      break;
    case 2:  // raw garbage
      for (auto& b : f) b = static_cast<unsigned char>(byte(rng));
      break;
    default:
      break;
  }
  return f;
}

TEST(FrameFuzz, RandomInputNeverBreaksTheDecoder) {
  ScopedOverride stat(TOPIC_STAT, std::string("stat_topic"));
  ScopedOverride rt(TOPIC_RTDATA, std::string("rt_topic"));
  // Event reports and saved files stay inside a root of their own.
  TempRoot root;
  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(root.path());
  set_json_transport_for_test([](const std::string&, const std::string&, const std::string&, std::string& reply) {
    reply = "{}";
    return 200L;
  });
  DetachedLink link(make_device("T1", kMac, {1, 2}));
  std::mt19937 rng(20261214);
  std::uniform_int_distribution<int> pick(0, 255);
  FrameCutter cutter;
  std::size_t frames = 0;

  FakeConsoleSink console;
  for (int round = 0; round < 3000; ++round) {
    // Put the device into a random request state with a plausible request.
    const auto state = static_cast<DeviceState>(pick(rng) % (kDeviceStateMax + 1));
    Bytes request = generate_statequerytime_message();
    if (state == READING_REALSTAT)
      request = generate_realstat_message(1, static_cast<unsigned char>(1 + pick(rng) % 6), 1);
    if (state == READING_WAVEFILE || state == READING_FILEDATA)
      request = generate_downloadfile_message(1 + pick(rng) % 2, "f.cfg");
    link.mgr.change_device_state("T1", state, request);

    const Bytes f = plausible_frame(rng);
    // Hand it over in random slices, as reads would.
    std::size_t at = 0;
    while (at < f.size()) {
      const std::size_t n = std::min(f.size() - at, static_cast<std::size_t>(1 + pick(rng) * 4));
      cutter.feed(f.data() + at, n, [&](const unsigned char* p, std::size_t len) {
        // The decoder gets its own exact-size copy, as from the queue.
        const Bytes copy(p, p + len);
        dispatch_received_frame(link.mgr, kMac, "T1", copy.data(), copy.size());
        ++frames;
      });
      at += n;
    }
    // Mostly start the next round clean, as after a reconnect; sometimes
    // let a remainder run into the next frame.
    if (pick(rng) < 192) cutter.clear();
    link.port.take_sent();
  }

  EXPECT_GT(frames, 1000u);
  EXPECT_LE(link.ctx->realtime_packets.size(), 6u);
  EXPECT_LE(link.ctx->stat_packets.size(), 8u);
  EXPECT_LE(link.ctx->queued_actions(), ClientContext::kMaxQueuedActions);
  set_json_transport_for_test({});
  std::filesystem::current_path(old_cwd);
  std::lock_guard lk(queue_data_list_mutex);
  queue_data_list.clear();
}

}  // namespace
