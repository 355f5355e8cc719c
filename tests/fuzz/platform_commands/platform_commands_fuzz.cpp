// A broker message of any content on the real-time, recall, process-control
// and log topics: every input goes through the four consume callbacks, as
// the consumer hands a message body to them, with the recall requests
// checked against a small ledger and the real-time request reaching a
// registered terminal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>

#include "command_fuzz.h"
#include "mq/commands/log_control.h"
#include "mq/commands/process_control.h"
#include "mq/commands/realtime.h"
#include "mq/commands/recall.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::command_settings();
  fuzz::register_terminal_link();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::reset_ledger();
  const auto msg = fuzz::command_message(data, size);
  myMessageCallbackrtdata(msg);
  myMessageCallbackrecall(msg);
  {
    // However large the spans asked for, one command queues a bounded number
    // of recall pieces.
    std::lock_guard<std::mutex> lock(g_StatisticLackList_list_mutex);
    if (g_StatisticLackList.size() > kRecallMaxPiecesPerCommand) std::abort();
  }
  myMessageCallbackset(msg);
  myMessageCallbacklog(msg);
  fuzz::clear_command_state();
  return 0;
}
