// Cuts the byte stream of one device link into whole frames.
//
// The cutter owns the link's receive buffer. feed() appends what a read
// delivered and hands every whole frame at the front of the buffer to a sink
// as (pointer, size); the pointer is valid only during that call. A frame
// that lies whole in the fed bytes is handed over in place, so the link code
// keeps it by sharing the read buffer instead of copying it.
//
// Rules, applied while at least 6 bytes are buffered:
//   - the buffer does not start EB 90: the whole buffer is garbage and is
//     discarded (no search for the next start; the device re-syncs with its
//     next reply once the buffer is empty);
//   - it starts EB 90 EB 90: a login frame, always 150 bytes;
//   - otherwise the frame is (BE16 at offset 4) + 10 bytes, so a length field
//     of 0 cuts 10 bytes;
//   - a frame not yet complete waits for the next feed().
// Neither checksum nor end byte is checked here; the decoder sees the frame.
// An uncut remainder over kMaxBuffered bytes is discarded.
//
// Not thread-safe: the link guards it with its receive mutex. clear() must be
// called when the link closes so a partial frame of the old connection cannot
// swallow the first reply of the next one.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

class FrameCutter {
 public:
  static constexpr std::size_t kReserve = 4096;
  static constexpr std::size_t kMaxBuffered = 10485760;  // 10 MiB
  static constexpr std::size_t kMinExamined = 6;

  struct FeedResult {
    std::size_t frames = 0;     // whole frames handed to the sink
    std::size_t discarded = 0;  // garbage bytes dropped
    bool overflow = false;      // the remainder passed kMaxBuffered and was dropped
  };

  // Size of the frame at the front of `data`: 0 when more bytes are needed
  // before it can be told, and kGarbage when `data` does not start a frame.
  static constexpr std::size_t kGarbage = static_cast<std::size_t>(-1);
  static std::size_t frame_size(const unsigned char* data, std::size_t avail);

  FrameCutter() { buf_.reserve(kReserve); }

  // Frames that lie whole in `data` are handed to the sink in place (the
  // pointer is into `data`); only a frame that spans reads is assembled in
  // the cutter's own buffer, so a caller that owns `data` can keep the frames
  // without copying them. Only an incomplete rest is copied in.
  template <class Sink>
  FeedResult feed(const unsigned char* data, std::size_t len, Sink&& sink) {
    FeedResult r;
    std::size_t i = 0;
    // A frame begun in an earlier read: complete it first.
    while (!buf_.empty()) {
      std::size_t want = kMinExamined;
      if (buf_.size() >= kMinExamined) {
        want = frame_size(buf_.data(), buf_.size());
        if (want == kGarbage) {
          r.discarded += buf_.size() + (len - i);
          buf_.clear();
          i = len;
          break;
        }
      }
      if (buf_.size() < want) {
        if (i == len) break;  // wait for the next read
        const std::size_t take = std::min(want - buf_.size(), len - i);
        buf_.insert(buf_.end(), data + i, data + i + take);
        i += take;
        continue;
      }
      sink(static_cast<const unsigned char*>(buf_.data()), want);
      ++r.frames;
      buf_.clear();
    }
    // Whole frames straight from the read.
    while (buf_.empty() && len - i >= kMinExamined) {
      const std::size_t n = frame_size(data + i, len - i);
      if (n == kGarbage) {
        r.discarded += len - i;
        i = len;
        break;
      }
      if (n > len - i) break;
      sink(data + i, n);
      ++r.frames;
      i += n;
    }
    if (i < len) buf_.insert(buf_.end(), data + i, data + len);
    settle(r);
    return r;
  }

  void clear() { buf_.clear(); }
  std::size_t buffered() const { return buf_.size(); }

 private:
  void settle(FeedResult& r);
  std::vector<unsigned char> buf_;
};
