// A broker message of any content on the ledger-update topic, through its
// consume callback: the files it writes into the ledger-update directory are
// read back by the ledger-update reader, which must find every terminal
// with the id and texts the command gave it; then they are removed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "command_fuzz.h"
#include "ledger/ledger_update_files.h"
#include "mq/commands/ledger_update.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::command_settings();
  fs::create_directories(ledger_update_dir());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  myMessageCallbackupdate(fuzz::command_message(data, size));
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(ledger_update_dir(), ec)) {
    const std::string path = entry.path().string();
    trigger_update_xml_t batch;
    if (load_ledger_update_from_xml(batch, path) != 0) std::abort();   // a file the reader refuses
    const std::string name = entry.path().filename().string();
    const auto& list = !batch.new_updates.empty() ? batch.new_updates
                       : !batch.modify_updates.empty() ? batch.modify_updates
                                                        : batch.delete_updates;
    // One terminal per file, under the name "<node>_<index>_<order>_<id>_<code>.xml"
    // (the order: 19 digits).
    if (list.size() != 1) std::abort();
    const std::string prefix = ledger_update_prefix();
    if (name.rfind(prefix, 0) != 0 || name.size() < prefix.size() + 20) std::abort();
    if (name.find_first_not_of("0123456789", prefix.size()) != prefix.size() + 19) std::abort();
    const std::string id_part = "_" + list[0].terminal_id + "_";
    if (name.compare(prefix.size() + 19, id_part.size(), id_part) != 0) std::abort();
    fs::remove(entry.path(), ec);
  }
  fuzz::clear_command_state();
  return 0;
}
