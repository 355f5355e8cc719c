#include "device/message_queue.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "core/clock.h"

SafeMessageQueue message_queue;

namespace {
thread_local bool defer_wakeups = false;
thread_local bool wakeup_owed = false;

// Held while frames leave the queue and are decoded (see serve_received_frames).
std::mutex decode_turn;
ReceivedFrameDecoder lent_decoder = nullptr;  // under decode_turn

std::atomic<ReceivedFrameResume> resume_hook{nullptr};

// Under message_queue.mutex: the waiting links that may go on, taken off
// the waiting list. A link waits until its own frames are down to half its
// share and the queue has room for a share again, or until it holds less
// than its reserve, which gets in however full the queue is.
std::vector<std::string> links_to_resume_locked() {
  std::vector<std::string> out;
  if (message_queue.waiting.empty()) return out;
  const std::size_t size = message_queue.queue.size();
  for (auto it = message_queue.waiting.begin(); it != message_queue.waiting.end();) {
    const auto mine = message_queue.per_link.find(it->first);
    const std::size_t queued = mine == message_queue.per_link.end() ? 0 : mine->second;
    if (queued <= it->second && (size + 2 * it->second <= kMessageQueueCapacity || queued < kLinkReserve)) {
      out.push_back(it->first);
      it = message_queue.waiting.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

void tell_resumed(const std::vector<std::string>& ids) {
  const ReceivedFrameResume hook = resume_hook.load();
  if (hook == nullptr) return;
  for (const std::string& id : ids) hook(id);
}

// Frames taken off the queue under one lock; the decoder of each exchange
// sees a few frames per read, a backlog is taken in slices.
constexpr std::size_t kTakeSlice = 64;

// Under decode_turn: decodes queued frames in order until the queue is empty,
// `most` are done, or (with `may`) the oldest is one `may` refuses. Returns
// how many were decoded and whether the queue was found empty.
std::pair<std::size_t, bool> decode_queued(ReceivedFrameDecoder decode, std::size_t most, LoopDecodable may) {
  std::vector<deal_message_t> slice;
  std::size_t done = 0;
  bool empty = false;
  bool refused = false;
  while (done < most && !refused) {
    pthread_mutex_lock(&message_queue.mutex);
    const std::size_t n = std::min({kTakeSlice, most - done, message_queue.queue.size()});
    try {
      slice.reserve(n);
      for (std::size_t i = 0; i < n; ++i) {
        if (may != nullptr && !may(message_queue.queue.front())) {
          refused = true;
          break;
        }
        slice.push_back(std::move(message_queue.queue.front()));
        message_queue.queue.pop_front();
        auto it = message_queue.per_link.find(slice.back().device_id);
        if (it != message_queue.per_link.end() && it->second > 0) --it->second;
      }
    } catch (...) {
      message_queue.count -= static_cast<int>(slice.size());
      pthread_mutex_unlock(&message_queue.mutex);
      throw;
    }
    message_queue.count -= static_cast<int>(slice.size());
    empty = message_queue.queue.empty();
    std::vector<std::string> resumed;
    try {
      resumed = links_to_resume_locked();
    } catch (...) {
      // Out of memory: the waiting links are looked at again at the next slice.
    }
    pthread_mutex_unlock(&message_queue.mutex);
    tell_resumed(resumed);
    for (deal_message_t& f : slice) decode(f);
    done += slice.size();
    slice.clear();  // the bytes are freed outside the queue's lock
    if (empty) break;
  }
  return {done, empty};
}
}  // namespace

void serve_received_frames(ReceivedFrameDecoder decode, const std::atomic<bool>* stop) {
  {
    std::lock_guard turn(decode_turn);
    lent_decoder = decode;
  }
  for (;;) {
    pthread_mutex_lock(&message_queue.mutex);
    while (message_queue.queue.empty() && !(stop && stop->load()))
      pthread_cond_wait(&message_queue.cond, &message_queue.mutex);
    const bool done = message_queue.queue.empty();
    pthread_mutex_unlock(&message_queue.mutex);
    if (done) break;
    std::lock_guard turn(decode_turn);
    decode_queued(decode, SIZE_MAX, nullptr);
  }
  std::lock_guard turn(decode_turn);
  lent_decoder = nullptr;
}

std::size_t decode_received_frames_here(std::size_t most, LoopDecodable may) {
  std::unique_lock turn(decode_turn, std::try_to_lock);
  if (!turn.owns_lock() || lent_decoder == nullptr) return 0;
  const auto [done, empty] = decode_queued(lent_decoder, most, may);
  // Every frame this thread queued has been decoded (here or by the taker,
  // who took it before our turn): no wake-up is owed for them.
  if (empty) wakeup_owed = false;
  return done;
}

void defer_received_frame_wakeups(bool on) {
  if (!on) wake_received_frame_taker();
  defer_wakeups = on;
}

void wake_received_frame_taker() {
  if (!wakeup_owed) return;
  wakeup_owed = false;
  // The frames were queued under the mutex, so a taker that waits now is
  // among the waiters. Signalled without the mutex: a taker woken while it
  // is held would only block again on it.
  pthread_cond_signal(&message_queue.cond);
}

std::size_t link_share(std::size_t links) {
  return std::max(kMinLinkShare, kMessageQueueCapacity / std::max<std::size_t>(links, 1));
}

void set_received_frame_resume(ReceivedFrameResume resume) { resume_hook.store(resume); }

std::size_t put_received_frames(std::vector<deal_message_t>& frames, std::size_t links, bool hold) {
  if (frames.empty()) return 0;
  const std::size_t share = link_share(links);
  std::size_t pushed = 0;
  pthread_mutex_lock(&message_queue.mutex);
  try {
    const std::string id = frames.front().device_id;  // the frames move out below
    std::size_t& mine = message_queue.per_link[id];
    for (deal_message_t& f : frames) {
      if (mine >= share || (message_queue.queue.size() >= kMessageQueueCapacity && mine >= kLinkReserve)) break;
      message_queue.queue.push_back(std::move(f));
      ++mine;
      ++pushed;
    }
    if (hold && pushed < frames.size()) message_queue.waiting[id] = share / 2;
  } catch (...) {
    message_queue.count += static_cast<int>(pushed);
    pthread_mutex_unlock(&message_queue.mutex);
    frames.clear();
    throw;
  }
  if (pushed > 0) message_queue.count += static_cast<int>(pushed);
  pthread_mutex_unlock(&message_queue.mutex);
  if (pushed > 0) {
    wakeup_owed = true;
    if (!defer_wakeups) wake_received_frame_taker();
  }
  const std::size_t left = frames.size() - pushed;
  if (hold) {
    frames.erase(frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(pushed));
    return left;
  }
  if (left > 0) message_queue.dropped += left;
  frames.clear();  // the dropped frames release their bytes outside the lock
  return left;
}

deal_message_t copy_received_frame(const std::string& device_id, const std::string& mac, const unsigned char* bytes,
                                   std::size_t len) {
  char* copy = static_cast<char*>(std::malloc(std::max<std::size_t>(len, 1)));
  if (copy == nullptr) throw std::bad_alloc();
  std::shared_ptr<char> block(copy, std::free);
  if (len > 0) std::memcpy(copy, bytes, len);
  return deal_message_t{device_id, mac, copy, len, {}, std::move(block)};
}

bool take_received_frame(deal_message_t& out, const std::atomic<bool>* stop) {
  out = deal_message_t{};  // the previous frame's bytes are freed outside the lock
  pthread_mutex_lock(&message_queue.mutex);
  while (message_queue.queue.empty() && !(stop && stop->load()))
    pthread_cond_wait(&message_queue.cond, &message_queue.mutex);
  if (message_queue.queue.empty()) {
    pthread_mutex_unlock(&message_queue.mutex);
    return false;
  }
  out = std::move(message_queue.queue.front());
  message_queue.queue.pop_front();
  message_queue.count--;
  auto it = message_queue.per_link.find(out.device_id);
  if (it != message_queue.per_link.end() && it->second > 0) --it->second;
  const std::vector<std::string> resumed = links_to_resume_locked();
  pthread_mutex_unlock(&message_queue.mutex);
  tell_resumed(resumed);
  return true;
}

void clear_received_frames() {
  std::deque<deal_message_t> gone;
  pthread_mutex_lock(&message_queue.mutex);
  gone.swap(message_queue.queue);
  message_queue.per_link.clear();
  message_queue.waiting.clear();
  message_queue.count = 0;
  pthread_mutex_unlock(&message_queue.mutex);
}

bool wait_received_frames_decoded(std::chrono::milliseconds bound) {
  Clock& clock = process_clock();
  const std::uint64_t until = clock.monotonic_ms() + static_cast<std::uint64_t>(bound.count());
  for (;;) {
    if (message_queue.count.load() == 0) {
      // Nobody holds the turn: no frame taken off the queue is still being
      // decoded.
      std::unique_lock turn(decode_turn, std::try_to_lock);
      if (turn.owns_lock() && message_queue.count.load() == 0) return true;
    }
    if (clock.monotonic_ms() >= until) return false;
    clock.sleep_for(std::chrono::milliseconds(20), nullptr);
  }
}
