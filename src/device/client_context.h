// One device link: its libuv handles, its connection state, its request
// state machine, the 1 s schedule of its requests, its receive path and its
// caches (LinkCaches).
//
// A ClientContext lives inside the ClientManager registry. Its three libuv
// handles (tcp, timer, reconnect_timer) point back to it through their user
// data, so it must stay at one address until the close callbacks of all
// three have run; the registry frees it only then. The handles are
// initialised, driven and closed by the loop side (link_callbacks); this
// class makes no libuv call. A context built without a loop ("detached")
// has no handles: tests and tools use it to drive the request state machine
// by hand.
//
// Threads and locks:
//   - loop thread only: the handles, link_state, close_reason, reconnect_attempts,
//     stopping, reading_paused, the last_*_ms times except last_message_ms;
//   - action_mutex: state, state_time_ms, actions, current_packet, version,
//     request_retries;
//   - the caches' mutexes (link_caches.h) and recv_mutex: one each. All
//     per-context mutexes are leaves: never two at once, and never a ledger,
//     send-queue or registry lock under them;
//   - atomics: real_state_count, real_point, cloud_status, last_message_ms,
//     the counters.
// The registry mutex is always taken before any of these.
#pragma once

#include <uv.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/ledger_records.h"
#include "device/device_state.h"
#include "device/frame_cutter.h"
#include "device/link_caches.h"
#include "device/link_counters.h"
#include "device/link_owner.h"
#include "device/link_state.h"
#include "device/message_queue.h"

// Milliseconds from `since` to `now`; 0 when a clock read on another thread
// lags behind the stamp it is compared with.
inline std::uint64_t elapsed_ms(std::uint64_t now, std::uint64_t since) {
  return now > since ? now - since : 0;
}

// The ERROR line of a file download given up: names the device, the file
// and the block of the block request `request` (generate_downloadfile_message).
std::string abandoned_download_line(const std::string& device_id, const std::vector<unsigned char>& request);

struct ClientContext : LinkCaches {
  // A device's action queue never holds more than this many requests; a
  // statistics round queues four per monitoring point, so only a runaway
  // caller gets near it. What overflows is dropped with a console line.
  static constexpr std::size_t kMaxQueuedActions = 1024;
  // Response time-out of a request in flight.
  static constexpr std::uint64_t kStateTimeoutMs = 30000;
  // Times a request is sent again after its reply was wrong or late
  // (retry_request), before the caller gives up on it.
  static constexpr int kMaxRequestRetries = 3;

  // `loop` null builds a detached context without handles.
  ClientContext(uv_loop_t* loop, const DeviceInfo& device, LinkOwner& owner);
  ~ClientContext();
  ClientContext(const ClientContext&) = delete;
  ClientContext& operator=(const ClientContext&) = delete;

  const std::string& id() const { return device.device_id; }

  // --- request state machine (any thread) -------------------------------
  // Queues a request without starting it; false when the queue is full.
  bool add_action(DeviceState new_state, const std::vector<unsigned char>& frame);
  // Starts the front action when the state is IDLE; the test, the pop and
  // the state change happen under one hold of action_mutex.
  void process_next_action();
  void change_state(DeviceState new_state, const std::vector<unsigned char>& frame);
  void send_current_packet();
  // Back to IDLE after kStateTimeoutMs without a state change, then the next
  // queued action. A file block that does not come in time is asked for
  // again instead, up to kMaxRequestRetries times; after that the download
  // ends with an ERROR line naming the file and the block. Takes
  // action_mutex once.
  void check_state_timeout();
  // Sends the current request again and restarts its time-out, when it has
  // been sent again fewer than kMaxRequestRetries times since it was
  // entered; false (nothing sent) otherwise or when IDLE.
  bool retry_request();
  // After a reply was handled: resend current_packet when not IDLE, else
  // start the next queued action.
  void post_message_processing();
  DeviceState get_state();
  std::vector<unsigned char> get_current_packet();
  std::size_t queued_actions();
  void clear_actions();
  std::string get_version();
  void set_version(const std::string& v);
  // Sets the login state. `key` is the name the caller knows the device by
  // (its id or MAC text); the lines are counted against that name.
  void update_cloud_status(const std::string& key, int status);

  // The 1 s timer's work; nothing unless the link is connected.
  void on_timer_tick();

  // Loop thread: the link went down (its socket closed). Everything that
  // belonged to that connection goes: the request state and queue, the
  // statistics, point and real-time caches, the statistics rounds (the first
  // round after a reconnect always runs), partial received bytes and held
  // frames, reading pause and the login state.
  void reset_after_close();

  // --- receive path (loop thread) ---------------------------------------
  // One read: `block` (from malloc, `len` bytes) is taken over; the frames
  // cut from it share it on their way to the decoder.
  void receive_block(char* block, std::size_t len);
  // The same for bytes the caller keeps (they are copied once).
  void append_and_process_data(const unsigned char* bytes, std::size_t len);
  void put_packet_into_queue(const unsigned char* frame, std::size_t len);
  // Frames cut but not yet queued: the link's share of the received-frame
  // queue was full. The loop stops reading the link while any are held
  // (TCP keeps the rest at the device) and resumes once they are queued.
  bool frames_held();
  // Queues the held frames as far as the share allows; true when none are
  // left (reading may resume).
  bool queue_held_frames();
  // Prints the frames dropped for this link since the last such line, at
  // most once every kDropLineIntervalMs (the 1 s timer calls it).
  void report_dropped_frames();
  bool all_handles_closed() const { return tcp_closed && timer_closed && reconnect_timer_closed; }

  LinkOwner& owner;

  uv_loop_t* loop = nullptr;
  uv_tcp_t tcp{};
  uv_timer_t timer{};
  uv_timer_t reconnect_timer{};
  // Handle life: a handle may be initialised again only after its close
  // callback ran; these say which ones are fully closed.
  bool tcp_closed = true;
  bool timer_closed = true;
  bool reconnect_timer_closed = true;

  LinkState link_state = LinkState::kClosed;
  // Why the connected link is being closed, for its "down" line.
  std::string close_reason = "closed by the front";
  int reconnect_attempts = 0;
  bool stopping = false;
  bool reading_paused = false;  // uv_read_stop while frames are held

  std::uint64_t last_timequery_ms = 0;
  std::uint64_t last_realstat_ms = 0;
  std::atomic<int> real_state_count{0};
  std::atomic<std::uint16_t> real_point{1};
  std::uint64_t last_runninginfo_ms = 0;
  std::uint64_t last_righttime_ms = 0;

  DeviceInfo device;
  std::atomic<int> cloud_status{0};
  std::atomic<std::uint64_t> last_message_ms{0};
  std::uint64_t last_login_ms = 0;

  LinkCounters counters;

  std::mutex action_mutex;
  std::string version = "V1.0";
  DeviceState state = IDLE;
  std::uint64_t state_time_ms = 0;
  std::deque<StateAction> actions;
  std::vector<unsigned char> current_packet;
  int request_retries = 0;  // times current_packet was sent again

  std::mutex recv_mutex;
  FrameCutter recv_buffer;  // received bytes not yet cut into frames
  std::vector<deal_message_t> recv_batch;  // frames on their way to the queue (held while the share is full)
  std::size_t dropped_frames = 0;          // not yet reported
  std::uint64_t last_drop_line_ms = 0;
  bool drop_reported = false;
  static constexpr std::uint64_t kDropLineIntervalMs = 1000;

 private:
  // REQUIRES: action_mutex held. Enters the front action when IDLE and
  // returns the frame to send once the lock is released.
  std::optional<std::vector<unsigned char>> next_action_locked(std::uint64_t now);
  void queue_frames_locked();  // REQUIRES: recv_mutex held
  void report_dropped_frames_locked();
  bool add_action_locked(DeviceState new_state, const std::vector<unsigned char>& frame);
  void enter_locked(DeviceState new_state, std::vector<unsigned char> frame, std::uint64_t now);
  void send_frame(std::vector<unsigned char> frame);
  std::uint64_t now() const;
};
