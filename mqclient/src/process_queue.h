// Local state of one queue a push consumer owns: where to pull next and the
// pulled messages whose listener call has not returned yet.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "rocketmq/MQMessageExt.h"

namespace rocketmq {

class ProcessQueue {
 public:
  explicit ProcessQueue(int64_t nextOffset) : nextOffset_(nextOffset) {}

  void put(const std::vector<MQMessageExt>& msgs);
  // Removes consumed messages and returns the offset that may be committed:
  // the smallest offset still in flight, or one past the highest pulled when
  // none is. Returns -1 when nothing was ever pulled.
  int64_t remove(const std::vector<MQMessageExt>& msgs);
  // Records a pulled message that never reaches the listener (it could not be
  // decoded), so that commits may pass it. Returns what remove() returns.
  int64_t skip(int64_t offset);
  size_t cachedCount() const;

  int64_t nextOffset() const { return nextOffset_.load(); }
  void setNextOffset(int64_t offset) { nextOffset_.store(offset); }
  // A dropped queue (given to another consumer, or the consumer stopped) is
  // neither pulled nor committed any more.
  bool dropped() const { return dropped_.load(); }
  void drop() { dropped_.store(true); }
  // Records the outcome of a pull; true when it differs from the previous one,
  // so an outage is logged when it begins and when it ends, not at every retry.
  bool setPullFailing(bool failing) { return pullFailing_.exchange(failing) != failing; }

 private:
  mutable std::mutex mutex_;
  std::map<int64_t, bool> inFlight_;
  int64_t maxOffset_ = -1;
  std::atomic<int64_t> nextOffset_;
  std::atomic<bool> dropped_{false};
  std::atomic<bool> pullFailing_{false};
};

}  // namespace rocketmq
