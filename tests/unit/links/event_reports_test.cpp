// The two unsolicited reports through the decoder: an event is posted at
// once and kept at its point; a waveform-file report opens a file group and
// queues the downloads, whatever the request state.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/ledger_records.h"
#include "device/frame_dispatch.h"
#include "fake_link_port.h"
#include "ledger/web_client.h"
#include "reply_frames.h"
#include "support/event_ledger_fixture.h"
#include "support/fake_console.h"

using nlohmann::json;

namespace {

const char* const kMac = "00:1A:2B:3C:4D:5E";

class EventReports : public EventLedgerFixture {
 protected:
  EventReports() : EventLedgerFixture({"2"}) {}
  // Each frame goes through the full decoder as if it came from kMac for device T1.
  void feed(const Bytes& f) { dispatch_received_frame(link.mgr, kMac, "T1", f.data(), f.size()); }

  // The device has a single point, on CPU 2, the CPU the reports below name.
  DetachedLink link{make_device("T1", kMac, {2})};
};

// The body is a 28-byte header with 8 bytes per item: the CPU at offset 0, seven time fields from
// offset 2, the value 1 at offset 18 and the item count at 24.
Bytes event_report(std::uint16_t cpu, std::uint32_t count_field, std::size_t items) {
  Bytes body(28 + 8 * items, 0);
  put16(body, 0, cpu);
  const std::uint16_t t[7] = {2025, 8, 7, 19, 37, 8, 692};
  for (int i = 0; i < 7; ++i) put16(body, 2 + 2 * static_cast<std::size_t>(i), t[i]);
  put16(body, 18, 1);
  put32(body, 24, count_field);
  for (std::size_t i = 0; i < items; ++i) {
    put32(body, 28 + 8 * i, i == 0 ? 25 : 0);                      // reference, then raw amplitude
    // The upper 16 bits hold 100 in the first item and 50 in the others, and for two items the
    // test expects an amplitude of 0.5.
    put32(body, 32 + 8 * i, (i == 0 ? 100u : 50u) << 16);
  }
  return reply(0x16, body);
}

TEST_F(EventReports, EventIsPostedAndKeptAtItsPointWithoutTouchingTheRequest) {
  // The device is kept busy with a statistics request, to show that an event report leaves that
  // request alone.
  link.mgr.change_device_state("T1", READING_STATDATA, generate_statequerytime_message());
  feed(event_report(2, 2, 2));
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0]["startTime"], "2025-08-07 19:37:08.692");
  EXPECT_EQ(posted[0]["amplitude"], 0.5);
  EXPECT_EQ(posted[0]["wavePath"], "");
  EXPECT_EQ(posted[0]["CpuNo"], 2);
  const ledger_monitor m = point();
  ASSERT_EQ(m.qvvr_events.size(), 1u);
  EXPECT_EQ(m.qvvr_events[0].time, 1754566628692u);
  EXPECT_EQ(m.qvvr_events[0].type, 1);
  EXPECT_DOUBLE_EQ(m.qvvr_events[0].amp, 0.5);
  EXPECT_EQ(link.ctx->get_state(), READING_STATDATA);
  EXPECT_TRUE(link.port.take_sent().empty());

  // An absurd item count and an unknown point post nothing.
  FakeConsoleSink console;
  // Eight bytes per item for 0x20000001 items would need more than 2^32 bytes, far beyond this
  // body, and the report is refused.
  feed(event_report(2, 0x20000001u, 2));
  // CPU 9 names no point of this device.
  feed(event_report(9, 0, 0));
  const std::string err = console.err();
  EXPECT_NE(err.find("Insufficient data for body"), std::string::npos) << err;
  EXPECT_NE(err.find(std::string("Failed to get point parameters for: ") + kMac), std::string::npos) << err;
  EXPECT_EQ(posted.size(), 1u);
}

TEST_F(EventReports, WaveformReportOpensAGroupAndQueuesOneDownloadPerFile) {
  // The 30-byte name field is padded with NULs, and the expected file names below carry no
  // padding.
  const std::string name("PQ2_20250807_193708_692.CFG\0\0\0", 30);
  Bytes body{3, 2};
  body.insert(body.end(), name.begin(), name.end());
  link.mgr.change_device_state("T1", READING_STATTIME, generate_statequerytime_message());
  feed(reply(0x17, body));
  EXPECT_TRUE(link.port.take_sent().empty());  // waits for the running request
  // One reported name queues three downloads: its .CFG, .DAT and .HDR files.
  EXPECT_EQ(link.ctx->queued_actions(), 3u);
  const ledger_monitor m = point();
  ASSERT_EQ(m.qvvr_files.size(), 1u);
  EXPECT_EQ(m.qvvr_files[0].file_name,
            (std::list<std::string>{"PQ2_20250807_193708_692.CFG", "PQ2_20250807_193708_692.DAT",
                                    "PQ2_20250807_193708_692.HDR"}));

  // On an idle device the first download starts at once.
  link.mgr.clear_action_queue("T1");
  link.mgr.change_device_state("T1", IDLE, {});
  feed(reply(0x17, Bytes{1, 2, 'a', '.', 'c', 'f', 'g'}));
  const auto sent = link.port.take_sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].frame, generate_downloadfile_message(1, "a.cfg"));
  // Once the download starts, the device moves to READING_WAVEFILE, and one queued action is left
  // behind.
  EXPECT_EQ(link.ctx->get_state(), READING_WAVEFILE);
  EXPECT_EQ(link.ctx->queued_actions(), 1u);
}

}  // namespace
