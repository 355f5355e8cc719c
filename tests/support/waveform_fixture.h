// A fixture for the waveform-group tests: the event ledger fixture (terminal
// "T1" with points 1 and 3, local time CST-8, a temporary root, posted
// reports kept), received files under the root's wave directory, an upload
// seam that answers from a list, and a clock moved by hand.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/device_records.h"
#include "events/waveform_upload.h"
#include "support/event_ledger_fixture.h"

// A COMTRADE configuration whose start and trigger lines precede the
// file-type line.
inline std::string cfg_text(const std::string& start, const std::string& trigger,
                            const std::string& type = "ASCII") {
  return "station,dev,1999\n2,1A,1D\n50\n1\n4000,100\n" + start + "\n" + trigger + "\n" + type + "\n1\n";
}

// 2025-08-07 19:37:08.692 at UTC+8 and its .cfg text.
inline constexpr uint64_t kTrigger = 1754566628692;
inline std::string trigger_cfg() { return cfg_text("07/08/2025,19:37:08.592000", "07/08/2025,19:37:08.692000"); }

// Monotonic and wall time moved by hand, together (also while a worker
// thread reads them).
class StepClock : public Clock {
 public:
  std::uint64_t monotonic_ms() override { return ms; }
  std::chrono::system_clock::time_point wall_now() override {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(kTrigger + ms));
  }
  std::atomic<std::uint64_t> ms{1000000};
};

class WaveformFixture : public EventLedgerFixture {
 protected:
  WaveformFixture() : EventLedgerFixture({"1", "3"}) {}
  void SetUp() override {
    EventLedgerFixture::SetUp();
    set_qvvr_uploader_for_test([this](const std::string& local, const std::string& remote, std::string& wavepath) {
      uploads.emplace_back(local, remote);
      wavepath = upload_results.empty() ? "" : upload_results.front();
      if (!upload_results.empty()) upload_results.erase(upload_results.begin());
    });
  }
  void TearDown() override {
    set_qvvr_uploader_for_test({});
    EventLedgerFixture::TearDown();
  }
  // A received file under the root's wave directory; its local path.
  std::string receive(const std::string& name, const std::string& content) {
    const std::string rel = "wave/mac/" + name;
    root.write(rel, content);
    return root.path() + "/" + rel;
  }
  // Every upload that is due, on this thread.
  static void upload_due() {
    while (run_due_waveform_upload()) {
    }
  }
  static qvvr_data event_at(uint64_t ms) {
    qvvr_data e;
    e.time = ms;
    e.type = 1;
    e.per = 0.5;
    e.amp = 0.25;
    e.phase = 2;
    return e;
  }

  // Uploads on this thread only (a test of the worker puts its own seam in).
  std::vector<std::pair<std::string, std::string>> uploads;
  std::vector<std::string> upload_results;
};
