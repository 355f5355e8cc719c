// A broker message of any content on the cloud-control topic, through its
// consume callback: the command is meant for this process when "FrontIP"
// and "Node" say so, and its terminal ids name ledger terminals, one of them
// with a registered device link whose requests are queued and dropped again.
#include <cstddef>
#include <cstdint>

#include "command_fuzz.h"
#include "device/client_manager.h"
#include "mq/commands/cloud_control.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::command_settings();
  fuzz::register_terminal_link();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::reset_ledger();
  cloudMessageCallback(fuzz::command_message(data, size));
  ClientManager::instance().clear_action_queue("T1");
  fuzz::clear_command_state();
  return 0;
}
