// The decoder's branches, one per kind of reply (internal to the decoder).
//
// Each branch runs on the thread whose turn it is to decode, takes no lock of its
// own across a ClientManager call, and ends with its own state change and
// post-processing.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "device/device_state.h"
#include "device/frame.h"

class ClientManager;

// One received frame as the branches see it. The reply body (frame offset
// 12 on, length field - 4 bytes) is taken only when the frame holds it
// whole; otherwise it is empty.
struct ReplyFrame {
  const std::string& mac;
  const std::string& device_id;
  const unsigned char* data;
  std::size_t len;
  unsigned char code = 0;
  const unsigned char* body = nullptr;
  std::size_t body_len = 0;

  void take_body() {
    if (len <= 5) return;
    const std::size_t length_field = be16(data + 4);
    if (length_field <= 4 || len < length_field + 8) return;
    body = data + frame_layout::kBodyOffset;
    body_len = length_field - 4;
  }
  std::vector<unsigned char> bytes() const { return std::vector<unsigned char>(data, data + len); }
};

// change_device_state(id, IDLE, empty frame).
void return_to_idle(ClientManager& mgr, const ReplyFrame& f);

void handle_stat_time_reply(ClientManager& mgr, const ReplyFrame& f);
void handle_stat_data_reply(ClientManager& mgr, const ReplyFrame& f);
void handle_realtime_reply(ClientManager& mgr, const ReplyFrame& f);
void handle_running_info_reply(ClientManager& mgr, const ReplyFrame& f);
void handle_version_reply(ClientManager& mgr, const ReplyFrame& f);
void handle_clock_ack_reply(ClientManager& mgr, const ReplyFrame& f);

// The unsolicited event-log (0x16) and waveform-file (0x17) reports; no
// request state is looked at or changed.
void handle_device_report(ClientManager& mgr, const ReplyFrame& f);
// A file block in READING_WAVEFILE or READING_FILEDATA.
void handle_file_block(ClientManager& mgr, const ReplyFrame& f, DeviceState state);
// A directory listing in READING_FILEMENU.
void handle_file_menu(ClientManager& mgr, const ReplyFrame& f);
// Fixed values, descriptions, internal values, control words and write
// acknowledgements, by the state they answer.
void handle_value_reply(ClientManager& mgr, const ReplyFrame& f, DeviceState state);
