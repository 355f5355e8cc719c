// Statistics and real-time replies turned into data messages.
//
// Pure decoding: these functions take the reply bytes and the point's
// settings and return records, request frames or the send-queue item. The
// dispatcher owns the request states and the per-device caches and calls
// them in this order:
//
// Statistics round
//   reply 0x27:  decode_stat_time(body)            -> tagTime (1970-01-01 if short)
//                build_stat_part_requests(t, pts)  -> 4 requests per point, in
//                                                     point order, parts 0..3
//   reply 0x26:  stat_frame_number(frame)          -> 1..8 (-1: too short, ignore)
//                ... cache the frame until 8 are in ...
//                assemble_stat_record(frames, id)  -> tagPqData (false: drop part)
//                scale_stat_record(raw, pt, ct)    -> tagPqData_Float with cpu/part
//                ... cache per point until parts 0..3 are in ...
//                build_stat_message(mac, parts, pttype) -> queue_data_t for TOPIC_STAT
//
// Real-time chain (at most six packets, one request each)
//   reply 0x84:  decode_realtime_header(body)      -> point, packet number, data
//                realtime_chain_step(asked, got)   -> RequestNext / Complete / Abort
//                  asked = realstat_requested_packet(current request frame)
//                  RequestNext: send generate_realstat_message(point, got + 1, 1)
//                  Abort: print realtime_chain_abort_line(), empty the cache,
//                         return to IDLE (a device cannot drive the chain on)
//                  The cache is emptied when packet 1 arrives and when the
//                  link closes, so it never holds more than one chain.
//                assemble_realtime_record(packets) -> RealtagPqDate_float
//                build_realtime_message(mac, point, rec, pttype) -> queue_data_t for TOPIC_RTDATA
//
// Packets are passed as PacketView {number, bytes}; packet_views() adapts any
// vector of structs with a number member and a byte-vector member `data`.
//
// Every function here is reentrant; the only shared state read is the topic
// settings (TOPIC_STAT, TOPIC_RTDATA).
#pragma once

#include <array>
#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

#include "core/ledger_records.h"
#include "core/send_queue.h"
#include "device/measurements.h"

inline constexpr unsigned char kReplyStatData = 0x26;
inline constexpr unsigned char kReplyStatTime = 0x27;
inline constexpr unsigned char kReplyRealStat = 0x84;
inline constexpr int kStatFramesPerPart = 8;
inline constexpr int kStatPartsPerPoint = 4;
inline constexpr int kRealtimePackets = 6;
// Header values of every data message.
inline constexpr int kDataMsgType = 4866;  // 0x1302
inline constexpr int kDataTypeMeasure = 4;
inline constexpr int kDataAttrStat = 2;
inline constexpr int kDataAttrRealtime = 1;

struct PacketView {
  int number = 0;
  const unsigned char* data = nullptr;
  std::size_t size = 0;
};

template <class Packet, class Number>
std::vector<PacketView> packet_views(const std::vector<Packet>& packets, Number Packet::*number) {
  std::vector<PacketView> out;
  out.reserve(packets.size());
  for (const Packet& p : packets) out.push_back({static_cast<int>(p.*number), p.data.data(), p.data.size()});
  return out;
}

// The six time fields as local time (the zone's own daylight-saving rule);
// -1 when mktime fails.
std::time_t ConvertToTimestamp(const tagTime& t);

// --- statistics -----------------------------------------------------------
tagTime decode_stat_time(const unsigned char* body, std::size_t len);
std::vector<std::vector<unsigned char>> build_stat_part_requests(const tagTime& time,
                                                                 const std::vector<PointInfo>& points);
// Frame number of a statistics frame (frame offset 10), -1 when too short.
int stat_frame_number(const unsigned char* frame, std::size_t len);
// Joins the bodies of the part's frames in frame-number order and reads the
// raw record. Frames too short for their length field are skipped with
// "Failed to parse packet <n> for device <id>" on stderr; a joined record
// that is too short prints "Failed to assemble tagPqData for device <id>"
// and returns false.
bool assemble_stat_record(std::vector<PacketView> frames, const std::string& terminal_id, tagPqData& out);
// Scales by the point's ratios and copies the CPU and part numbers across.
tagPqData_Float scale_stat_record(const tagPqData& raw, float pt, float ct);
// One message for the four parts (index = part number, none null). The
// message time and clDid are those of part 2. pttype 1 uses the Delta list,
// else Star.
using StatPartRefs = std::array<const tagPqData_Float*, 4>;
queue_data_t build_stat_message(const std::string& mac, const StatPartRefs& parts, int pttype);
// The same for four parts held side by side.
queue_data_t build_stat_message(const std::string& mac, const std::array<tagPqData_Float, 4>& parts, int pttype);

// --- real time --------------------------------------------------------------
struct RealtimeHeader {
  unsigned char point = 0;
  unsigned char packet = 0;
  const unsigned char* data = nullptr;  // body offset 4 on
  std::size_t data_len = 0;
};
// False when the body is shorter than 4 bytes (no packet: ignore the frame).
bool decode_realtime_header(const unsigned char* body, std::size_t len, RealtimeHeader& out);
// Packet number asked for by a real-time request frame; -1 for any other frame.
int realstat_requested_packet(const std::vector<unsigned char>& request);
enum class RealtimeChainStep { RequestNext, Complete, Abort };
RealtimeChainStep realtime_chain_step(int asked, int got);
std::string realtime_chain_abort_line(const std::string& device_id, int asked, int got);
// Applies the packets in packet-number order: packet 1 must hold 248 bytes,
// packets 2..6 612; shorter ones and numbers outside 1..6 are skipped, so
// their values keep the default zeros.
RealtagPqDate_float assemble_realtime_record(std::vector<PacketView> packets);
queue_data_t build_realtime_message(const std::string& mac, int point, const RealtagPqDate_float& record,
                                    int pttype);
