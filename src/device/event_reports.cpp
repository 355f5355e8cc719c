// The decoder's branch for the two reports a terminal sends on its own: an
// event is recorded at its point and queued for the web service at once; a
// waveform-file report opens a file group and queues one download per file.
#include <iostream>
#include <sstream>

#include "device/client_manager.h"
#include "device/event_records.h"
#include "device/reply_branches.h"
#include "events/event_report_queue.h"
#include "events/waveform_groups.h"
#include "log/log.h"
#include "log/terminal_lines.h"

namespace {

// Console labels of the event line, GBK-encoded as the operators' consoles
// expect: "事件类型: ", ", 持续时间: ", ", 特征幅值: ", ", 时间戳: ".
constexpr const char* kLabelType = "\xCA\xC2\xBC\xFE\xC0\xE0\xD0\xCD\x3A\x20";
constexpr const char* kLabelDuration = "\x2C\x20\xB3\xD6\xD0\xF8\xCA\xB1\xBC\xE4\x3A\x20";
constexpr const char* kLabelAmplitude = "\x2C\x20\xCC\xD8\xD5\xF7\xB7\xF9\xD6\xB5\x3A\x20";
constexpr const char* kLabelTime = "\x2C\x20\xCA\xB1\xBC\xE4\xB4\xC1\x3A\x20";

void handle_event_log(ClientManager& mgr, const ReplyFrame& f) {
  const NewTaglogbuffer log = decode_event_log(f.body, f.body_len);
  if (!is_possible_device_time(log.time)) {
    // Never reported as another time: a month 13 would read as January.
    const std::string line = "[Device " + f.device_id + "] event of point " + std::to_string(log.cpu_no) +
                             " refused: impossible device time " + device_time_text(log.time);
    terminal_warn(f.device_id, line + "\n");
    const std::string key = "monitor." + f.device_id + "." + std::to_string(log.cpu_no) + ".DATA";
    log_warn(key.c_str(), line.c_str());
    return;
  }
  std::string scale;
  int pttype = 0;
  float pt = 1.0f;
  float ct = 1.0f;
  const bool have_scale = mgr.get_point_scale_and_pttype(f.device_id, log.cpu_no, scale, pttype) != 0;
  const bool have_ratio = mgr.get_pt_ct_ratio(f.device_id, log.cpu_no, pt, ct);
  if (!have_scale || !have_ratio) {
    terminal_warn(f.device_id, "Failed to get point parameters for: " + f.mac + "\n");
    return;
  }
  const QVVRRecord rec =
      DynamicLog_GetQVVRRecordFromLogBuffer(scale, static_cast<unsigned int>(pttype), pt, log);
  std::ostringstream line;
  line << kLabelType << rec.type << kLabelDuration << rec.duration << "s" << kLabelAmplitude << rec.amplitude
       << " pu" << kLabelTime << rec.time << "ms\n";
  terminal_say(f.device_id, line.str());

  // Kept at the point so the event's waveform files can be paired with it.
  qvvr_data ev;
  ev.used = true;
  ev.type = rec.type;
  ev.time = static_cast<std::uint64_t>(rec.time);
  ev.per = rec.duration;
  ev.amp = rec.amplitude;
  ev.phase = static_cast<int>(rec.phase);
  record_qvvr_event(f.device_id, log.cpu_no, ev);

  queue_qvvr_report(f.device_id, log.cpu_no, rec.amplitude, rec.duration, rec.time, rec.type,
                    static_cast<int>(rec.phase), "");
}

void handle_waveform_report(ClientManager& mgr, const ReplyFrame& f) {
  if (f.body_len < 2) return;  // names no file
  const std::uint8_t kind = f.body[0];
  const std::uint8_t cpu_no = f.body[1];
  const std::string raw(reinterpret_cast<const char*>(f.body + 2), f.body_len - 2);
  const std::vector<std::string> names = waveform_file_names(kind, raw);

  std::string line = "Generated filenames: ";
  for (const std::string& n : names) line += n + " ";
  terminal_say(f.device_id, line + "\n");

  assign_qvvr_file_list(f.device_id, cpu_no, names);
  for (const std::string& n : names) {
    mgr.add_action_to_device(f.device_id, READING_WAVEFILE, generate_downloadfile_message(1, n));
    terminal_say(f.device_id, "Added download request for: " + n + "\n");
  }
  DeviceState state = IDLE;
  if (!mgr.get_device_state(f.device_id, state)) {
    terminal_warn(f.device_id, "Failed to get device state for: " + f.device_id + "\n");
    return;
  }
  if (state == IDLE) mgr.post_message_processing(f.device_id);
}

}  // namespace

void handle_device_report(ClientManager& mgr, const ReplyFrame& f) {
  if (f.code == 0x16) {
    handle_event_log(mgr, f);
  } else {
    handle_waveform_report(mgr, f);
  }
}
