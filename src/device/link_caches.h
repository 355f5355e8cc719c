// The per-link caches the decoder fills while a reply spans several frames:
// statistics frames and rounds, the scaled parts of a point's record,
// real-time packets and file blocks. A ClientContext is one of these.
//
// Locks: one mutex per cache (stat_mutex, float_mutex, realtime_mutex,
// file_mutex), each a leaf: never two at once, and never a ledger,
// send-queue or registry lock under them. Every method takes its own lock;
// any thread may call it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/ledger_records.h"
#include "device/measurements.h"

class LinkCaches {
 public:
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

  std::mutex stat_mutex;
  std::vector<StatPacket> stat_packets;
  int stat_total = 0;
  std::optional<tagTime> stat_round_time;                     // the round being asked
  std::unordered_map<std::uint16_t, tagTime> stat_published;  // point -> time last published

  std::mutex float_mutex;
  std::unordered_map<std::uint16_t, StatParts> float_cache;

  std::mutex realtime_mutex;
  std::vector<RealtimePacket> realtime_packets;

  std::mutex file_mutex;
  std::vector<FileDownloadPacket> file_packets;
  std::size_t file_bytes = 0;  // sum of the cached blocks' sizes
  std::string current_filename;
};
