// Request state machine and caches of one link (the libuv side of the link
// is in client_link.cpp, the 1 s schedule in request_schedule.cpp).
#include "device/client_context.h"

#include <algorithm>
#include <iostream>
#include <utility>

#include "device/client_manager.h"
#include "log/terminal_lines.h"

ClientContext::ClientContext(uv_loop_t* loop_, const DeviceInfo& dev, ClientManager& mgr)
    : manager(mgr), loop(loop_), device(dev) {
  if (loop != nullptr) {
    uv_tcp_init(loop, &tcp);
    uv_timer_init(loop, &timer);
    uv_timer_init(loop, &reconnect_timer);
    tcp.data = this;
    timer.data = this;
    reconnect_timer.data = this;
    tcp_closed = timer_closed = reconnect_timer_closed = false;
  }
}

ClientContext::~ClientContext() = default;

std::uint64_t ClientContext::now() const { return manager.port().now_ms(); }

void ClientContext::send_frame(std::vector<unsigned char> frame) {
  if (frame.empty()) return;
  manager.port().send(device.device_id, std::move(frame));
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
  {
    std::lock_guard lk(action_mutex);
    const std::uint64_t t = now();
    if (state == IDLE || elapsed_ms(t, state_time_ms) <= kStateTimeoutMs) return;
    state = IDLE;  // the timed-out frame stays in current_packet
    out = next_action_locked(t);
  }
  if (out) send_frame(std::move(*out));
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

void ClientContext::reset_requests() {
  std::lock_guard lk(action_mutex);
  state = IDLE;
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

// --- statistics cache ----------------------------------------------------

bool ClientContext::add_stat_packet(std::vector<unsigned char> frame, int seq, int total) {
  std::lock_guard lk(stat_mutex);
  if (seq == 1) {
    stat_packets.clear();
    stat_total = total;
  }
  stat_packets.push_back(StatPacket{seq, std::move(frame)});
  // Compared as unsigned so that a negative total never completes.
  return stat_packets.size() >= static_cast<std::size_t>(static_cast<unsigned>(stat_total));
}

std::vector<ClientContext::StatPacket> ClientContext::take_stat_packets() {
  std::lock_guard lk(stat_mutex);
  std::vector<StatPacket> out = std::move(stat_packets);
  stat_packets.clear();
  stat_total = 0;
  return out;
}

void ClientContext::clear_stat_cache() {
  std::lock_guard lk(stat_mutex);
  stat_packets.clear();
  stat_total = 0;
}

std::vector<PointInfo> ClientContext::begin_stat_round(const tagTime& t, const std::vector<PointInfo>& points) {
  std::lock_guard lk(stat_mutex);
  stat_round_time = t;
  std::vector<PointInfo> ask;
  for (const PointInfo& p : points) {
    auto it = stat_published.find(static_cast<std::uint16_t>(p.nCpuNo));
    if (it == stat_published.end() || !(it->second == t)) ask.push_back(p);
  }
  return ask;
}

void ClientContext::mark_stat_published(std::uint16_t cpu_no) {
  std::lock_guard lk(stat_mutex);
  if (stat_round_time) stat_published[cpu_no] = *stat_round_time;
}

void ClientContext::forget_stat_rounds() {
  std::lock_guard lk(stat_mutex);
  stat_round_time.reset();
  stat_published.clear();
}

// --- point float cache ---------------------------------------------------

bool ClientContext::add_float_data(std::uint16_t cpu_no, int part, std::unique_ptr<tagPqData_Float> record) {
  if (part < 0 || part > 3 || !record) return false;
  std::unique_ptr<tagPqData_Float> replaced;  // a repeated part's old record is freed after the lock
  std::lock_guard lk(float_mutex);
  StatParts& entry = float_cache[cpu_no];
  replaced = std::exchange(entry[static_cast<std::size_t>(part)], std::move(record));
  return std::all_of(entry.begin(), entry.end(), [](const auto& p) { return p != nullptr; });
}

ClientContext::StatParts ClientContext::take_float_data(std::uint16_t cpu_no) {
  std::lock_guard lk(float_mutex);
  auto it = float_cache.find(cpu_no);
  if (it == float_cache.end()) return {};
  StatParts out = std::move(it->second);
  float_cache.erase(it);
  return out;
}

void ClientContext::clear_float_cache() {
  std::lock_guard lk(float_mutex);
  float_cache.clear();
}

// --- real-time cache -----------------------------------------------------

void ClientContext::add_realtime_packet(std::uint8_t index, std::vector<unsigned char> data) {
  std::lock_guard lk(realtime_mutex);
  realtime_packets.push_back(RealtimePacket{index, std::move(data)});
}

std::vector<ClientContext::RealtimePacket> ClientContext::take_realtime_packets() {
  std::lock_guard lk(realtime_mutex);
  std::vector<RealtimePacket> out = std::move(realtime_packets);
  realtime_packets.clear();
  return out;
}

void ClientContext::clear_realtime_cache() {
  std::lock_guard lk(realtime_mutex);
  realtime_packets.clear();
}

// --- file download cache -------------------------------------------------

void ClientContext::add_file_packet(int frame_no, const unsigned char* bytes, std::size_t len) {
  std::lock_guard lk(file_mutex);
  file_packets.push_back(FileDownloadPacket{frame_no, std::vector<unsigned char>(bytes, bytes + len)});
  file_bytes += len;
}

std::vector<ClientContext::FileDownloadPacket> ClientContext::take_file_blocks() {
  std::lock_guard lk(file_mutex);
  std::stable_sort(file_packets.begin(), file_packets.end(),
                   [](const FileDownloadPacket& a, const FileDownloadPacket& b) { return a.frame_no < b.frame_no; });
  std::vector<FileDownloadPacket> out = std::move(file_packets);
  file_packets.clear();
  file_bytes = 0;
  return out;
}

std::vector<std::vector<unsigned char>> ClientContext::take_file_packets() {
  std::vector<FileDownloadPacket> blocks = take_file_blocks();
  std::vector<std::vector<unsigned char>> out;
  out.reserve(blocks.size());
  for (auto& p : blocks) out.push_back(std::move(p.data));
  return out;
}

std::size_t ClientContext::cached_file_bytes() {
  std::lock_guard lk(file_mutex);
  return file_bytes;
}

void ClientContext::set_current_filename(const std::string& name) {
  std::lock_guard lk(file_mutex);
  current_filename = name;
}

std::string ClientContext::get_current_filename() {
  std::lock_guard lk(file_mutex);
  return current_filename;
}
