// The per-link caches (see link_caches.h).
#include "device/link_caches.h"

#include <algorithm>
#include <utility>

// --- statistics cache ----------------------------------------------------

bool LinkCaches::add_stat_packet(std::vector<unsigned char> frame, int seq, int total) {
  std::lock_guard lk(stat_mutex);
  // A frame with sequence 1 starts a new reply: earlier packets are dropped and its total becomes
  // the count to reach.
  if (seq == 1) {
    stat_packets.clear();
    stat_total = total;
  }
  // Packets are counted, not their numbers: with a total of 3, the third packet added after
  // sequence 1 returns true.
  stat_packets.push_back(StatPacket{seq, std::move(frame)});
  // Compared as unsigned so that a negative total never completes.
  return stat_packets.size() >= static_cast<std::size_t>(static_cast<unsigned>(stat_total));
}

std::vector<LinkCaches::StatPacket> LinkCaches::take_stat_packets() {
  std::lock_guard lk(stat_mutex);
  std::vector<StatPacket> out = std::move(stat_packets);
  // The moved-from vector is cleared so that the cache is surely empty for the next reply.
  stat_packets.clear();
  stat_total = 0;
  return out;
}

void LinkCaches::clear_stat_cache() {
  std::lock_guard lk(stat_mutex);
  stat_packets.clear();
  stat_total = 0;
}

std::vector<PointInfo> LinkCaches::begin_stat_round(const tagTime& t, const std::vector<PointInfo>& points) {
  std::lock_guard lk(stat_mutex);
  stat_round_time = t;
  std::vector<PointInfo> ask;
  for (const PointInfo& p : points) {
    auto it = stat_published.find(static_cast<std::uint16_t>(p.nCpuNo));
    // A point is asked for when this link never published it or its last published time differs
    // from t; for example, a point published at t is skipped and one published at an earlier time
    // is asked again.
    if (it == stat_published.end() || !(it->second == t)) ask.push_back(p);
  }
  return ask;
}

void LinkCaches::mark_stat_published(std::uint16_t cpu_no) {
  std::lock_guard lk(stat_mutex);
  // Without a round begun, or after forget_stat_rounds, nothing is recorded.
  if (stat_round_time) stat_published[cpu_no] = *stat_round_time;
}

void LinkCaches::forget_stat_rounds() {
  std::lock_guard lk(stat_mutex);
  stat_round_time.reset();
  stat_published.clear();
}

// --- point float cache ---------------------------------------------------

bool LinkCaches::add_float_data(std::uint16_t cpu_no, int part, std::unique_ptr<tagPqData_Float> record) {
  // A part outside 0..3 or a null record is refused with false, and the cache is left as it was.
  if (part < 0 || part > 3 || !record) return false;
  std::unique_ptr<tagPqData_Float> replaced;  // a repeated part's old record is freed after the lock
  std::lock_guard lk(float_mutex);
  // The point's first part creates an all-null entry.
  StatParts& entry = float_cache[cpu_no];
  replaced = std::exchange(entry[static_cast<std::size_t>(part)], std::move(record));
  // A repeated part replaces the old record and is not counted twice; after parts 0, 1 and 2,
  // adding part 3 returns true.
  return std::all_of(entry.begin(), entry.end(), [](const auto& p) { return p != nullptr; });
}

LinkCaches::StatParts LinkCaches::take_float_data(std::uint16_t cpu_no) {
  std::lock_guard lk(float_mutex);
  auto it = float_cache.find(cpu_no);
  if (it == float_cache.end()) return {};
  StatParts out = std::move(it->second);
  float_cache.erase(it);
  return out;
}

void LinkCaches::clear_float_cache() {
  std::lock_guard lk(float_mutex);
  float_cache.clear();
}

// --- real-time cache -----------------------------------------------------

void LinkCaches::add_realtime_packet(std::uint8_t index, std::vector<unsigned char> data) {
  std::lock_guard lk(realtime_mutex);
  realtime_packets.push_back(RealtimePacket{index, std::move(data)});
}

std::vector<LinkCaches::RealtimePacket> LinkCaches::take_realtime_packets() {
  std::lock_guard lk(realtime_mutex);
  std::vector<RealtimePacket> out = std::move(realtime_packets);
  realtime_packets.clear();
  return out;
}

void LinkCaches::clear_realtime_cache() {
  std::lock_guard lk(realtime_mutex);
  realtime_packets.clear();
}

// --- file download cache -------------------------------------------------

void LinkCaches::add_file_packet(int frame_no, const unsigned char* bytes, std::size_t len) {
  std::lock_guard lk(file_mutex);
  // The bytes are copied, so the caller may reuse its buffer after the call.
  file_packets.push_back(FileDownloadPacket{frame_no, std::vector<unsigned char>(bytes, bytes + len)});
  file_bytes += len;
}

std::vector<LinkCaches::FileDownloadPacket> LinkCaches::take_file_blocks() {
  std::lock_guard lk(file_mutex);
  // Orders the blocks by frame number and keeps arrival order among equal numbers; for example, 3,
  // 1, 3' becomes 1, 3, 3'.
  std::stable_sort(file_packets.begin(), file_packets.end(),
                   [](const FileDownloadPacket& a, const FileDownloadPacket& b) { return a.frame_no < b.frame_no; });
  std::vector<FileDownloadPacket> out = std::move(file_packets);
  file_packets.clear();
  file_bytes = 0;
  return out;
}

std::vector<std::vector<unsigned char>> LinkCaches::take_file_packets() {
  // Callers get the data in block order, without the block numbers.
  std::vector<FileDownloadPacket> blocks = take_file_blocks();
  std::vector<std::vector<unsigned char>> out;
  out.reserve(blocks.size());
  for (auto& p : blocks) out.push_back(std::move(p.data));
  return out;
}

std::size_t LinkCaches::cached_file_bytes() {
  std::lock_guard lk(file_mutex);
  return file_bytes;
}

void LinkCaches::set_current_filename(const std::string& name) {
  std::lock_guard lk(file_mutex);
  current_filename = name;
}

std::string LinkCaches::get_current_filename() {
  std::lock_guard lk(file_mutex);
  return current_filename;
}
