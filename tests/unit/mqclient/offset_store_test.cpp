// Offsets of queues this consumer owns; a queue given up stays forgotten.
#include <gtest/gtest.h>

#include "client_instance.h"
#include "offset_store.h"

namespace rocketmq {
namespace {

// A listener call that returns after its queue went to another consumer must
// not bring the queue's offset back: it would be written to the broker later
// and move the group's committed offset behind the new owner's.
TEST(OffsetStore, ConsumeResultOfAGivenUpQueueIsIgnored) {
  ClientInstance instance(ClientConfig{}, nullptr);
  OffsetStore store(instance, "G");
  MQMessageQueue mq("T", "broker-a", 0);

  store.update(mq, 10, false);  // taken at offset 10
  store.update(mq, 12, true);   // consumed up to 12
  EXPECT_EQ(store.readLocal(mq), 12);
  store.update(mq, 11, true);   // a slower consume thread
  EXPECT_EQ(store.readLocal(mq), 12);

  store.persistAndRemove(mq);   // given up (no broker known: nothing written)
  store.update(mq, 13, true);   // a listener call that was still running
  EXPECT_EQ(store.readLocal(mq), -1);

  store.update(mq, 7, false);   // taken again where the broker says
  EXPECT_EQ(store.readLocal(mq), 7);
}

}  // namespace
}  // namespace rocketmq
