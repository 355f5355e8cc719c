// One device link (see client_context.h): the request state machine, the
// 1 s schedule of requests, the reset when the link goes down and the path
// of received frames to the decoder's queue. No libuv call is made here.
#include "device/client_context.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <utility>

#include "core/clock.h"
#include "core/console_sink.h"
#include "device/device_version.h"
#include "device/frame.h"
#include "log/terminal_lines.h"

namespace {

constexpr std::uint64_t kSilenceMs = 59999;        // no frame for 60 s: logged out
constexpr std::uint64_t kLoginRetryMs = 59999;     // login frame again every 60 s
constexpr std::uint64_t kStatTimeQueryMs = 19999;  // statistics-time query every 20 s
constexpr std::uint64_t kRealStatMs = 1000;        // one real-time chain a second at most
constexpr std::uint64_t kRunningInfoMs = 1799999;  // running information every 30 min
constexpr std::uint64_t kRightTimeMs = 1799999;    // clock set every 30 min
const char* const kMinClockSetVersion = "V1.5";

// A version the device reports in a form we cannot read counts as too old.
bool clock_set_supported(const std::string& version) {
  try {
    return isVersionGreaterOrEqual(version, kMinClockSetVersion);
  } catch (const std::exception&) {
    return false;
  }
}

std::tm local_now() {
  const std::time_t t = std::chrono::system_clock::to_time_t(process_clock().wall_now());
  std::tm out{};
  localtime_r(&t, &out);
  return out;
}

// "file <name> block <n>" of a block request, for the lines about it.
std::string describe_block_request(const std::vector<unsigned char>& frame) {
  int block = 0;
  std::string name;
  parse_downloadfile_message(frame, block, name);
  return "file " + name + " block " + std::to_string(block);
}

std::string tag(const std::string& id) { return "[Device " + id + "] "; }

}  // namespace

std::string abandoned_download_line(const std::string& device_id, const std::vector<unsigned char>& request) {
  return "ERROR [Device " + device_id + "] file download abandoned: " + describe_block_request(request) +
         " not received whole after " + std::to_string(ClientContext::kMaxRequestRetries) + " retries\n";
}

ClientContext::ClientContext(uv_loop_t* loop_, const DeviceInfo& dev, LinkOwner& own)
    : owner(own), loop(loop_), device(dev) {}

ClientContext::~ClientContext() = default;

std::uint64_t ClientContext::now() const { return owner.port().now_ms(); }

void ClientContext::send_frame(std::vector<unsigned char> frame) {
  if (frame.empty()) return;
  owner.port().send(device.device_id, std::move(frame));
}

bool ClientContext::add_action_locked(DeviceState new_state, const std::vector<unsigned char>& frame) {
  if (actions.size() >= kMaxQueuedActions) {
    terminal_warn(id(), "[Device " + id() + "] Action queue full, dropping action: " + std::to_string(new_state) +
                  "\n");
    return false;
  }
  actions.push_back(StateAction{new_state, frame});
  terminal_say(id(), "[Device " + id() + "] Action added to queue: " + std::to_string(new_state) + "\n");
  return true;
}

bool ClientContext::add_action(DeviceState new_state, const std::vector<unsigned char>& frame) {
  std::lock_guard lk(action_mutex);
  return add_action_locked(new_state, frame);
}

void ClientContext::enter_locked(DeviceState new_state, std::vector<unsigned char> frame, std::uint64_t t) {
  state = new_state;
  current_packet = std::move(frame);
  state_time_ms = t;
  request_retries = 0;
  terminal_say(id(), "[Device " + id() + "] State changed to: " + std::to_string(new_state) + "\n");
}

std::optional<std::vector<unsigned char>> ClientContext::next_action_locked(std::uint64_t t) {
  if (state != IDLE || actions.empty()) return std::nullopt;
  StateAction a = std::move(actions.front());
  actions.pop_front();
  enter_locked(a.state, std::move(a.frame), t);
  return current_packet;
}

void ClientContext::process_next_action() {
  std::optional<std::vector<unsigned char>> out;
  {
    std::lock_guard lk(action_mutex);
    out = next_action_locked(now());
  }
  if (out) send_frame(std::move(*out));
}

void ClientContext::change_state(DeviceState new_state, const std::vector<unsigned char>& frame) {
  std::lock_guard lk(action_mutex);
  enter_locked(new_state, frame, now());
}

void ClientContext::send_current_packet() {
  std::vector<unsigned char> copy;
  {
    std::lock_guard lk(action_mutex);
    copy = current_packet;
  }
  send_frame(std::move(copy));
}

void ClientContext::check_state_timeout() {
  std::optional<std::vector<unsigned char>> out;
  std::optional<std::vector<unsigned char>> retry;
  std::string given_up;
  {
    std::lock_guard lk(action_mutex);
    const std::uint64_t t = now();
    if (state == IDLE || elapsed_ms(t, state_time_ms) <= kStateTimeoutMs) return;
    if (state == READING_WAVEFILE || state == READING_FILEDATA) {
      // A block that did not come is asked for again; the file is lost
      // only when the device fails the same block several times.
      if (request_retries < kMaxRequestRetries) {
        ++request_retries;
        state_time_ms = t;
        retry = current_packet;
      } else {
        given_up = abandoned_download_line(id(), current_packet);
      }
    }
    if (!retry) {
      state = IDLE;  // the timed-out frame stays in current_packet
      out = next_action_locked(t);
    }
  }
  if (retry) {
    terminal_warn(id(), "[Device " + id() + "] file block not received in time, asked again (" +
                            describe_block_request(*retry) + ")\n");
    send_frame(std::move(*retry));
    return;
  }
  if (!given_up.empty()) {
    console_error(given_up);
    take_file_blocks();  // what the abandoned download had gathered
  }
  if (out) send_frame(std::move(*out));
}

bool ClientContext::retry_request() {
  std::vector<unsigned char> again;
  {
    std::lock_guard lk(action_mutex);
    if (state == IDLE || request_retries >= kMaxRequestRetries) return false;
    ++request_retries;
    state_time_ms = now();
    again = current_packet;
  }
  send_frame(std::move(again));
  return true;
}

void ClientContext::post_message_processing() {
  std::optional<std::vector<unsigned char>> out;
  {
    std::lock_guard lk(action_mutex);
    if (state != IDLE)
      out = current_packet;
    else
      out = next_action_locked(now());
  }
  if (out) send_frame(std::move(*out));
}

DeviceState ClientContext::get_state() {
  std::lock_guard lk(action_mutex);
  return state;
}

std::vector<unsigned char> ClientContext::get_current_packet() {
  std::lock_guard lk(action_mutex);
  return current_packet;
}

std::size_t ClientContext::queued_actions() {
  std::lock_guard lk(action_mutex);
  return actions.size();
}

void ClientContext::clear_actions() {
  std::lock_guard lk(action_mutex);
  actions.clear();
}

std::string ClientContext::get_version() {
  std::lock_guard lk(action_mutex);
  return version;
}

void ClientContext::set_version(const std::string& v) {
  std::lock_guard lk(action_mutex);
  version = v;
}

void ClientContext::update_cloud_status(const std::string& key, int status) {
  const int old = cloud_status.load();
  if ((old == 0 && status == 1) || (old == 1 && status == 0))
    terminal_say(key, "[Device " + key + "] ****Cloud status: " + std::to_string(old) + " updated to: " +
                          std::to_string(status) + "\n");
  cloud_status = status;
  terminal_say(key, "[Device " + key + "] Cloud status updated to: " + std::to_string(status) + "\n");
}

// --- the 1 s schedule --------------------------------------------------------

void ClientContext::on_timer_tick() {
  if (link_state != LinkState::kConnected) return;
  check_state_timeout();

  const std::uint64_t t = now();
  if (elapsed_ms(t, last_message_ms.load()) > kSilenceMs) {
    last_message_ms = t;
    update_cloud_status(id(), 0);
  }

  if (cloud_status.load() == 1) {
    std::optional<std::vector<unsigned char>> out;
    {
      // Each request is queued only while nothing is in flight, in this
      // order; the first idle tick after one falls due queues it.
      std::lock_guard lk(action_mutex);
      if (state == IDLE && elapsed_ms(t, last_timequery_ms) > kStatTimeQueryMs) {
        last_timequery_ms = t;
        add_action_locked(READING_STATTIME, generate_statequerytime_message());
      }
      if (state == IDLE && elapsed_ms(t, last_realstat_ms) >= kRealStatMs && real_state_count.load() > 0) {
        last_realstat_ms = t;
        real_state_count.fetch_sub(1);
        const auto point = static_cast<unsigned char>(real_point.load() & 0xFF);
        add_action_locked(READING_REALSTAT, generate_realstat_message(point, 1, 1));
      }
      if (state == IDLE && elapsed_ms(t, last_runninginfo_ms) > kRunningInfoMs) {
        last_runninginfo_ms = t;
        add_action_locked(POLLING_RUNNINGINFO, generate_machinestatus_message());
      }
      // An older device keeps last_righttime_ms, so the test repeats every tick.
      if (state == IDLE && elapsed_ms(t, last_righttime_ms) > kRightTimeMs && device.righttime_enabled &&
          clock_set_supported(version)) {
        last_righttime_ms = t;
        add_action_locked(SETTING_TIME, generate_righttime_message(local_now()));
      }
      if (state == IDLE) out = next_action_locked(t);
    }
    if (out) send_frame(std::move(*out));
  } else if (elapsed_ms(t, last_login_ms) > kLoginRetryMs) {
    last_login_ms = t;
    send_frame(generate_frontlogin_message(device.mac));
  }
}

// --- the link went down ------------------------------------------------------

void ClientContext::reset_after_close() {
  link_state = LinkState::kClosed;
  reading_paused = false;
  clear_stat_cache();
  forget_stat_rounds();  // the first round after a reconnect always runs
  clear_float_cache();
  clear_realtime_cache();
  {
    // A partial frame of this connection must not swallow the next login
    // reply, and frames held back while reading was paused belong to it.
    std::lock_guard lk(recv_mutex);
    recv_buffer.clear();
    recv_batch.clear();
  }
  if (stopping)
    cloud_status = 0;  // no longer registered under its id: nothing to print
  else
    update_cloud_status(id(), 0);
  std::lock_guard lk(action_mutex);
  state = IDLE;
  actions.clear();
}

// --- received frames -----------------------------------------------------------

void ClientContext::receive_block(char* block, std::size_t len) {
  std::unique_ptr<char, decltype(&std::free)> owned(block, &std::free);
  counters.add(counters.bytes_in, len);
  std::lock_guard lk(recv_mutex);
  std::shared_ptr<char> shared;  // the block, once a frame lies in it
  const auto* begin = reinterpret_cast<const unsigned char*>(block);
  const std::size_t before = recv_batch.size();
  const FrameCutter::FeedResult r = recv_buffer.feed(begin, len, [&](const unsigned char* f, std::size_t n) {
    if (f >= begin && f < begin + len) {
      if (!shared) shared = std::shared_ptr<char>(owned.release(), &std::free);
      recv_batch.push_back(deal_message_t{device.device_id, device.mac,
                                          const_cast<char*>(reinterpret_cast<const char*>(f)), n, {}, shared});
    } else {
      recv_batch.push_back(copy_received_frame(device.device_id, device.mac, f, n));  // spans two reads
    }
  });
  counters.add(counters.frames_in, recv_batch.size() - before);
  if (r.overflow) terminal_warn(id(), tag(id()) + "Buffer overflow, cleared\n");
  queue_frames_locked();
}

void ClientContext::append_and_process_data(const unsigned char* bytes, std::size_t len) {
  if (len == 0) return;
  char* block = static_cast<char*>(std::malloc(len));
  if (block == nullptr) throw std::bad_alloc();
  std::memcpy(block, bytes, len);
  receive_block(block, len);
}

void ClientContext::put_packet_into_queue(const unsigned char* frame, std::size_t len) {
  std::lock_guard lk(recv_mutex);
  recv_batch.push_back(copy_received_frame(device.device_id, device.mac, frame, len));
  counters.add(counters.frames_in, 1);
  queue_frames_locked();
}

void ClientContext::queue_frames_locked() {
  if (recv_batch.empty()) return;
  // A link with a socket keeps what does not fit and stops reading until
  // the decoder has made room; a detached one has nobody to slow down.
  const bool can_wait = loop != nullptr;
  const std::size_t left = put_received_frames(recv_batch, owner.links(), can_wait);
  if (left == 0 || can_wait) return;
  dropped_frames += left;
  counters.add(counters.drops, left);
  report_dropped_frames_locked();
}

bool ClientContext::frames_held() {
  std::lock_guard lk(recv_mutex);
  return !recv_batch.empty();
}

bool ClientContext::queue_held_frames() {
  std::lock_guard lk(recv_mutex);
  queue_frames_locked();
  return recv_batch.empty();
}

void ClientContext::report_dropped_frames() {
  std::lock_guard lk(recv_mutex);
  report_dropped_frames_locked();
}

void ClientContext::report_dropped_frames_locked() {
  if (dropped_frames == 0) return;
  const std::uint64_t now_ms = now();
  if (drop_reported && elapsed_ms(now_ms, last_drop_line_ms) < kDropLineIntervalMs) return;
  console_error(tag(id()) + "Queue full, dropping packet: " + std::to_string(dropped_frames) + " frame(s) dropped\n");
  dropped_frames = 0;
  last_drop_line_ms = now_ms;
  drop_reported = true;
}
