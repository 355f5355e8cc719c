// A front.cfg of any content through the settings reader and the settings
// dump printed at start-up.
#include <cstddef>
#include <cstdint>

#include "core/config.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_console();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::MemFile file;
  file.set(data, size);
  loadConfig(file.path());
  printConfig();
  return 0;
}
