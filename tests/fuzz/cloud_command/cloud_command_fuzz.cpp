// A broker message of any content on the cloud-control topic, through its
// consume callback: the command is meant for this process when "FrontIP"
// and "Node" say so, and its terminal ids name ledger terminals, one of them
// with a registered device link whose requests are queued and dropped again.
//
// Each input also goes in as the Detail of a command addressed to this
// process, under as many nested arrays as its first byte chooses (up to
// 102 000 levels): the body is read with the outside-JSON limits before its
// address is looked at, and nothing may copy, print or compare what lies
// deeper than they allow. Every body is consumed, never left to be
// delivered again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "command_fuzz.h"
#include "device/client_manager.h"
#include "mq/commands/cloud_control.h"

namespace {

void consume(const std::string& body) {
  rocketmq::MQMessageExt m = fuzz::command_message(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
  // Only an empty body asks for redelivery: anything else would come back
  // for ever.
  if (cloudMessageCallback(m) != rocketmq::CONSUME_SUCCESS && !body.empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::command_settings();
  fuzz::register_terminal_link();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::reset_ledger();
  const std::string input(reinterpret_cast<const char*>(data), size);
  consume(input);
  if (size > 0) {
    const std::size_t depth = static_cast<std::size_t>(data[0]) * 400;
    consume(R"({"guid":"g-deep","FrontIP":"127.0.0.1","Node":2,"Dev_id":"T1","Detail":)" + std::string(depth, '[') +
            input.substr(1) + std::string(depth, ']') + "}");
  }
  ClientManager::instance().clear_action_queue("T1");
  fuzz::clear_command_state();
  return 0;
}
