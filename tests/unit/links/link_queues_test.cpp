// The two bounded queues around the loop: jobs handed to the loop thread and
// frames handed to the decoder.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/frame.h"
#include "device/frame_dispatch.h"
#include "device/handover_queue.h"
#include "device/message_queue.h"
#include "fake_link_port.h"
#include "support/fake_console.h"
#include "reply_frames.h"
#include "support/fake_console.h"

namespace {

TEST(HandoverQueue, KeepsOrderWakesOnceAndDropsOverflowNamingTheDevice) {
  HandoverQueue q(3);
  EXPECT_EQ(q.push({HandoverJob::kSend, "A", {1}}), HandoverQueue::Push::kClosed);  // no loop yet
  q.open();
  EXPECT_EQ(q.push({HandoverJob::kSend, "A", {1}}), HandoverQueue::Push::kFirst);
  EXPECT_EQ(q.push({HandoverJob::kRestart, "B", {}}), HandoverQueue::Push::kQueued);
  EXPECT_EQ(q.push({HandoverJob::kSend, "A", {2}}), HandoverQueue::Push::kQueued);
  FakeConsoleSink console;
  EXPECT_EQ(q.push({HandoverJob::kSend, "C", {3}}), HandoverQueue::Push::kFull);
  EXPECT_NE(console.err().find("[Device C] Hand-over queue full"), std::string::npos);
  EXPECT_EQ(q.push({HandoverJob::kStop, "", {}}), HandoverQueue::Push::kQueued);  // a stop always gets in

  const auto jobs = q.take_all();
  ASSERT_EQ(jobs.size(), 4u);
  EXPECT_EQ(jobs[0].frame, std::vector<unsigned char>{1});
  EXPECT_EQ(jobs[1].kind, HandoverJob::kRestart);
  EXPECT_EQ(jobs[2].frame, std::vector<unsigned char>{2});
  EXPECT_EQ(jobs[3].kind, HandoverJob::kStop);
  EXPECT_EQ(q.push({HandoverJob::kSend, "A", {4}}), HandoverQueue::Push::kFirst);  // empty again: wake
  q.close();
  EXPECT_TRUE(q.take_all().empty());
}

Bytes frame_bytes(const deal_message_t& m) { return Bytes(m.data, m.data + m.len); }

TEST(MessageQueue, HoldsAtMost10000FramesAndTakesMoreAfterAPop) {
  clear_received_frames();
  DetachedLink link(make_device("T1", "AA", {1}));
  const unsigned char frame[10] = {0xEB, 0x90};
  for (std::size_t i = 0; i < kMessageQueueCapacity; ++i) link.ctx->put_packet_into_queue(frame, sizeof frame);
  FakeConsoleSink console;
  link.ctx->put_packet_into_queue(frame, sizeof frame);
  EXPECT_NE(console.err().find("[Device T1] Queue full, dropping packet: 1 frame(s) dropped"),
            std::string::npos);
  EXPECT_EQ(message_queue.count.load(), static_cast<int>(kMessageQueueCapacity));

  deal_message_t m;
  ASSERT_TRUE(take_received_frame(m));
  link.ctx->put_packet_into_queue(frame, sizeof frame);
  EXPECT_EQ(message_queue.count.load(), static_cast<int>(kMessageQueueCapacity));
  EXPECT_EQ(message_queue.queue.back().device_id, "T1");
  EXPECT_EQ(message_queue.queue.back().len, sizeof frame);
  clear_received_frames();
}

// The loop thread defers the taker's wake-up to the end of its pass: a taker
// already waiting must get every frame, in order, once the pass ends (by the
// explicit wake-up, and by switching deferring off with a wake-up owed).
TEST(MessageQueue, DeferredWakeUpReachesAWaitingTaker) {
  for (const bool by_switching_off : {false, true}) {
    SCOPED_TRACE(by_switching_off ? "deferring switched off" : "explicit wake-up");
    clear_received_frames();
    std::vector<std::size_t> lengths;
    std::thread taker([&] {
      deal_message_t m;
      for (int i = 0; i < 3 && take_received_frame(m); ++i) lengths.push_back(m.len);
    });
    defer_received_frame_wakeups(true);
    std::vector<deal_message_t> frames;
    const unsigned char bytes[3] = {1, 2, 3};
    for (std::size_t n = 1; n <= 3; ++n) frames.push_back(copy_received_frame("T1", "AA", bytes, n));
    EXPECT_EQ(put_received_frames(frames, 1), 0u);
    if (by_switching_off) {
      defer_received_frame_wakeups(false);
    } else {
      wake_received_frame_taker();
      defer_received_frame_wakeups(false);
    }
    taker.join();  // hangs (and the test times out) if the wake-up was lost
    EXPECT_EQ(lengths, (std::vector<std::size_t>{1, 2, 3}));
  }
  clear_received_frames();
}

TEST(MessageQueue, ReceivedBytesAreCutIntoFramesInOrder) {
  clear_received_frames();
  DetachedLink link(make_device("T1", "AA", {1}));
  const auto a = GetMsg({1, 2, 3}, 0x27);
  const auto b = GetMsg({4, 5}, 0x26);
  const auto c = GetMsg({6}, 0x26);
  Bytes all(a);
  all.insert(all.end(), b.begin(), b.end());
  all.insert(all.end(), c.begin(), c.end());
  link.ctx->append_and_process_data(all.data(), 5);  // a partial frame waits
  EXPECT_EQ(message_queue.count.load(), 0);
  link.ctx->append_and_process_data(all.data() + 5, all.size() - 5);
  ASSERT_EQ(message_queue.count.load(), 3);
  std::vector<deal_message_t> got(3);
  for (auto& m : got) ASSERT_TRUE(take_received_frame(m));
  EXPECT_EQ(frame_bytes(got[0]), a);
  EXPECT_EQ(frame_bytes(got[1]), b);
  EXPECT_EQ(frame_bytes(got[2]), c);
  // The frames that lay whole in the second read share its buffer, back to
  // back; the one that spanned both reads has its own.
  EXPECT_NE(got[0].block, got[1].block);
  EXPECT_EQ(got[1].block, got[2].block);
  EXPECT_EQ(got[1].data + got[1].len, got[2].data);
  got.clear();  // the bytes live exactly as long as the frames
  EXPECT_EQ(message_queue.count.load(), 0);
}

TEST(MessageQueue, ShareOfOneLinkIsTheLargerOf100And10000PerLink) {
  const struct {
    std::size_t links, share;
  } cases[] = {{0, 10000}, {1, 10000}, {4, 2500}, {99, 101}, {100, 100}, {300, 100}, {5000, 100}};
  for (const auto& c : cases) EXPECT_EQ(link_share(c.links), c.share) << c.links << " links";
}

// A terminal that floods the front fills its own share and no more; the
// frames of the others still get in, and the drops are told once a second.
TEST(MessageQueue, FloodingLinkCannotCrowdOutTheOthers) {
  clear_received_frames();
  DetachedLink link(make_device("T1", "AA", {1}));
  for (const char* id : {"T2", "T3", "T4"}) link.mgr.add_detached_device(make_device(id, std::string("M") + id, {1}));
  ASSERT_EQ(link.mgr.links(), 4u);
  const Bytes small = GetMsg({1}, 0x26);
  Bytes burst;
  for (int i = 0; i < 3000; ++i) burst.insert(burst.end(), small.begin(), small.end());

  FakeConsoleSink console;
  link.ctx->append_and_process_data(burst.data(), burst.size());  // one read, 3000 frames
  link.ctx->append_and_process_data(small.data(), small.size());
  link.ctx->report_dropped_frames();  // within the second: no second line
  std::string err = console.err();
  EXPECT_NE(err.find("[Device T1] Queue full, dropping packet: 500 frame(s) dropped\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("dropped", err.find("dropped") + 1), std::string::npos) << err;
  EXPECT_EQ(message_queue.count.load(), 2500);

  bool healthy_in = false;
  link.mgr.with_device("T2", [&](ClientContext& c) {
    c.append_and_process_data(small.data(), small.size());
    healthy_in = message_queue.queue.back().device_id == "T2";
  });
  EXPECT_TRUE(healthy_in);

  console.clear();
  link.port.advance(1000);
  link.ctx->report_dropped_frames();
  link.ctx->report_dropped_frames();  // nothing new: nothing printed
  err = console.err();
  EXPECT_EQ(err, "[Device T1] Queue full, dropping packet: 1 frame(s) dropped\n");

  deal_message_t m;
  ASSERT_TRUE(take_received_frame(m));  // one of T1's frames leaves: room for one more
  link.ctx->append_and_process_data(small.data(), small.size());
  EXPECT_EQ(message_queue.count.load(), 2501);
  clear_received_frames();
}

// A link with a socket is not dropped from when its share is full: what does
// not fit stays with the link (which stops reading), and the link is told to
// go on once the decoder has taken half its share; in the end every frame
// is queued, in order.
std::vector<std::string> resumed_links;
void record_resume(const std::string& id) { resumed_links.push_back(id); }

// A hundred flooding links fill the queue with their shares (100 x 100);
// a link answering one request at a time still gets its few frames in.
TEST(MessageQueue, LinkUnderItsReserveGetsInWhenFloodersFillTheQueue) {
  clear_received_frames();
  resumed_links.clear();
  set_received_frame_resume(record_resume);
  constexpr std::size_t kLinks = 104;
  ASSERT_EQ(link_share(kLinks) * 100, kMessageQueueCapacity);
  const unsigned char byte = 0x16;
  auto frames_of = [&](const std::string& id, std::size_t n) {
    std::vector<deal_message_t> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(copy_received_frame(id, "M" + id, &byte, 1));
    return out;
  };
  for (int i = 0; i < 100; ++i) {
    auto flood = frames_of("F" + std::to_string(i), 150);
    EXPECT_EQ(put_received_frames(flood, kLinks, /*hold=*/true), 50u);
  }
  ASSERT_EQ(message_queue.queue.size(), kMessageQueueCapacity);

  // The quiet link's frames fit up to its reserve; the rest waits with it.
  auto quiet = frames_of("Q", kLinkReserve + 3);
  EXPECT_EQ(put_received_frames(quiet, kLinks, /*hold=*/true), 3u);
  EXPECT_EQ(message_queue.queue.size(), kMessageQueueCapacity + kLinkReserve);
  EXPECT_EQ(message_queue.queue.back().device_id, "Q");
  // A flooder past its share gets nothing more, reserve or not.
  auto more = frames_of("F0", 1);
  EXPECT_EQ(put_received_frames(more, kLinks, /*hold=*/true), 1u);

  // Once one of its frames is decoded it may put one more, though the
  // queue still holds more than its capacity.
  std::vector<deal_message_t> taken(kMessageQueueCapacity + 1);
  for (auto& m : taken) ASSERT_TRUE(take_received_frame(m));
  EXPECT_EQ(taken.back().device_id, "Q");
  for (int i = 0; i < 100; ++i) {
    auto refill = frames_of("F" + std::to_string(i), 100);
    put_received_frames(refill, kLinks, /*hold=*/true);
  }
  ASSERT_EQ(message_queue.queue.size(), kMessageQueueCapacity);
  EXPECT_EQ(put_received_frames(quiet, kLinks, /*hold=*/true), 2u);
  EXPECT_EQ(message_queue.queue.size(), kMessageQueueCapacity + 1);
  set_received_frame_resume(nullptr);
  clear_received_frames();
}

TEST(MessageQueue, LinkWithASocketHoldsWhatDoesNotFitAndIsToldToGoOn) {
  clear_received_frames();
  resumed_links.clear();
  set_received_frame_resume(record_resume);
  DetachedLink link(make_device("T0", "M0", {1}));
  for (const char* id : {"T2", "T3", "T4"}) link.mgr.add_detached_device(make_device(id, std::string("M") + id, {1}));
  uv_loop_t never_run{};  // the context only needs to know it has a loop; it makes no libuv call
  ClientContext ctx(&never_run, make_device("T1", "AA", {1}), link.mgr);
  const std::size_t share = link_share(link.mgr.links());

  Bytes burst;
  for (std::uint32_t i = 0; i < 3000; ++i) {
    Bytes body(4);
    put32(body, 0, i);
    const Bytes f = GetMsg(body, 0x16);
    burst.insert(burst.end(), f.begin(), f.end());
  }
  FakeConsoleSink console;
  ctx.append_and_process_data(burst.data(), burst.size());
  EXPECT_TRUE(ctx.frames_held());
  EXPECT_EQ(static_cast<std::size_t>(message_queue.count.load()), share);
  EXPECT_FALSE(ctx.queue_held_frames());  // still no room: nothing moves
  EXPECT_EQ(static_cast<std::size_t>(message_queue.count.load()), share);

  std::vector<std::uint32_t> seen;
  deal_message_t m;
  while (seen.size() < 3000) {
    ASSERT_TRUE(take_received_frame(m));
    seen.push_back(be32(reinterpret_cast<const unsigned char*>(m.data) + 9));
    if (!resumed_links.empty()) {
      // Told exactly when half the share has been decoded.
      EXPECT_EQ(static_cast<std::size_t>(message_queue.count.load()), share / 2);
      EXPECT_EQ(resumed_links, std::vector<std::string>{"T1"});
      resumed_links.clear();
      ctx.queue_held_frames();
    }
  }
  EXPECT_FALSE(ctx.frames_held());
  EXPECT_EQ(message_queue.count.load(), 0);
  for (std::uint32_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], i);
  const auto counts = ctx.counters.snapshot();
  EXPECT_EQ(counts.frames_in, 3000u);
  EXPECT_EQ(counts.bytes_in, burst.size());
  EXPECT_EQ(counts.drops, 0u);
  const std::string err = console.err();
  EXPECT_EQ(err.find("Queue full"), std::string::npos) << err;
  set_received_frame_resume(nullptr);
}

// What the decoder of the turn-taking test saw: the frames' sequence numbers
// in the order they were decoded, by which thread, and whether two threads
// were ever inside the decoder at once.
struct DecodeLog {
  std::mutex mu;
  std::vector<std::uint32_t> seqs;
  std::size_t by_server = 0, by_loop = 0;
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<std::size_t> decoded{0};
  std::thread::id server;
} decode_log;

void log_decoded(deal_message_t& f) {
  if (decode_log.inside.fetch_add(1) != 0) decode_log.overlapped = true;
  std::uint32_t seq = 0;
  std::memcpy(&seq, f.data, sizeof seq);
  // A decoder that takes a little time, so overlapping turns would show.
  for (int spin = 0; spin < 300; ++spin) asm volatile("" ::: "memory");
  {
    std::lock_guard lk(decode_log.mu);
    decode_log.seqs.push_back(seq);
    ++(std::this_thread::get_id() == decode_log.server ? decode_log.by_server : decode_log.by_loop);
  }
  decode_log.inside.fetch_sub(1);
  ++decode_log.decoded;
}

// The loop thread decodes between its passes when the decoder thread is idle,
// and leaves the rest to it: every frame is decoded once, one at a time, in
// the order the links queued them, whichever thread takes it.
TEST(MessageQueue, LoopAndDecoderThreadTakeTurnsInQueueOrder) {
  clear_received_frames();
  std::vector<deal_message_t> one;
  one.push_back(copy_received_frame("T1", "AA", reinterpret_cast<const unsigned char*>("\0\0\0\0"), 4));
  put_received_frames(one, 3);
  EXPECT_EQ(decode_received_frames_here(100), 0u);  // no decoder lent: the frame waits
  clear_received_frames();

  std::atomic<bool> stop{false};
  std::thread server([&] { serve_received_frames(log_decoded, &stop); });
  decode_log.server = server.get_id();  // read by the decoder only once frames are queued

  constexpr std::uint32_t kRounds = 3000;
  std::uint32_t seq = 0;
  defer_received_frame_wakeups(true);
  for (std::uint32_t round = 0; round < kRounds; ++round) {
    while (message_queue.count.load() > 1000) std::this_thread::yield();  // no drops when the server lags
    std::vector<deal_message_t> frames;
    const std::string id = "T" + std::to_string(round % 3);
    for (std::uint32_t k = 0; k < 1 + round % 13; ++k, ++seq)
      frames.push_back(copy_received_frame(id, "AA", reinterpret_cast<const unsigned char*>(&seq), sizeof seq));
    ASSERT_EQ(put_received_frames(frames, 3), 0u);
    decode_received_frames_here(round % 7);  // often leaves frames for the server
    wake_received_frame_taker();
  }
  defer_received_frame_wakeups(false);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (decode_log.decoded.load() < seq && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  stop = true;
  pthread_mutex_lock(&message_queue.mutex);
  pthread_cond_broadcast(&message_queue.cond);
  pthread_mutex_unlock(&message_queue.mutex);
  server.join();

  std::vector<std::uint32_t> expected(seq);
  for (std::uint32_t i = 0; i < seq; ++i) expected[i] = i;
  EXPECT_EQ(decode_log.seqs, expected);
  EXPECT_FALSE(decode_log.overlapped.load());
  EXPECT_GT(decode_log.by_loop, 0u);
  EXPECT_GT(decode_log.by_server, 0u);
  EXPECT_EQ(message_queue.count.load(), 0);

  // The decoder was taken back when the server ended.
  std::vector<deal_message_t> late{copy_received_frame("T1", "AA", reinterpret_cast<const unsigned char*>(&seq), 4)};
  put_received_frames(late, 3);
  EXPECT_EQ(decode_received_frames_here(100), 0u);
  clear_received_frames();
}

// A frame of `len` bytes with function code `code`; `login` makes it start
// like a login reply.
deal_message_t coded_frame(unsigned char code, std::size_t len = 12, bool login = false) {
  std::vector<unsigned char> b(len, 0);
  if (login) b[0] = b[2] = 0xEB, b[1] = b[3] = 0x90;
  if (len > 8) b[8] = code;
  return copy_received_frame("T1", "AA", b.data(), b.size());
}

// The loop thread decodes only what cannot wait on a peer; everything else,
// and every frame queued after it, is left in order to the decoder thread.
TEST(MessageQueue, LoopDecodesOnlyStatisticsAndRealtimeFramesAndStopsAtTheFirstOther) {
  struct Case {
    deal_message_t frame;
    bool on_loop;
  };
  Case cases[] = {
      {coded_frame(0x26), true},   {coded_frame(0x27), true},         {coded_frame(0x84), true},
      {coded_frame(0x16), false},  {coded_frame(0x17), false},        {coded_frame(0x87), false},
      {coded_frame(0xA0), false},  {coded_frame(0x26, 8), false},     {coded_frame(0x26, 12, true), false},
  };
  for (const Case& c : cases) EXPECT_EQ(decodes_without_waiting(c.frame), c.on_loop) << int(c.frame.len);

  static std::vector<std::pair<unsigned char, bool>> seen;  // code, decoded by the loop thread
  static std::thread::id loop_thread;
  seen.clear();
  loop_thread = std::this_thread::get_id();
  clear_received_frames();
  std::atomic<bool> stop{false};
  std::thread server([&] {
    serve_received_frames([](deal_message_t& f) {
      seen.emplace_back(static_cast<unsigned char>(f.data[8]), std::this_thread::get_id() == loop_thread);
    }, &stop);
  });
  auto wait_empty = [] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (message_queue.count.load() != 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  // The server must be asleep on an empty queue when the frames arrive
  // (queued without a wake-up); should it still be between two turns and
  // take them itself, the round is run again.
  std::size_t here = 0;
  for (int attempt = 0; attempt < 20 && here == 0; ++attempt) {
    wait_empty();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    seen.clear();
    defer_received_frame_wakeups(true);
    std::vector<deal_message_t> frames;
    for (unsigned char code : {0x27, 0x26, 0x16, 0x26, 0x84}) frames.push_back(coded_frame(code));
    ASSERT_EQ(put_received_frames(frames, 3), 0u);
    here = decode_received_frames_here(100, decodes_without_waiting);
    if (here == 0) defer_received_frame_wakeups(false);
  }
  EXPECT_EQ(here, 2u);
  EXPECT_EQ(message_queue.count.load(), 3);
  defer_received_frame_wakeups(false);  // wakes the server for the rest
  wait_empty();
  stop = true;
  pthread_mutex_lock(&message_queue.mutex);
  pthread_cond_broadcast(&message_queue.cond);
  pthread_mutex_unlock(&message_queue.mutex);
  server.join();
  const std::vector<std::pair<unsigned char, bool>> expected{
      {0x27, true}, {0x26, true}, {0x16, false}, {0x26, false}, {0x84, false}};
  EXPECT_EQ(seen, expected);
}

}  // namespace
