// The decoder's entry and its branches against a registry with one detached
// device: login replies, a whole statistics round, real-time chains,
// unexpected replies and the status replies.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/send_queue.h"
#include "device/cloud_reply_sink.h"
#include "device/frame_dispatch.h"
#include "device/measurements.h"
#include "fake_link_port.h"
#include "reply_frames.h"
#include "support/fake_console.h"
#include "support/scoped_override.h"

namespace {

const char* const kMac = "00:1A:2B:3C:4D:5E";

// Builds device "T1" at kMac with points 1 and 2. Only point 1 gets transformer values, so its
// statistics come out scaled and point 2's stay as read.
DeviceInfo two_point_device() {
  DeviceInfo d = make_device("T1", kMac, {1, 2});
  d.points[0].PT1 = 10000;  // pt 100, ct 1 (CT2 0)
  // PT1 over PT2 gives the ratio 100 behind the expected values below: the 2.0 in every statistics
  // record becomes 200.0 for point 1.
  d.points[0].PT2 = 100;
  d.points[0].CT1 = 600;
  return d;
}

// Every test starts and ends with an empty global send queue, so queued() only sees messages
// published by frames fed in that test. The statistics and real-time topics are given fixed names
// so message topics can be compared.
class DispatchTest : public testing::Test {
 protected:
  void SetUp() override {
    // queue_data_list is a global that the decoder also fills, so it is only touched while holding
    // queue_data_list_mutex.
    std::lock_guard lk(queue_data_list_mutex);
    queue_data_list.clear();
  }
  void TearDown() override {
    std::lock_guard lk(queue_data_list_mutex);
    queue_data_list.clear();
  }
  // Hands a whole frame to the decoder as if read from device "T1" at kMac, through the fixture
  // link's manager.
  void feed(const Bytes& frame) { dispatch_received_frame(link.mgr, kMac, "T1", frame.data(), frame.size()); }
  // Returns a copy taken under the lock, so assertions work on a snapshot instead of the live
  // list.
  std::vector<queue_data_t> queued() {
    std::lock_guard lk(queue_data_list_mutex);
    return {queue_data_list.begin(), queue_data_list.end()};
  }

  ScopedOverride<std::string> stat_{TOPIC_STAT, "stat_topic"};
  ScopedOverride<std::string> rt_{TOPIC_RTDATA, "rt_topic"};
  // The detached link bundles the manager, the context and a fake port. The port records sent
  // frames and restarts, which the tests read back with take_sent and restarts.
  DetachedLink link{two_point_device()};
};

// Builds a 150-byte frame that starts EB 90 EB 90, which the decoder handles as a login reply.
// Bytes 8 and 19 are the only other nonzero bytes and pick the outcome.
Bytes login_reply(unsigned char b8, unsigned char b19) {
  Bytes f(150, 0);
  f[0] = f[2] = 0xEB;
  f[1] = f[3] = 0x90;
  f[8] = b8;
  f[19] = b19;
  return f;
}

// Each case builds its own link with false as second argument, so no state carries over between
// cases. Only byte 8 = 1 with byte 19 = 0x10 succeeds: cloud status becomes 1 and the version
// request goes out. Byte 19 = 0 or byte 8 = 2 restarts the port.
TEST_F(DispatchTest, LoginReplies) {
  struct Case {
    unsigned char b8, b19;
    int status;
    bool restart;
    const char* line;
  };
  // Example: {1, 0x05} only prints its state line. Status stays 0, there is no restart, nothing is
  // sent and the device stays IDLE.
  const Case cases[] = {
      {1, 0x10, 1, false, "state: 00016\ncloud login: 00:1A:2B:3C:4D:5E state: success!"},
      {1, 0x05, 0, false, "state: 0005\n"},
      {1, 0x00, 0, true, "state: fail!"},
      {2, 0x10, 0, true, "state: error!"},
  };
  for (const Case& c : cases) {
    DetachedLink fresh(two_point_device(), false);
    FakeConsoleSink console;
    const Bytes f = login_reply(c.b8, c.b19);
    dispatch_received_frame(fresh.mgr, kMac, "T1", f.data(), f.size());
    const std::string out = console.out();
    SCOPED_TRACE(c.line);
    // The expected text is matched as a substring following "cloud login: " and the MAC, so
    // surrounding console output does not matter.
    EXPECT_NE(out.find(std::string("cloud login: ") + kMac + " " + c.line), std::string::npos) << out;
    EXPECT_EQ(fresh.ctx->cloud_status.load(), c.status);
    EXPECT_EQ(fresh.port.restarts().size(), c.restart ? 1u : 0u);
    const auto sent = fresh.port.take_sent();
    if (c.status == 1) {
      // The first request after a login asks for the version.
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].frame, generate_machineversion_message());
      EXPECT_EQ(fresh.ctx->get_state(), READING_DEVVERSION);
    } else {
      EXPECT_TRUE(sent.empty());
      EXPECT_EQ(fresh.ctx->get_state(), IDLE);
    }
  }
}

// A time reply (code 0x27) in READING_STATTIME sends the query for point 1, part 0 and leaves
// seven actions queued. Each completed part then sends the next request, so 2 points × 4 parts
// give eight requests and, in the end, one message per point.
TEST_F(DispatchTest, StatisticsRoundForTwoPointsQueuesTwoMessages) {
  link.mgr.change_device_state("T1", READING_STATTIME, generate_statequerytime_message());
  // Six 16-bit fields (year, month, day, hour, minute, second) go at offsets 0, 2, …, 10 of the
  // 12-byte body.
  Bytes time_body(12, 0);
  const std::uint16_t t6[6] = {2024, 3, 5, 14, 0, 0};
  for (int i = 0; i < 6; ++i) put16(time_body, 2 * static_cast<std::size_t>(i), t6[i]);
  feed(reply(0x27, time_body));

  // Mirrors the time in the reply, so the expected query frames can be compared byte for byte.
  tagTime t;
  t.year = 2024, t.month = 3, t.day = 5, t.hour = 14;
  auto sent = link.port.take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].frame, generate_statequerystat_message(t, 1, 0));
  EXPECT_EQ(link.ctx->queued_actions(), 7u);

  for (std::uint16_t cpu : {1, 2}) {
    for (std::uint16_t part = 0; part < 4; ++part) {
      // stat_frames splits one record into frames. Nothing may be sent while the first seven are
      // fed, so only the record's final frame triggers the next request.
      const auto frames = stat_frames(stat_record(cpu, part, 2.0));
      for (std::size_t i = 0; i < frames.size(); ++i) {
        feed(frames[i]);
        if (i < 7) {
          EXPECT_TRUE(link.port.take_sent().empty()) << "frame " << i + 1;
        }
      }
      sent = link.port.take_sent();
      // The last part of point 2 ends the round, so no further request is expected and the device
      // returns to IDLE.
      const bool last = cpu == 2 && part == 3;
      if (!last) {
        // After part 3 of point 1 the next request is point 2, part 0; otherwise only the part
        // advances. For example, (1,3) is followed by (2,0) and (2,1) by (2,2).
        const std::uint16_t next_cpu = part == 3 ? 2 : cpu;
        const std::uint16_t next_part = part == 3 ? 0 : part + 1;
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].frame, generate_statequerystat_message(t, next_cpu, next_part));
      }
    }
  }
  EXPECT_EQ(link.ctx->get_state(), IDLE);

  const auto msgs = queued();
  ASSERT_EQ(msgs.size(), 2u);
  const float expected_first[] = {200.0f, 2.0f};  // point 1 is scaled by its PT ratio 100
  for (std::size_t m = 0; m < 2; ++m) {
    EXPECT_EQ(msgs[m].strTopic, "stat_topic");
    const auto j = nlohmann::json::parse(msgs[m].strText);
    // Each point yields one message whose clDid is its point number and whose outer dataAttr is 2.
    // Its four entries have dataAttr equal to part + 1.
    EXPECT_EQ(j["msg"]["clDid"], static_cast<int>(m + 1));
    EXPECT_EQ(j["msg"]["dataAttr"], 2);
    ASSERT_EQ(j["msg"]["dataArray"].size(), 4u);
    for (int part = 0; part < 4; ++part) {
      EXPECT_EQ(j["msg"]["dataArray"][part]["dataAttr"], part + 1);
      // Every part's base64 data must decode to exactly tagPqData_Float::kBase64Floats floats.
      const auto floats = base64_floats(j["msg"]["dataArray"][part]["data"].get<std::string>());
      ASSERT_EQ(floats.size(), tagPqData_Float::kBase64Floats);
      EXPECT_FLOAT_EQ(floats[0], expected_first[m]);
    }
  }
}

// A record is published once per statistics time: the same time asks for
// nothing, a point whose round failed is asked for again, a new time or a
// reconnect asks for every point.
TEST_F(DispatchTest, StatisticsRoundAsksOnlyForRecordsNotYetPublished) {
  // Puts the device into READING_STATTIME and answers with a fixed date at hour 14 and the given
  // minute. The decoder then starts a round for whichever points still lack a record for that
  // time.
  auto query = [&](std::uint16_t minute) {
    link.mgr.change_device_state("T1", READING_STATTIME, generate_statequerytime_message());
    Bytes body(12, 0);
    const std::uint16_t t6[6] = {2024, 3, 5, 14, minute, 0};
    for (int i = 0; i < 6; ++i) put16(body, 2 * static_cast<std::size_t>(i), t6[i]);
    feed(reply(0x27, body));
  };
  // Answers every part request in turn; a point in `no_ratio` is answered
  // with a CPU number the ledger does not know, so its parts fail.
  auto answer_round = [&](const std::vector<std::uint16_t>& no_ratio) {
    std::vector<std::uint16_t> asked;
    // Keeps answering while the previous answer caused a new request. An empty take_sent means the
    // round is over.
    for (auto sent = link.port.take_sent(); !sent.empty(); sent = link.port.take_sent()) {
      const Bytes& req = sent.at(0).frame;
      // The point and part are read big-endian from bytes 12–15 of the request. For example, point
      // 2, part 3 appears as 00 02 00 03.
      const std::uint16_t cpu = static_cast<std::uint16_t>(req[12] << 8 | req[13]);
      const std::uint16_t part = static_cast<std::uint16_t>(req[14] << 8 | req[15]);
      // Recording only part 0 yields one entry per point asked for.
      if (part == 0) asked.push_back(cpu);
      const bool fail = std::find(no_ratio.begin(), no_ratio.end(), cpu) != no_ratio.end();
      // A failing point is still answered with all its frames, so the chain moves on to the next
      // request.
      for (const Bytes& fr : stat_frames(stat_record(fail ? 9 : cpu, part, 2.0))) feed(fr);
    }
    EXPECT_EQ(link.ctx->get_state(), IDLE);
    return asked;
  };
  // Collects the clDid of each queued message in order, then empties the queue so the next step
  // only sees its own messages.
  auto published = [&] {
    std::vector<int> cpus;
    for (const auto& m : queued()) cpus.push_back(nlohmann::json::parse(m.strText)["msg"]["clDid"].get<int>());
    std::lock_guard lk(queue_data_list_mutex);
    queue_data_list.clear();
    return cpus;
  };
  using V = std::vector<std::uint16_t>;

  query(0);
  // Both points are asked for, but point 2 gets CPU 9 in its answers, so only point 1 is
  // published.
  EXPECT_EQ(answer_round({2}), (V{1, 2}));
  EXPECT_EQ(published(), (std::vector<int>{1}));

  query(0);  // point 1 is done for 14:00; point 2 failed and is asked again
  EXPECT_EQ(answer_round({}), (V{2}));
  EXPECT_EQ(published(), (std::vector<int>{2}));

  query(0);  // nothing new: no request, nothing published, the device stays free
  EXPECT_TRUE(link.port.take_sent().empty());
  EXPECT_EQ(link.ctx->get_state(), IDLE);
  EXPECT_TRUE(published().empty());

  query(1);  // a new time
  EXPECT_EQ(answer_round({}), (V{1, 2}));
  EXPECT_EQ(published(), (std::vector<int>{1, 2}));

  link.ctx->forget_stat_rounds();  // the link closed and came back
  // After forget_stat_rounds, the same minute-1 time asks for both points again, even though both
  // were already published for it.
  query(1);
  EXPECT_EQ(answer_round({}), (V{1, 2}));
  EXPECT_EQ(published(), (std::vector<int>{1, 2}));
}

// Each packet n below 6 sends the request for packet n + 1. Packet 6 sends nothing, returns the
// device to IDLE and publishes one message on the real-time topic. Packet n carries values
// starting at 10·n, stepping by one.
TEST_F(DispatchTest, RealtimeChainOfSixPacketsQueuesOneMessage) {
  link.mgr.change_device_state("T1", READING_REALSTAT, generate_realstat_message(1, 1, 1));
  for (unsigned char n = 1; n <= 6; ++n) {
    feed(realtime_packet(1, n, 10.0f * n));
    const auto sent = link.port.take_sent();
    if (n < 6) {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].frame, generate_realstat_message(1, static_cast<unsigned char>(n + 1), 1));
    } else {
      EXPECT_TRUE(sent.empty());
    }
  }
  EXPECT_EQ(link.ctx->get_state(), IDLE);
  const auto msgs = queued();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].strTopic, "rt_topic");
  const auto j = nlohmann::json::parse(msgs[0].strText);
  EXPECT_EQ(j["msg"]["clDid"], 1);
  EXPECT_EQ(j["msg"]["dataAttr"], 1);
  // The first array entry's data must decode to exactly RealtagPqDate_float::kBase64Floats floats.
  const auto floats = base64_floats(j["msg"]["dataArray"][0]["data"].get<std::string>());
  ASSERT_EQ(floats.size(), RealtagPqDate_float::kBase64Floats);
  EXPECT_FLOAT_EQ(floats[0], 10.0f);   // packet 1, value 0
  EXPECT_FLOAT_EQ(floats[8], 18.0f);   // packet 1, value 8
  EXPECT_FLOAT_EQ(floats[53], 21.0f);  // packet 2, value 1 (element 1 of the block at 248)
}

TEST_F(DispatchTest, RealtimePacketOtherThanTheOneAskedForEndsTheChain) {
  link.mgr.change_device_state("T1", READING_REALSTAT, generate_realstat_message(1, 1, 1));
  feed(realtime_packet(1, 1, 1.0f));
  link.port.take_sent();  // packet 2 requested
  FakeConsoleSink console;
  // Packet 3 arrives while packet 2 is awaited. The decoder logs it, returns to IDLE, sends
  // nothing, drops the buffered packet 1 and publishes nothing.
  feed(realtime_packet(1, 3, 1.0f));
  EXPECT_NE(console.err().find("Real-time packet 3 received while packet 2"),
            std::string::npos);
  EXPECT_EQ(link.ctx->get_state(), IDLE);
  EXPECT_TRUE(link.port.take_sent().empty());
  EXPECT_TRUE(link.ctx->take_realtime_packets().empty());
  EXPECT_TRUE(queued().empty());

  // A chain left half-way is dropped when packet 1 of the next one comes.
  link.mgr.change_device_state("T1", READING_REALSTAT, generate_realstat_message(1, 1, 1));
  feed(realtime_packet(1, 1, 1.0f));
  // The request is restarted without finishing the first chain, and only the newer packet 1 must
  // remain buffered.
  link.mgr.change_device_state("T1", READING_REALSTAT, generate_realstat_message(1, 1, 1));
  feed(realtime_packet(1, 1, 5.0f));
  EXPECT_EQ(link.ctx->take_realtime_packets().size(), 1u);
}

// In each state, an unexpected reply code ends the current request, and the queued
// READING_FIXEDDES request goes out at once. Some states report code 500 with their state to the
// platform; READING_STATTIME and SETTING_TIME report nothing.
TEST_F(DispatchTest, UnexpectedReplyEndsTheRequestAndStartsTheNext) {
  struct Case {
    DeviceState state;
    unsigned char code;
    bool cloud_reply;
  };
  const Case cases[] = {{READING_STATTIME, 0x84, false},
                        {READING_REALSTAT, 0x26, true},
                        {READING_FIXEDVALUE, 0x8E, true},
                        {SETTING_INTERFIXEDVALUE, 0x8E, true},
                        {READING_FILEDATA, 0x41, true},
                        {SETTING_TIME, 0xA0, false}};
  using Reply = std::tuple<int, int, bool>;  // code, state, whether it ends the platform's command
  std::vector<Reply> replies;
  CloudReplySink sink;
  // The callbacks record into the local vector. The sink is reset with an empty one after the
  // loop, so later tests do not write into this vector.
  sink.reply_for_state = [&](int code, const std::string&, int state) { replies.emplace_back(code, state, false); };
  sink.finish_for_state = [&](int code, const std::string&, int state) { replies.emplace_back(code, state, true); };
  set_cloud_reply_sink(sink);
  for (const Case& c : cases) {
    replies.clear();
    link.mgr.change_device_state("T1", c.state, {});
    link.ctx->add_action(READING_FIXEDDES, generate_requestFixDes_message());
    feed(reply(c.code, Bytes(20, 0)));
    if (c.cloud_reply) {
      // A file download has had its answer and ends.
      EXPECT_EQ(replies, (std::vector<Reply>{{500, c.state, c.state == READING_FILEDATA}})) << "state " << c.state;
    } else {
      EXPECT_TRUE(replies.empty()) << "state " << c.state;
    }
    EXPECT_EQ(link.ctx->get_state(), READING_FIXEDDES) << "state " << c.state;
    ASSERT_EQ(link.port.take_sent().size(), 1u);
    // Returns the device to IDLE so each case starts from the same state.
    link.mgr.change_device_state("T1", IDLE, {});
  }
  set_cloud_reply_sink({});
  EXPECT_TRUE(queued().empty());
}

TEST_F(DispatchTest, StatusReplies) {
  // A status body is two zero bytes followed by comma-separated key:value text.
  auto text_body = [](const std::string& text) {
    Bytes b{0, 0};
    b.insert(b.end(), text.begin(), text.end());
    return b;
  };
  link.mgr.change_device_state("T1", READING_DEVVERSION, generate_machineversion_message());
  FakeConsoleSink console;
  // Key 2 supplies the version V1.6. The malformed field "8:x" is logged, but the other fields are
  // still used and the device goes IDLE.
  feed(reply(0x8E, text_body("1:abc,2:V1.6,8:x")));
  EXPECT_NE(console.err().find("Error parsing field: 8:x"), std::string::npos);
  EXPECT_EQ(link.ctx->get_version(), "V1.6");
  EXPECT_EQ(link.ctx->get_state(), IDLE);

  link.mgr.change_device_state("T1", POLLING_RUNNINGINFO, generate_machinestatus_message());
  console.clear();
  // A one-byte status body is rejected as too short, and the device still returns to IDLE.
  feed(reply(0x8E, Bytes{7}));
  EXPECT_NE(console.err().find("too short (1 bytes)"), std::string::npos);
  EXPECT_EQ(link.ctx->get_state(), IDLE);

  link.mgr.change_device_state("T1", SETTING_TIME, {});
  console.clear();
  feed(reply(0x41, Bytes(4, 0)));
  // For a 0x41 reply in SETTING_TIME, "set error" is printed immediately followed by the MAC.
  EXPECT_NE(console.out().find(std::string("set error") + kMac), std::string::npos);
  EXPECT_EQ(link.ctx->get_state(), IDLE);
}

TEST_F(DispatchTest, FramesOutsideARequest) {
  // An unsolicited report leaves the request in flight alone.
  const Bytes request = generate_statequerystat_message(tagTime{}, 1, 0);
  link.mgr.change_device_state("T1", READING_STATDATA, request);
  // A 0x16 report in READING_STATDATA keeps both the state and the request in flight unchanged.
  feed(reply(0x16, Bytes(30, 0)));
  EXPECT_EQ(link.ctx->get_state(), READING_STATDATA);
  EXPECT_EQ(link.ctx->get_current_packet(), request);

  // Any reply ends CUSTOM_ACTION; a frame in IDLE starts the queued request.
  link.mgr.change_device_state("T1", CUSTOM_ACTION, {});
  link.ctx->add_action(READING_FIXEDDES, generate_requestFixDes_message());
  // The unrelated 0x55 reply ends CUSTOM_ACTION and starts the queued READING_FIXEDDES request. In
  // IDLE, the same frame starts the queued READING_INTERFIXEDVALUE request.
  feed(reply(0x55, Bytes(4, 0)));
  EXPECT_EQ(link.ctx->get_state(), READING_FIXEDDES);
  link.mgr.change_device_state("T1", IDLE, {});
  link.ctx->add_action(READING_INTERFIXEDVALUE, generate_requestinterfixvalue_message());
  link.port.take_sent();
  feed(reply(0x55, Bytes(4, 0)));
  EXPECT_EQ(link.ctx->get_state(), READING_INTERFIXEDVALUE);

  // A length field larger than the frame gives an empty body.
  link.mgr.change_device_state("T1", READING_DEVVERSION, {});
  Bytes lying = reply(0x8E, Bytes(10, 'x'));
  // Byte 5 lies inside the length field. 0x40 there claims more bytes than the 10-byte body holds,
  // and the decoder reports a body of 0 bytes.
  lying[5] = 0x40;
  FakeConsoleSink console;
  feed(lying);
  EXPECT_NE(console.err().find("too short (0 bytes)"), std::string::npos);

  // An empty frame only marks the device as heard from.
  link.port.advance(5000);
  feed(Bytes{});
  EXPECT_EQ(link.ctx->last_message_ms.load(), link.port.now_ms());

  console.clear();
  const Bytes f = reply(0x26, Bytes(4, 0));
  // A device name the manager does not know has no state, and the decoder logs that failure.
  dispatch_received_frame(link.mgr, "nomac", "ghost", f.data(), f.size());
  EXPECT_NE(console.err().find("Failed to get device state for: ghost"),
            std::string::npos);
}

}  // namespace
