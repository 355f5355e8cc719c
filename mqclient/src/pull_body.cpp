#include "pull_body.h"

#include <algorithm>
#include <cstdint>

#include "message_codec.h"

namespace rocketmq {

PullBody readPullBody(std::string_view body, int64_t pulledFrom, int64_t nextBeginOffset, size_t maxBodySize) {
  DecodeResult decoded = decodeStoredMessages(body, maxBodySize);
  PullBody out;
  out.nextOffset = nextBeginOffset;
  int64_t skippedUpTo = -1;  // offset of the last skipped message of the current gap
  size_t gap = SIZE_MAX;
  for (size_t i = 0; i < decoded.undecodable.size(); ++i) {
    const UndecodableRecord& u = decoded.undecodable[i];
    bool endsBody = i + 1 == decoded.undecodable.size() && !decoded.error.empty();
    // A damaged record may hold any offset: trust it only between its
    // decoded neighbours.
    int64_t low = u.before > 0 ? decoded.messages[u.before - 1].getQueueOffset() + 1 : pulledFrom;
    if (gap == u.before && skippedUpTo >= low) low = skippedUpTo + 1;
    int64_t high = u.before < decoded.messages.size() ? decoded.messages[u.before].getQueueOffset() - 1
                                                      : nextBeginOffset - 1;
    SkippedMessage s;
    s.low = low;
    s.high = std::max(low, high);
    s.error = u.error;
    if (u.queueOffset >= low && u.queueOffset <= high) {
      s.offset = u.queueOffset;
    } else if (low == high || endsBody) {
      // At the end of the body the lowest possible offset is skipped; should
      // the message lie further on, the next pull skips again from there.
      s.offset = low;
    }
    if (s.offset >= 0) {
      gap = u.before;
      skippedUpTo = s.offset;
    }
    if (endsBody) out.nextOffset = s.offset + 1;
    out.skipped.push_back(std::move(s));
  }
  out.messages = std::move(decoded.messages);
  return out;
}

}  // namespace rocketmq
