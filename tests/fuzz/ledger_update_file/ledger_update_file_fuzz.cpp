// A ledger-update file of any content, as the ledger-update thread finds it
// in its hand-over directory: the reader, then the conversion of every
// terminal it took into a ledger record (on a copy of a ledger terminal,
// the way a modification is applied).
#include <cstddef>
#include <cstdint>

#include "core/process_globals.h"
#include "fuzz_support.h"
#include "ledger_fuzz.h"
#include "ledger/ledger_update.h"
#include "ledger/ledger_update_files.h"

namespace {
fuzz::MemFile* g_file = nullptr;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_console();
  FRONT_PATH = fuzz::scratch_dir();
  g_file = new fuzz::MemFile();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  g_file->set(data, size);
  trigger_update_xml_t batch;
  load_ledger_update_from_xml(batch, g_file->path());
  print_trigger_update_xml(batch);
  const terminal_dev base = fuzz::small_ledger().front();
  for (const auto* list : {&batch.new_updates, &batch.modify_updates, &batch.delete_updates}) {
    for (const terminal_dev& received : *list) {
      terminal_dev record = base;
      update_one_terminal_ledger(received, record);
    }
  }
  return 0;
}
