// Entry of the decoder: login replies, unsolicited reports, and the dispatch
// by request state. The statistics, real-time and status branches are in
// measurement_replies.cpp and status_replies.cpp, the reports in
// event_reports.cpp, files in file_replies.cpp and values in value_replies.cpp.
#include "device/frame_dispatch.h"

#include <iostream>

#include "device/client_manager.h"
#include "device/cloud_reply_sink.h"
#include "device/frame.h"
#include "device/reply_branches.h"
#include "log/terminal_lines.h"

namespace {

// Function codes of the two unsolicited reports; they are handled whatever request is waiting.
constexpr unsigned char kReportEventLog = 0x16;
constexpr unsigned char kReportWaveFile = 0x17;

// Login replies start EB 90 EB 90, so they are told apart before any function code is read.
bool is_login_reply(const unsigned char* d, unsigned long len) {
  return len >= 4 && d[0] == 0xEB && d[1] == 0x90 && d[2] == 0xEB && d[3] == 0x90;
}

// Byte 8 must be 1, otherwise the device is restarted. Byte 19 then decides: 0x10 sets cloud
// status 1 and asks for the version, and 0x00 restarts the device. Any other value only logs bytes
// 16..19 as decimal numbers run together.
void handle_login_reply(ClientManager& mgr, const ReplyFrame& f) {
  if (f.len < 20) return;  // too short for the status bytes: dropped
  const unsigned char* d = f.data;
  if (d[8] != 1) {
    terminal_say(f.device_id, "cloud login: " + f.mac + " state: error!\n");
    mgr.restart_device(f.device_id);
    return;
  }
  terminal_say(f.device_id, "cloud login: " + f.mac + " state: " + std::to_string(d[16]) + std::to_string(d[17]) +
                std::to_string(d[18]) + std::to_string(d[19]) + "\n");
  if (d[19] == 0x10) {
    terminal_say(f.device_id, "cloud login: " + f.mac + " state: success!\n");
    mgr.set_cloud_status(f.device_id, 1);
    // The first request after every login asks for the version.
    mgr.read_devversion_action_to_device(f.device_id);
  } else if (d[19] == 0x00) {
    terminal_say(f.device_id, "cloud login: " + f.mac + " state: fail!\n");
    mgr.restart_device(f.device_id);
  }
}

// The reply codes each waiting state accepts. For example READING_FIXEDVALUE takes only 0xA0, and
// the three setting states take 0x40 or 0x41. States not listed accept any code.
bool code_expected(DeviceState state, unsigned char code) {
  switch (state) {
    case READING_STATDATA: return code == 0x26;
    case READING_STATTIME: return code == 0x27;
    case READING_REALSTAT: return code == 0x84;
    case READING_WAVEFILE:
    case READING_FILEDATA: return code == 0x87;
    case READING_FILEMENU: return code == 0x82;
    case READING_FIXEDVALUE: return code == 0xA0;
    case READING_FIXEDDES: return code == 0xA1;
    case READING_INTERFIXEDVALUE: return code == 0xA3;
    case READING_INTERFIXEDDES:
    case READING_CONTROLWORD: return code == 0xA4;
    case SETTING_FIXEDVALUE:
    case SETTING_INTERFIXEDVALUE:
    case SETTING_TIME: return code == 0x40 || code == 0x41;
    case READING_RUNNINGINFO:
    case POLLING_RUNNINGINFO:
    case READING_DEVVERSION: return code == 0x8E;
    default: return true;
  }
}

// Only the states from READING_REALSTAT through SETTING_INTERFIXEDVALUE, by enum order, answer the
// platform with 500. READING_FILEDATA uses the finish callback instead of the plain reply, and a
// missing callback is skipped. In every case the device returns to idle and
// post_message_processing runs.
void handle_unexpected(ClientManager& mgr, const ReplyFrame& f, DeviceState state) {
  // The platform learns of it only when its own command is the one waiting;
  // a file download has then had its answer and ends.
  if (state >= READING_REALSTAT && state <= SETTING_INTERFIXEDVALUE) {
    const auto sink = cloud_reply_sink();
    const auto& reply = state == READING_FILEDATA ? sink->finish_for_state : sink->reply_for_state;
    if (reply) reply(500, f.device_id, state);
  }
  return_to_idle(mgr, f);
  mgr.post_message_processing(f.device_id);
}

// IDLE and CUSTOM_ACTION accept any code without the check. Every other state first checks the
// code against code_expected, then passes the frame to its branch. Remaining states go to
// handle_value_reply, which receives the state.
void dispatch_by_state(ClientManager& mgr, const ReplyFrame& f, DeviceState state) {
  switch (state) {
    case IDLE:
      terminal_say(f.device_id, "IDLE state: Received active report from " + f.mac + "\n");
      mgr.post_message_processing(f.device_id);
      return;
    case CUSTOM_ACTION:
      terminal_say(f.device_id, "CUSTOM_ACTION state: Processing custom response from " + f.mac + "\n");
      return_to_idle(mgr, f);
      mgr.post_message_processing(f.device_id);
      return;
    default:
      break;
  }
  if (!code_expected(state, f.code)) {
    handle_unexpected(mgr, f, state);
    return;
  }
  switch (state) {
    case READING_STATTIME: handle_stat_time_reply(mgr, f); break;
    case READING_STATDATA: handle_stat_data_reply(mgr, f); break;
    case READING_REALSTAT: handle_realtime_reply(mgr, f); break;
    case READING_RUNNINGINFO:
    case POLLING_RUNNINGINFO: handle_running_info_reply(mgr, f); break;
    case READING_DEVVERSION: handle_version_reply(mgr, f); break;
    case SETTING_TIME: handle_clock_ack_reply(mgr, f); break;
    case READING_WAVEFILE:
    case READING_FILEDATA: handle_file_block(mgr, f, state); break;
    case READING_FILEMENU: handle_file_menu(mgr, f); break;
    default: handle_value_reply(mgr, f, state); break;
  }
}

}  // namespace

// Every call refreshes the cloud message time, even for an empty frame. Login replies are
// recognised before the code is read, and reports before the device state is looked up, so neither
// depends on a pending request. Any exception raised while decoding is logged with the device id,
// and the frame is dropped without reaching the caller.
void dispatch_received_frame(ClientManager& mgr, const std::string& mac, const std::string& device_id,
                             const unsigned char* data, unsigned long len) {
  try {
    terminal_say(device_id, "Active connections: " + mac + " id:" + device_id + " size:" + std::to_string(len) + "\n");
    mgr.set_cloudmessage_time(device_id);
    if (len == 0 || data == nullptr) return;

    ReplyFrame f{mac, device_id, data, len};
    if (is_login_reply(data, len)) {
      handle_login_reply(mgr, f);
      return;
    }
    // At most 8 bytes leave no function code at offset 8, so the frame is ignored.
    if (len <= frame_layout::kCodeOffset) return;  // no function code: dropped
    f.code = data[frame_layout::kCodeOffset];
    f.take_body();

    if (f.code == kReportEventLog || f.code == kReportWaveFile) {
      handle_device_report(mgr, f);
      return;
    }

    DeviceState state = IDLE;
    if (!mgr.get_device_state(device_id, state)) {
      terminal_warn(device_id, "Failed to get device state for: " + device_id + "\n");
      return;
    }
    // A state outside IDLE..kDeviceStateMax is logged, and post_message_processing still runs for
    // the device.
    if (state < IDLE || state > kDeviceStateMax) {
      terminal_warn(device_id, "Unknown state: " + std::to_string(state) + " for device " + device_id + "\n");
      mgr.post_message_processing(device_id);
      return;
    }
    dispatch_by_state(mgr, f, state);
  } catch (const std::exception& e) {
    terminal_warn(device_id, "[Device " + device_id + "] Frame dropped, decoding failed: " + e.what() + "\n");
  } catch (...) {
    terminal_warn(device_id, "[Device " + device_id + "] Frame dropped, decoding failed: unknown exception\n");
  }
}

// Takes the strings by value and the bytes as char, and forwards them to the ClientManager
// instance.
void process_received_message(std::string mac, std::string device_id, const char* data, unsigned long len) {
  dispatch_received_frame(ClientManager::instance(), mac, device_id, reinterpret_cast<const unsigned char*>(data),
                          len);
}

// True only for statistics part, statistics time and real-time replies, judged by the code byte.
// Null, short or login frames give false.
bool decodes_without_waiting(const deal_message_t& frame) {
  const auto* d = reinterpret_cast<const unsigned char*>(frame.data);
  if (d == nullptr || frame.len <= frame_layout::kCodeOffset || is_login_reply(d, frame.len)) return false;
  switch (d[frame_layout::kCodeOffset]) {
    case 0x26:  // statistics part
    case 0x27:  // statistics time
    case 0x84:  // real-time packet
      return true;
    default:
      return false;
  }
}

// Same decoding path as process_received_message, for a frame held in a deal_message_t.
void decode_received_frame(deal_message_t& frame) {
  dispatch_received_frame(ClientManager::instance(), frame.mac, frame.device_id,
                          reinterpret_cast<const unsigned char*>(frame.data), frame.len);
}
