// A 3-second trigger file of any content, as the paced reader loads it from
// the trigger directory.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "events/trigger_files.h"
#include "fuzz_support.h"

namespace {
fuzz::MemFile* g_file = nullptr;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_console();
  g_file = new fuzz::MemFile();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  g_file->set(data, size);
  auto record = std::make_unique<trigger_3s_xml_t>();
  if (load_3s_data_from_xml(record.get(), g_file->path()) == 0) process_3s_config(record.get());
  return 0;
}
