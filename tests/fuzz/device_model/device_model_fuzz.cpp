// A device model file of any content through the model parser, for star and
// delta wiring. The model is read from FRONT_PATH/dat/<model>.xml like one
// the ledger update downloaded.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>

#include "core/process_globals.h"
#include "fuzz_support.h"
#include "ledger/device_model.h"

namespace {

fuzz::MemFile& model_file() {
  static fuzz::MemFile file;
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_console();
  FRONT_PATH = fuzz::scratch_dir();
  std::filesystem::create_directories(FRONT_PATH + "/dat");
  // The model file is the in-memory input: no disk write per execution.
  if (symlink(model_file().path().c_str(), (FRONT_PATH + "/dat/fuzz_model.xml").c_str()) != 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  model_file().set(data, size);
  for (int isdelta = 0; isdelta <= 1; ++isdelta) {
    XmlConfig cfg;
    std::vector<CTopic> topics;
    ParseXMLConfig2(isdelta, cfg, topics, "fuzz_model");
  }
  return 0;
}
