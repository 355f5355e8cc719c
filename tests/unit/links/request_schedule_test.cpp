// The 1 s schedule and the action queue of one link, driven by a hand-moved
// clock: statistics-time queries, real-time requests, running information,
// clock set, the response time-out and the silence/login retry.
#include <gtest/gtest.h>

#include <thread>

#include "device/link_callbacks.h"
#include "device/device_version.h"
#include "device/frame.h"
#include "fake_link_port.h"
#include "support/fake_console.h"

namespace {

// Every test here links to this one device, so its second string reappears as the argument of the
// expected login frame and as the address that add_file_menu_action_to_device finds it by.
DeviceInfo one_point_device() { return make_device("T1", "00:1A:2B:3C:4D:5E", {1}); }

// The query is due only once more than 19999 ms have passed since connect, so the 19999 ms tick
// sends nothing and the next 1 ms tick sends it.
TEST(RequestSchedule, StatisticsTimeQueryEveryTwentySecondsWhileIdle) {
  DetachedLink link(one_point_device());
  link.tick_after(19999);
  EXPECT_TRUE(link.port.take_sent().empty());
  EXPECT_EQ(link.ctx->get_state(), IDLE);

  link.tick_after(1);  // 20000 ms since connect: more than 19999
  auto sent = link.port.take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].frame, generate_statequerytime_message());
  EXPECT_EQ(link.ctx->get_state(), READING_STATTIME);

  // While the query is in flight nothing else is queued, and the timer
  // stamps are left alone: the next query follows the time-out at once.
  link.tick_after(20000);
  EXPECT_TRUE(link.port.take_sent().empty());
  EXPECT_EQ(link.ctx->queued_actions(), 0u);
  link.tick_after(10001);  // 30001 ms in state: time-out, then a new query
  sent = link.port.take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(code_of(sent[0].frame), kFnStatQueryTime);
}

// With righttime_enabled, version V1.6 and a real-time count of 1, all four requests fall due on
// one tick, but only the first is sent and the rest wait in the action queue.
TEST(RequestSchedule, DueRequestsAreQueuedInOrderAndStartOneAtATime) {
  DeviceInfo dev = one_point_device();
  dev.righttime_enabled = true;
  DetachedLink link(dev);
  link.ctx->set_version("V1.6");
  link.mgr.set_real_state_count("T1", 1, 300);  // point 300 goes out as its low byte, 44

  link.tick_after(1800000);  // everything is due at once
  auto sent = link.port.take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(code_of(sent[0].frame), kFnStatQueryTime);
  // The sent statistics-time query is not counted; the three queued are the real-time,
  // running-information and clock-set requests, in the order checked below.
  EXPECT_EQ(link.ctx->queued_actions(), 3u);

  const std::vector<std::pair<DeviceState, unsigned char>> rest = {
      {READING_REALSTAT, kFnRealStat}, {POLLING_RUNNINGINFO, kFnMachineInfo}, {SETTING_TIME, kFnRightTime}};
  for (const auto& [state, code] : rest) {
    // Going back to IDLE stands in for the device's reply, and post_message_processing then starts
    // the next queued request, one per round.
    link.mgr.change_device_state("T1", IDLE, {});
    link.mgr.post_message_processing("T1");
    sent = link.port.take_sent();
    ASSERT_EQ(sent.size(), 1u) << "state " << state;
    EXPECT_EQ(code_of(sent[0].frame), code);
    EXPECT_EQ(link.ctx->get_state(), state);
    if (state == READING_REALSTAT) {
      EXPECT_EQ(sent[0].frame, generate_realstat_message(44, 1, 1));
    }
  }
  // The count of 1 set above is used up by the single real-time request.
  EXPECT_EQ(link.ctx->real_state_count.load(), 0);
}

// A count of 3 gives three requests over six ticks: each tick sends at most one while the link is
// idle, and each request lowers the count.
TEST(RequestSchedule, RealTimeCountSendsOneRequestPerIdleSecond) {
  DetachedLink link(one_point_device());
  link.mgr.set_real_state_count("T1", 3, 2);
  int requests = 0;
  for (int i = 0; i < 6; ++i) {
    link.tick_after(1000);
    for (const auto& s : link.port.take_sent()) {
      ASSERT_EQ(s.frame, generate_realstat_message(2, 1, 1));
      ++requests;
    }
    link.mgr.change_device_state("T1", IDLE, {});  // the chain's reply came
  }
  EXPECT_EQ(requests, 3);

  // A negative count sends nothing, and point 0 does not overwrite the point kept from the earlier
  // call.
  link.mgr.set_real_state_count("T1", -5, 0);
  link.tick_after(1000);
  EXPECT_TRUE(link.port.take_sent().empty());
  EXPECT_EQ(link.ctx->real_point.load(), 2);  // point 0 keeps the previous point
}

// The time-out is measured from the send: 15000 plus 15000 ms is not yet over the limit, one more
// millisecond is, and the queued request is then started.
TEST(RequestSchedule, UnansweredRequestTimesOutAndTheQueueMovesOn) {
  DetachedLink link(one_point_device());
  link.mgr.get_fixedvaluedes_action_to_device("T1");
  link.mgr.get_interfixedvalue_action_to_device("T1");  // waits behind the first
  auto sent = link.port.take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(code_of(sent[0].frame), kFnFixDes);

  link.tick_after(15000);
  link.tick_after(15000);  // exactly 30000 ms: still waiting
  EXPECT_EQ(link.ctx->get_state(), READING_FIXEDDES);
  EXPECT_TRUE(link.port.take_sent().empty());

  link.tick_after(1);
  sent = link.port.take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(code_of(sent[0].frame), kFnInterFixValue);
  EXPECT_EQ(link.ctx->get_state(), READING_INTERFIXEDVALUE);
}

// Group 7 is outside 1..6, so the request frame is empty: the state is still entered, nothing goes
// out, and only the 30001 ms time-out returns the link to IDLE.
TEST(RequestSchedule, EmptyRequestEntersItsStateAndSendsNothing) {
  DetachedLink link(one_point_device());
  link.hold_periodic();
  link.mgr.get_fixedvalue_action_to_device("T1", 7);  // groups are 1..6
  EXPECT_EQ(link.ctx->get_state(), READING_FIXEDVALUE);
  EXPECT_TRUE(link.port.take_sent().empty());
  link.tick_after(30001);
  EXPECT_EQ(link.ctx->get_state(), IDLE);
}

// The login status falls to 0 after 60000 ms without a frame from the device, and each later 60000
// ms of silence sends one more login frame built from the device's MAC.
TEST(RequestSchedule, SilentDeviceIsLoggedOutAndGetsALoginFrameEveryMinute) {
  DetachedLink link(one_point_device());
  link.hold_periodic();
  link.tick_after(59999, false);
  EXPECT_EQ(link.ctx->cloud_status.load(), 1);
  EXPECT_TRUE(link.port.take_sent().empty());

  link.tick_after(1, false);  // 60 s of silence; the connect was as long ago
  EXPECT_EQ(link.ctx->cloud_status.load(), 0);
  auto sent = link.port.take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].frame, build_frontlogin_frame("00:1A:2B:3C:4D:5E"));

  link.tick_after(59999, false);
  EXPECT_TRUE(link.port.take_sent().empty());
  link.tick_after(1, false);
  EXPECT_EQ(link.port.take_sent().size(), 1u);

  // With the status back at 1, a whole further minute of silence sends no login frame.
  link.mgr.set_cloud_status("T1", 1);  // a login reply came: no more login frames
  link.tick_after(60000);
  EXPECT_TRUE(link.port.take_sent().empty());
}

// A clock set needs both righttime_enabled and a version of at least V1.5; "v1.6" would throw in
// isVersionGreaterOrEqual, but here it only leaves the clock unset.
TEST(RequestSchedule, ClockSetNeedsTheFlagAndVersion15) {
  struct Case {
    bool enabled;
    const char* version;
    bool expect_clock_set;
  };
  const Case cases[] = {
      {true, "V1.5", true}, {true, "V1.10", true}, {true, "V1.4.9", false},
      {false, "V2", false}, {true, "v1.6", false},  // unreadable: treated as too old, never thrown
  };
  for (const Case& c : cases) {
    DeviceInfo dev = one_point_device();
    dev.righttime_enabled = c.enabled;
    DetachedLink link(dev);
    link.ctx->set_version(c.version);
    link.hold_periodic();
    // Stamping the last clock set now makes the 1800000 ms tick the one where it falls due; only
    // the first frame sent is checked.
    link.ctx->last_righttime_ms = link.port.now_ms();
    link.tick_after(1800000);
    const auto sent = link.port.take_sent();
    const bool clock_set = !sent.empty() && code_of(sent[0].frame) == kFnRightTime;
    EXPECT_EQ(clock_set, c.expect_clock_set) << c.version << " enabled=" << c.enabled;
  }
}

// While the link is still connecting, ticks send nothing and do not time out the pending state,
// even 120000 ms later.
TEST(RequestSchedule, NothingHappensWhileTheLinkIsNotConnected) {
  DetachedLink link(one_point_device());
  link.ctx->link_state = LinkState::kConnecting;
  link.mgr.change_device_state("T1", READING_STATTIME, generate_statequerytime_message());
  link.tick_after(120000);
  EXPECT_TRUE(link.port.take_sent().empty());
  EXPECT_EQ(link.ctx->get_state(), READING_STATTIME);
}

// The queue takes exactly kMaxQueuedActions entries; one more returns false, logs the device id
// and leaves the count unchanged.
TEST(ActionQueue, BoundedAndDropsWhatOverflows) {
  DetachedLink link(one_point_device());
  link.mgr.change_device_state("T1", READING_FIXEDDES, {});  // busy: everything queues
  for (std::size_t i = 0; i < ClientContext::kMaxQueuedActions; ++i)
    ASSERT_TRUE(link.ctx->add_action(READING_FIXEDDES, generate_requestFixDes_message()));
  FakeConsoleSink console;
  EXPECT_FALSE(link.ctx->add_action(READING_FIXEDDES, generate_requestFixDes_message()));
  EXPECT_NE(console.err().find("[Device T1] Action queue full"), std::string::npos);
  EXPECT_EQ(link.ctx->queued_actions(), ClientContext::kMaxQueuedActions);
}

// The device is found by MAC as well as by id, and the call returns 1 for a device found and 0 for
// none; while the device is busy the request is only queued, and it is sent once the device is
// idle and post-processing runs.
TEST(ActionQueue, DeviceOperationOnBusyDeviceOnlyQueues) {
  DetachedLink link(one_point_device());
  link.mgr.change_device_state("T1", READING_STATTIME, generate_statequerytime_message());
  EXPECT_EQ(link.mgr.add_file_menu_action_to_device("00:1A:2B:3C:4D:5E", "/data"), 1);  // by MAC
  EXPECT_TRUE(link.port.take_sent().empty());
  EXPECT_EQ(link.ctx->queued_actions(), 1u);

  link.mgr.change_device_state("T1", IDLE, {});
  link.mgr.post_message_processing("T1");
  const auto sent = link.port.take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].frame, generate_getfilemenu_message("/data"));
  EXPECT_EQ(link.mgr.add_file_menu_action_to_device("nobody", "/data"), 0);
}

// In a state other than IDLE, post-processing sends the frame stored with that state again.
TEST(ActionQueue, PostProcessingResendsTheCurrentRequestWhenNotIdle) {
  DetachedLink link(one_point_device());
  const auto next = generate_realstat_message(1, 2, 1);
  link.mgr.change_device_state("T1", READING_REALSTAT, next);
  EXPECT_TRUE(link.port.take_sent().empty());  // a state change alone sends nothing
  link.mgr.post_message_processing("T1");
  const auto sent = link.port.take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].frame, next);
}

// Eight threads call process_next_action at once on an idle link with two queued actions, yet only
// one is started, so exactly one frame is sent and one action stays queued.
TEST(ActionQueue, ConcurrentStartersStartOneActionOnly) {
  DetachedLink link(one_point_device());
  link.mgr.change_device_state("T1", READING_FIXEDDES, {});
  link.ctx->add_action(READING_FIXEDDES, generate_requestFixDes_message());
  link.ctx->add_action(READING_INTERFIXEDVALUE, generate_requestinterfixvalue_message());
  link.mgr.change_device_state("T1", IDLE, {});
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { link.ctx->process_next_action(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(link.port.take_sent().size(), 1u);
  EXPECT_EQ(link.ctx->queued_actions(), 1u);
}

// Pieces compare as numbers, so V1.10 beats V1.5 (10 > 5); "1.5.0" equals V1.5 and V1.5 is below
// V1.5.1, as if a missing piece were 0; a lowercase v or an empty piece throws.
TEST(DeviceVersion, ComparesPiecesAsNumbers) {
  struct Case {
    const char* a;
    const char* b;
    bool ge;
  };
  const Case cases[] = {{"V1.5", "V1.5", true},  {"V1.10", "V1.5", true}, {"V2", "V1.5", true},
                        {"V1.4.9", "V1.5", false}, {"1.5.0", "V1.5", true}, {"V1.5", "V1.5.1", false}};
  for (const Case& c : cases) EXPECT_EQ(isVersionGreaterOrEqual(c.a, c.b), c.ge) << c.a << " vs " << c.b;
  EXPECT_THROW(isVersionGreaterOrEqual("v1.5", "V1.5"), std::invalid_argument);
  EXPECT_THROW(splitVersionString("1..2"), std::invalid_argument);
}

// The delay grows by 20000 ms per attempt and stops at 60000 ms, so a huge attempt count still
// gives 60000.
TEST(Reconnect, BackOffIs20Then40Then60Seconds) {
  const std::uint64_t expected[] = {20000, 40000, 60000, 60000, 60000};
  for (int attempts = 0; attempts < 5; ++attempts) EXPECT_EQ(reconnect_delay_ms(attempts), expected[attempts]);
  EXPECT_EQ(reconnect_delay_ms(1000000), 60000u);
}

}  // namespace
