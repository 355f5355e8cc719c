/*
 * Turns terminal replies into platform messages: it builds the statistics part requests per point,
 * joins numbered reply frames into a raw statistics record, scales it by PT/CT, and fills the
 * real-time record from its numbered packets. Both assembly paths stable-sort by packet number
 * first, so frames with the same number keep their arrival order. Each finished record becomes a
 * JSON message carrying Base64 float lists, Delta when pttype is 1 and Star otherwise, queued on
 * the statistics or real-time topic.
 */
#include "device/pq_decode.h"

#include <iostream>

#include "core/config.h"
#include "core/data_message.h"
#include "device/frame.h"
#include "events/local_time.h"
#include "log/terminal_lines.h"

namespace {

// Byte 10 of a statistics reply frame holds its frame number; a frame of 10 bytes or fewer has
// none, and stat_frame_number returns -1.
constexpr std::size_t kStatFrameNumberOffset = 10;
// A real-time body opens with the point, the packet number and two further bytes that are skipped
// before the packet's data.
constexpr std::size_t kRealtimeHeaderSize = 4;

void sort_by_number(std::vector<PacketView>& packets) {
  std::stable_sort(packets.begin(), packets.end(),
                   [](const PacketView& a, const PacketView& b) { return a.number < b.number; });
}

queue_data_t make_queue_item(const std::string& topic, std::string text) {
  queue_data_t item;
  item.monitor_no = 1;
  item.strTopic = topic;
  item.strText = std::move(text);
  item.mp_id = "test";
  return item;
}

}  // namespace

std::time_t ConvertToTimestamp(const tagTime& t) {
  return local_time_to_epoch(t.year, t.month, t.day, t.hour, t.minute, t.second);
}

// SetStructBuf leaves the time untouched when fewer than 12 bytes remain, so a short body yields
// the default 1970-01-01 00:00:00.
tagTime decode_stat_time(const unsigned char* body, std::size_t len) {
  tagTime t;
  t.SetStructBuf(body, len, 0);
  return t;
}

// Requests go out point by point, parts 0 to kStatPartsPerPoint - 1 for each, so 3 points give 3 *
// kStatPartsPerPoint requests in that order.
std::vector<std::vector<unsigned char>> build_stat_part_requests(const tagTime& time,
                                                                 const std::vector<PointInfo>& points) {
  std::vector<std::vector<unsigned char>> out;
  out.reserve(points.size() * kStatPartsPerPoint);
  for (const PointInfo& p : points) {
    for (unsigned short part = 0; part < kStatPartsPerPoint; ++part) {
      out.push_back(generate_statequerystat_message(time, static_cast<unsigned short>(p.nCpuNo), part));
    }
  }
  return out;
}

int stat_frame_number(const unsigned char* frame, std::size_t len) {
  if (frame == nullptr || len <= kStatFrameNumberOffset) return -1;
  return frame[kStatFrameNumberOffset];
}

bool assemble_stat_record(std::vector<PacketView> frames, const std::string& terminal_id, tagPqData& out) {
  sort_by_number(frames);
  std::vector<unsigned char> joined;
  joined.reserve(tagPqData::kWireSize + 64);
  for (const PacketView& f : frames) {
    // A frame is skipped when its big-endian length at offset 4 plus 8 exceeds its size (a length
    // of 100 needs at least 108 bytes); later bodies are then joined without its bytes.
    if (f.data == nullptr || f.size <= 5 || f.size < static_cast<std::size_t>(be16(f.data + 4)) + 8) {
      terminal_warn(terminal_id, "Failed to parse packet " + std::to_string(f.number) + " for device " + terminal_id + "\n");
      continue;
    }
    ReplyView reply;
    view_reply(f.data, f.size, reply);
    if (reply.body_len > 0) joined.insert(joined.end(), reply.body, reply.body + reply.body_len);
  }
  // The joined bodies must reach 8034 bytes for the record to be read; any bytes past that are
  // ignored.
  if (!out.SetStructBuf(joined.data(), joined.size(), 0)) {
    terminal_warn(terminal_id, "Failed to assemble tagPqData for device " + terminal_id + "\n");
    return false;
  }
  return true;
}

tagPqData_Float scale_stat_record(const tagPqData& raw, float pt, float ct) {
  tagPqData_Float f;
  f.SetFloatValue(raw, pt, ct);
  f.cpu_no = raw.cpu_no;
  f.part = raw.part;
  return f;
}

queue_data_t build_stat_message(const std::string& mac, const StatPartRefs& parts, int pttype) {
  // The timestamp and cpu_no of the message come from the third part, and dataAttr numbers the
  // parts 1 to 4 in array order.
  const std::time_t when = ConvertToTimestamp(parts[2]->time);
  std::vector<DataArrayItem> items;
  items.reserve(parts.size());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    DataArrayItem item;
    item.dataAttr = static_cast<int>(i) + 1;
    item.dataTimeSec = when;
    item.dataTimeUSec = 0;
    item.dataTag = 0;
    item.data = pttype == 1 ? parts[i]->ConvertToBase64_Delta() : parts[i]->ConvertToBase64_Star();
    item.data_is_base64 = true;
    items.push_back(std::move(item));
  }
  std::string text = generate_json(normalize_mac(mac), -1, 1, 1, kDataMsgType, parts[2]->cpu_no, kDataTypeMeasure,
                                   kDataAttrStat, 1, std::move(items));
  return make_queue_item(TOPIC_STAT, std::move(text));
}

queue_data_t build_stat_message(const std::string& mac, const std::array<tagPqData_Float, 4>& parts, int pttype) {
  return build_stat_message(mac, StatPartRefs{&parts[0], &parts[1], &parts[2], &parts[3]}, pttype);
}

bool decode_realtime_header(const unsigned char* body, std::size_t len, RealtimeHeader& out) {
  if (body == nullptr || len < kRealtimeHeaderSize) return false;
  out.point = body[0];
  out.packet = body[1];
  out.data = body + kRealtimeHeaderSize;
  out.data_len = len - kRealtimeHeaderSize;
  return true;
}

int realstat_requested_packet(const std::vector<unsigned char>& request) {
  // payload: 0-2 zero, 3 point, 4 packet number
  constexpr std::size_t kPacketAt = frame_layout::kPayloadOffset + 4;
  // Returns -1 unless the request is longer than kPacketAt + 2 bytes and carries the real-time
  // function code.
  if (request.size() <= kPacketAt + 2 || request[frame_layout::kCodeOffset] != kFnRealStat) return -1;
  return request[kPacketAt];
}

RealtimeChainStep realtime_chain_step(int asked, int got) {
  // A reply with a number other than the one asked ends the chain: asked 3, got 4 gives Abort;
  // asked 3, got 3 gives RequestNext unless 3 is the last packet.
  if (asked < 1 || asked > kRealtimePackets || got != asked) return RealtimeChainStep::Abort;
  return got == kRealtimePackets ? RealtimeChainStep::Complete : RealtimeChainStep::RequestNext;
}

std::string realtime_chain_abort_line(const std::string& device_id, int asked, int got) {
  return "[Device " + device_id + "] Real-time packet " + std::to_string(got) + " received while packet " +
         std::to_string(asked) + " was requested; real-time chain ended";
}

RealtagPqDate_float assemble_realtime_record(std::vector<PacketView> packets) {
  sort_by_number(packets);
  RealtagPqDate_float rec;
  // A refused packet leaves its values at zero, and a later packet with the same number overwrites
  // an earlier one.
  for (const PacketView& p : packets) {
    if (p.number == 1) rec.ParsePacket1(p.data, p.size);
    else rec.ParsePacketN(p.number, p.data, p.size);  // refuses 0, >6 and short packets
  }
  return rec;
}

queue_data_t build_realtime_message(const std::string& mac, int point, const RealtagPqDate_float& record,
                                    int pttype) {
  std::vector<DataArrayItem> items(1);
  items[0].dataAttr = 1;
  items[0].dataTimeSec = ConvertToTimestamp(record.time);
  items[0].dataTimeUSec = 0;
  items[0].dataTag = 0;
  items[0].data = pttype == 1 ? record.ConvertToBase64_Delta() : record.ConvertToBase64_Star();
  items[0].data_is_base64 = true;
  std::string text = generate_json(normalize_mac(mac), -1, 1, 1, kDataMsgType, point, kDataTypeMeasure,
                                   kDataAttrRealtime, 1, std::move(items));
  return make_queue_item(TOPIC_RTDATA, std::move(text));
}
