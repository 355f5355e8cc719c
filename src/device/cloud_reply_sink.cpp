/*
 * Holds the installed CloudReplySink behind a mutex-guarded shared_ptr; readers get their own
 * reference, so a replacement never frees a sink mid-call.
 */
#include "device/cloud_reply_sink.h"

#include <memory>
#include <mutex>

namespace {

std::mutex sink_mutex;
std::shared_ptr<const CloudReplySink> installed = std::make_shared<CloudReplySink>();

}  // namespace

void set_cloud_reply_sink(CloudReplySink sink) {
  auto next = std::make_shared<const CloudReplySink>(std::move(sink));
  std::lock_guard lk(sink_mutex);
  installed = std::move(next);
}

std::shared_ptr<const CloudReplySink> cloud_reply_sink() {
  std::lock_guard lk(sink_mutex);
  return installed;
}
