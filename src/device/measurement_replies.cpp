// Statistics and real-time replies: collect the frames of a record in the
// device's caches, decode it and put the data message on the send queue.
#include <algorithm>
#include <iostream>
#include <memory>

#include "core/send_queue.h"
#include "device/client_manager.h"
#include "device/pq_decode.h"
#include "device/reply_branches.h"
#include "log/terminal_lines.h"

void return_to_idle(ClientManager& mgr, const ReplyFrame& f) { mgr.change_device_state(f.device_id, IDLE, {}); }

namespace {

void end_request(ClientManager& mgr, const ReplyFrame& f) {
  return_to_idle(mgr, f);
  mgr.post_message_processing(f.device_id);
}

int point_pttype(ClientManager& mgr, const std::string& device_id, std::uint16_t cpu_no) {
  std::string scale;
  int pttype = 0;
  if (!mgr.get_point_scale_and_pttype(device_id, cpu_no, scale, pttype)) pttype = 0;
  return pttype;
}

}  // namespace

void handle_stat_time_reply(ClientManager& mgr, const ReplyFrame& f) {
  std::vector<PointInfo> points;
  if (!mgr.get_device_points(f.mac, points) || points.empty()) {
    end_request(mgr, f);
    return;
  }
  const tagTime t = decode_stat_time(f.body, f.body_len);
  // Only the points whose record of this time has not been published yet:
  // an unchanged time asks for nothing, so no record is published twice.
  std::vector<PointInfo> ask;
  if (!mgr.with_device(f.device_id, [&](ClientContext& c) { ask = c.begin_stat_round(t, points); }) || ask.empty()) {
    end_request(mgr, f);
    return;
  }
  const std::vector<std::vector<unsigned char>> requests = build_stat_part_requests(t, ask);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (i == 0)
      mgr.change_device_state(f.device_id, READING_STATDATA, requests[i]);
    else
      mgr.add_action_to_device(f.device_id, READING_STATDATA, requests[i]);
  }
  mgr.post_message_processing(f.device_id);
}

void handle_stat_data_reply(ClientManager& mgr, const ReplyFrame& f) {
  const int seq = stat_frame_number(f.data, f.len);
  if (seq < 0) return;
  terminal_say(f.device_id, "mac: " + f.mac + " count" + std::to_string(seq) + "\n");
  if (!mgr.add_stat_packet_to_device(f.device_id, f.bytes(), seq, kStatFramesPerPart)) return;

  const std::vector<ClientContext::StatPacket> frames = mgr.get_and_clear_stat_packets(f.device_id);
  tagPqData raw;
  if (!assemble_stat_record(packet_views(frames, &ClientContext::StatPacket::seq), f.device_id, raw)) {
    end_request(mgr, f);
    return;
  }
  terminal_say(f.device_id, "Successfully assembled tagPqData for device: " + f.device_id + "\n");

  float pt = 1.0f;
  float ct = 1.0f;
  if (!mgr.get_pt_ct_ratio(f.device_id, raw.cpu_no, pt, ct)) {
    terminal_warn(f.device_id, "Failed to get PT/CT ratio for device: " + f.mac +
                  " lineno: " + std::to_string(static_cast<std::int16_t>(raw.cpu_no)) + "\n");
    end_request(mgr, f);
    return;
  }
  if (!mgr.add_float_data_to_device(f.device_id, raw.cpu_no, raw.part,
                                    std::make_unique<tagPqData_Float>(scale_stat_record(raw, pt, ct)))) {
    end_request(mgr, f);  // the next part request goes out
    return;
  }

  const ClientContext::StatParts parts = mgr.get_and_clear_float_data(f.device_id, raw.cpu_no);
  StatPartRefs refs{};
  for (std::size_t i = 0; i < parts.size(); ++i) refs[i] = parts[i].get();
  if (std::find(refs.begin(), refs.end(), nullptr) != refs.end()) {
    end_request(mgr, f);  // the link closed and cleared the cache meanwhile: nothing whole to publish
    return;
  }
  queue_data_t item = build_stat_message(f.mac, refs, point_pttype(mgr, f.device_id, raw.cpu_no));
  enqueue_send(std::move(item));
  mgr.with_device(f.device_id, [&](ClientContext& c) { c.mark_stat_published(raw.cpu_no); });
  end_request(mgr, f);
}

void handle_realtime_reply(ClientManager& mgr, const ReplyFrame& f) {
  RealtimeHeader hdr;
  if (!decode_realtime_header(f.body, f.body_len, hdr)) return;  // no packet in it

  std::vector<unsigned char> request;
  mgr.with_device(f.device_id, [&](ClientContext& c) { request = c.get_current_packet(); });
  const int asked = realstat_requested_packet(request);
  const RealtimeChainStep step = realtime_chain_step(asked, hdr.packet);
  if (step == RealtimeChainStep::Abort) {
    // A device must never drive the chain on by itself.
    terminal_warn(f.device_id, realtime_chain_abort_line(f.device_id, asked, hdr.packet) + "\n");
    mgr.with_device(f.device_id, [](ClientContext& c) { c.clear_realtime_cache(); });
    end_request(mgr, f);
    return;
  }

  mgr.with_device(f.device_id, [&](ClientContext& c) {
    if (hdr.packet == 1) c.clear_realtime_cache();  // a new chain starts clean
    c.add_realtime_packet(hdr.packet, std::vector<unsigned char>(hdr.data, hdr.data + hdr.data_len));
  });

  if (step == RealtimeChainStep::RequestNext) {
    mgr.change_device_state(f.device_id, READING_REALSTAT,
                            generate_realstat_message(hdr.point, static_cast<unsigned char>(hdr.packet + 1), 1));
    mgr.post_message_processing(f.device_id);
    return;
  }

  std::vector<ClientContext::RealtimePacket> packets;
  mgr.with_device(f.device_id, [&](ClientContext& c) { packets = c.take_realtime_packets(); });
  const RealtagPqDate_float record = assemble_realtime_record(packet_views(packets, &ClientContext::RealtimePacket::index));
  queue_data_t item = build_realtime_message(f.mac, hdr.point, record, point_pttype(mgr, f.device_id, hdr.point));
  // The device returns to IDLE while the message is being queued, so a
  // consumer that sees the message also sees the device free.
  enqueue_send(std::move(item), [&] { return_to_idle(mgr, f); });
  mgr.post_message_processing(f.device_id);
}
