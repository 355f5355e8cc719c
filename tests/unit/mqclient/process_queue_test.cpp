// The committed offset of a queue never passes a message whose listener call
// has not returned.
#include <gtest/gtest.h>

#include "process_queue.h"

namespace rocketmq {
namespace {

// Builds messages that carry only a queue offset, one per value and in the given order; the offset
// is all ProcessQueue reads from them here.
std::vector<MQMessageExt> at(std::initializer_list<int64_t> offsets) {
  std::vector<MQMessageExt> out;
  for (int64_t o : offsets) {
    MQMessageExt m;
    m.setQueueOffset(o);
    out.push_back(m);
  }
  return out;
}

TEST(ProcessQueue, CommitsOnlyUpToTheOldestMessageInFlight) {
  ProcessQueue pq(5);
  EXPECT_EQ(pq.remove({}), -1) << "nothing pulled yet: nothing to commit";
  pq.put(at({5, 6, 7}));
  EXPECT_EQ(pq.cachedCount(), 3u);
  // remove answers the offset that may be committed: the smallest offset still cached, here 5, or
  // one past the highest offset seen once the cache is empty.
  EXPECT_EQ(pq.remove(at({6})), 5) << "5 is still with the listener";
  EXPECT_EQ(pq.remove(at({7})), 5);
  EXPECT_EQ(pq.remove(at({5})), 8) << "all done: the next offset to consume";
  pq.put(at({8, 9}));
  EXPECT_EQ(pq.remove(at({8, 9})), 10);
  EXPECT_EQ(pq.cachedCount(), 0u);
}

TEST(ProcessQueue, CommitsPassASkippedMessage) {
  ProcessQueue pq(5);
  pq.put(at({5}));
  EXPECT_EQ(pq.skip(6), 5) << "5 is still with the listener";
  EXPECT_EQ(pq.remove(at({5})), 7) << "the skipped 6 does not hold the commit back";

  ProcessQueue onlySkipped(10);
  // With nothing cached, skipping 10 gives 11 at once.
  EXPECT_EQ(onlySkipped.skip(10), 11);
  EXPECT_EQ(onlySkipped.cachedCount(), 0u);
}

}  // namespace
}  // namespace rocketmq
