// A recall file of any content in the recall directory, read back for its
// monitoring point the way the recall reader takes it up.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/process_globals.h"
#include "fuzz_support.h"
#include "events/recall.h"

namespace {
std::string g_path;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_console();
  FRONT_PATH = fuzz::scratch_dir();
  subdir = "velmora";
  g_front_seg_index = 2;
  std::filesystem::create_directories(recall_dir());
  // The reader takes "<dir>_<index>_<point>_<time>_Recall.xml" of its own
  // process directory and index.
  g_path = recall_dir() + "/" + subdir + "_2_P11_20250101000000_Recall.xml";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FILE* f = std::fopen(g_path.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size != 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
  Check_Recall_Config("P11");
  return 0;
}
