// One device link: its libuv handles, its request state and its caches.
//
// A ClientContext lives inside the ClientManager registry. Its three libuv
// handles (tcp, timer, reconnect_timer) point back to it through their user
// data, so it must stay at one address until the close callbacks of all
// three have run; the registry frees it only then. A context built without a
// loop ("detached") has no handles: tests and tools use it to drive the
// request state machine by hand.
//
// Threads and locks:
//   - loop thread only: the handles, conn_state, reconnect_attempts,
//     stopping, the last_*_ms times except last_message_ms;
//   - action_mutex: state, state_time_ms, actions, current_packet, version;
//   - stat_mutex (the statistics frames and rounds), float_mutex, realtime_mutex, file_mutex, recv_mutex: one
//     cache each. All per-context mutexes are leaves: never two at once, and
//     never a ledger, send-queue or registry lock under them;
//   - atomics: real_state_count, real_point, cloud_status, last_message_ms.
// The registry mutex is always taken before any of these.
#pragma once

#include <uv.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/ledger_records.h"
#include "device/device_state.h"
#include "device/frame_cutter.h"
#include "device/measurements.h"
#include "device/message_queue.h"

class ClientManager;

// Milliseconds from `since` to `now`; 0 when a clock read on another thread
// lags behind the stamp it is compared with.
inline std::uint64_t elapsed_ms(std::uint64_t now, std::uint64_t since) {
  return now > since ? now - since : 0;
}

struct ClientContext {
  struct StatPacket {
    int seq = 0;
    std::vector<unsigned char> data;  // the whole received frame
  };
  struct RealtimePacket {
    std::uint8_t index = 0;           // packet number 1..6
    std::vector<unsigned char> data;  // packet data (reply body from offset 4)
  };
  struct FileDownloadPacket {
    int frame_no = 0;
    std::vector<unsigned char> data;
  };
  // The scaled parts of one point's record (index = part number), null
  // until received. Held by pointer: a part is 8.7 KB, made and filled by
  // the decoder outside every lock and moved into the cache and out to the
  // message builder without a copy.
  using StatParts = std::array<std::unique_ptr<tagPqData_Float>, 4>;

  // A device's action queue never holds more than this many requests; a
  // statistics round queues four per monitoring point, so only a runaway
  // caller gets near it. What overflows is dropped with a console line.
  static constexpr std::size_t kMaxQueuedActions = 1024;
  // Response time-out of a request in flight.
  static constexpr std::uint64_t kStateTimeoutMs = 30000;

  // `loop` null builds a detached context without handles.
  ClientContext(uv_loop_t* loop, const DeviceInfo& device, ClientManager& manager);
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
  // queued action. Takes action_mutex once.
  void check_state_timeout();
  // After a reply was handled: resend current_packet when not IDLE, else
  // start the next queued action.
  void post_message_processing();
  DeviceState get_state();
  std::vector<unsigned char> get_current_packet();
  std::size_t queued_actions();
  void clear_actions();
  // Drops the queue and returns to IDLE (the link closed).
  void reset_requests();
  std::string get_version();
  void set_version(const std::string& v);

  // The 1 s timer's work; nothing unless the link is connected.
  void on_timer_tick();

  // --- caches (any thread) ---------------------------------------------
  bool add_stat_packet(std::vector<unsigned char> frame, int seq, int total);
  std::vector<StatPacket> take_stat_packets();
  void clear_stat_cache();
  // Statistics rounds. A terminal reports the same statistics time until it
  // has a new record, so a point is asked for only when its last published
  // record is of another time. begin_stat_round() makes `t` the time of the
  // round and returns the points of `points` still to be asked for;
  // mark_stat_published() records that a point's record of that time went
  // to the send queue; forget_stat_rounds() (the link closed) makes the next
  // round ask for every point again.
  std::vector<PointInfo> begin_stat_round(const tagTime& t, const std::vector<PointInfo>& points);
  void mark_stat_published(std::uint16_t cpu_no);
  void forget_stat_rounds();
  // True once all four parts of the point are in.
  bool add_float_data(std::uint16_t cpu_no, int part, std::unique_ptr<tagPqData_Float> record);
  // The point's parts, and its entry is gone; all null when there is none
  // (the cache was cleared since the last part came in).
  StatParts take_float_data(std::uint16_t cpu_no);
  void clear_float_cache();
  void add_realtime_packet(std::uint8_t index, std::vector<unsigned char> data);
  std::vector<RealtimePacket> take_realtime_packets();
  void clear_realtime_cache();
  void add_file_packet(int frame_no, const unsigned char* bytes, std::size_t len);
  std::vector<std::vector<unsigned char>> take_file_packets();
  // The cached blocks with their numbers, in ascending block order; the
  // cache is left empty.
  std::vector<FileDownloadPacket> take_file_blocks();
  std::size_t cached_file_bytes();
  void set_current_filename(const std::string& name);
  std::string get_current_filename();

  // --- link (loop thread only; link code in client_link.cpp) -------------
  void init_tcp();
  void start_timer();
  void start_reconnect_timer(std::uint64_t delay_ms);
  void stop_timers();
  void close_handles();
  // One read: `block` (from malloc, `len` bytes) is taken over; the frames
  // cut from it share it on their way to the decoder.
  void receive_block(char* block, std::size_t len);
  // The same for bytes the caller keeps (they are copied once).
  void append_and_process_data(const unsigned char* bytes, std::size_t len);
  void put_packet_into_queue(const unsigned char* frame, std::size_t len);
  // Prints the frames dropped for this link since the last such line, at
  // most once every kDropLineIntervalMs (the 1 s timer calls it).
  void report_dropped_frames();
  bool all_handles_closed() const { return tcp_closed && timer_closed && reconnect_timer_closed; }

  ClientManager& manager;

  uv_loop_t* loop = nullptr;
  uv_tcp_t tcp{};
  uv_timer_t timer{};
  uv_timer_t reconnect_timer{};
  // Handle life: a handle may be initialised again only after its close
  // callback ran; these say which ones are fully closed.
  bool tcp_closed = true;
  bool timer_closed = true;
  bool reconnect_timer_closed = true;

  int conn_state = 0;  // 0 closed, 1 connecting, 2 connected
  int reconnect_attempts = 0;
  bool stopping = false;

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

  std::mutex action_mutex;
  std::string version = "V1.0";
  DeviceState state = IDLE;
  std::uint64_t state_time_ms = 0;
  std::deque<StateAction> actions;
  std::vector<unsigned char> current_packet;

  std::mutex stat_mutex;
  std::vector<StatPacket> stat_packets;
  int stat_total = 0;
  std::optional<tagTime> stat_round_time;                   // the round being asked
  std::unordered_map<std::uint16_t, tagTime> stat_published;  // point -> time last published

  std::mutex float_mutex;
  std::unordered_map<std::uint16_t, StatParts> float_cache;

  std::mutex realtime_mutex;
  std::vector<RealtimePacket> realtime_packets;

  std::mutex file_mutex;
  std::vector<FileDownloadPacket> file_packets;
  std::size_t file_bytes = 0;  // sum of the cached blocks' sizes
  std::string current_filename;

  std::mutex recv_mutex;
  FrameCutter recv_buffer;  // received bytes not yet cut into frames
  std::vector<deal_message_t> recv_batch;  // frames of one read on their way to the queue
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
