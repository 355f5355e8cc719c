// The bounded queue of jobs that other threads hand to the loop thread:
// frames to send and links to restart, in the order they were handed over.
// Thread-safe; the loop thread takes the whole batch at once.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

struct HandoverJob {
  enum Kind { kSend, kRestart, kResume, kStop } kind = kSend;
  std::string device_id;
  std::vector<unsigned char> frame;
};

class HandoverQueue {
 public:
  explicit HandoverQueue(std::size_t capacity) : capacity_(capacity) {}

  enum class Push { kFirst, kQueued, kFull, kClosed };
  // kFirst when the queue was empty before (the caller wakes the loop);
  // kFull drops the job with a console line naming its device; kClosed
  // drops it silently (no loop runs, so no link is connected).
  Push push(HandoverJob job);
  std::deque<HandoverJob> take_all();
  // Opens the queue empty / closes it and drops what is queued.
  void open();
  void close();

 private:
  const std::size_t capacity_;
  std::mutex mu_;
  std::deque<HandoverJob> jobs_;
  bool open_ = false;
};
