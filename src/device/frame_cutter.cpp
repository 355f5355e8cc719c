#include "device/frame_cutter.h"

#include "device/frame.h"

std::size_t FrameCutter::frame_size(const unsigned char* data, std::size_t avail) {
  using namespace frame_layout;
  if (avail < kMinExamined) return 0;
  if (data[0] != kStart0 || data[1] != kStart1) return kGarbage;
  if (data[2] == kStart0 && data[3] == kStart1) return kLoginFrameSize;
  return static_cast<std::size_t>(be16(data + 4)) + kLengthExtra;
}

void FrameCutter::settle(FeedResult& r) {
  if (buf_.size() > kMaxBuffered) {
    r.discarded += buf_.size();
    r.overflow = true;
    buf_.clear();
  }
  // A burst can grow the buffer far past its usual size; give that memory
  // back once the burst is cut so hundreds of idle links stay small.
  if (buf_.capacity() > 16 * kReserve && buf_.size() <= kReserve) {
    std::vector<unsigned char> fresh;
    fresh.reserve(kReserve);
    fresh.assign(buf_.begin(), buf_.end());
    buf_.swap(fresh);
  }
}
