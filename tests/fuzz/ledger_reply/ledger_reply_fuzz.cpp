// A ledger reply of any content from the web service through the ledger
// download: reply checks, terminal and point records, the process filter
// the hand-over to the terminal list and the device records made from it. The input is the reply body.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "core/clock.h"
#include "core/config.h"
#include "core/ledger_records.h"
#include "core/process_globals.h"
#include "fuzz_support.h"
#include "ledger/ledger_download.h"
#include "ledger/web_client.h"

namespace {

std::string g_reply;

// An unusable reply sends the download into its wait-and-retry loop; the
// wait ends the run instead.
struct GaveUp : std::exception {};
struct GiveUpClock : Clock {
  bool sleep_for(std::chrono::milliseconds, const std::atomic<bool>*) override { throw GaveUp(); }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_console();
  // An empty installation root: no cached ledger to fall back to.
  FRONT_PATH = fuzz::scratch_dir();
  WEB_DEVICE = "http://127.0.0.1:9/ledger";
  FRONT_IP = "127.0.0.1";
  TERMINAL_STATUS = "[0,1]";
  // Process 2 of several: terminals are filtered by "node", and only
  // process 1 writes the ledger cache or resets the process count.
  g_front_seg_index = 2;
  set_json_transport_for_test([](const std::string&, const std::string&, const std::string&, std::string& reply) {
    reply = g_reply;
    return 200L;
  });
  static GiveUpClock clock;
  set_process_clock(&clock);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  g_reply.assign(reinterpret_cast<const char*>(data), size);
  try {
    parse_device_cfg_web();
  } catch (const GaveUp&) {
  }
  // The ledger's terminals become the device links' records next.
  std::vector<terminal_dev> ledger;
  {
    std::lock_guard<std::mutex> lock(ledgermtx);
    ledger.swap(terminal_devlist);
  }
  GenerateDeviceInfoFromLedger(ledger);
  return 0;
}
