// What the push consumer takes from the body of a successful pull: the
// messages for the listener, the stored messages it skips because they cannot
// be decoded, and where the queue is pulled next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "rocketmq/MQMessageExt.h"

namespace rocketmq {

struct SkippedMessage {
  // The queue offset of the message, or -1 when the damaged record does not
  // tell it; it then lies between `low` and `high` (inclusive).
  int64_t offset = -1;
  int64_t low = 0;
  int64_t high = 0;
  std::string error;
};

struct PullBody {
  std::vector<MQMessageExt> messages;
  std::vector<SkippedMessage> skipped;
  int64_t nextOffset = 0;
};

// `pulledFrom` is the offset the pull asked for, `nextBeginOffset` the one the
// broker answered. A message that cannot be decoded is skipped, never fetched
// again: the ones after it in the body are kept, and when it ends the body
// (its size does not fit, so what follows cannot be found) the next pull
// starts just after it.
PullBody readPullBody(std::string_view body, int64_t pulledFrom, int64_t nextBeginOffset,
                      size_t maxBodySize = 64u * 1024 * 1024);

}  // namespace rocketmq
