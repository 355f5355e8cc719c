// A reply of any content from the web service to the model-list request,
// a file upload and an event report.
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/process_globals.h"
#include "events/event_report.h"
#include "fuzz_support.h"
#include "ledger/icd_models.h"
#include "ledger/web_client.h"

namespace {

std::string g_reply;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_console();
  FRONT_PATH = fuzz::scratch_dir();
  set_json_transport_for_test([](const std::string&, const std::string&, const std::string&, std::string& reply) {
    reply = g_reply;
    return 200L;
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  g_reply.assign(reinterpret_cast<const char*>(data), size);
  IcdModelMap models;
  parse_model_web(models, "[\"PQ\"]");
  std::string wavepath = "keep";
  handleUploadResponse(g_reply, wavepath);
  handleCommentResponse(g_reply);
  return 0;
}
