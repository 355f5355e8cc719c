/*
 * Builds the JSON text, the event key and the log lines of a transient-event report, formats its
 * start time, judges the web service's answer, and prints that answer to the console or to a
 * terminal's share. make_qvvr_report joins the other builders. The same millisecond start time
 * gives the report's readable startTime and, cut down to its digits by FormatTimeForFilename, part
 * of the event key that the cache keys on. judge_qvvr_answer orders its checks so that an empty
 * reply counts as no answer before the status is looked at.
 */
#include "events/event_report.h"

#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>

#include "core/console_sink.h"
#include "core/outside_json.h"
#include "core/process_globals.h"
#include "ledger/web_client.h"
#include "log/log.h"
#include "log/terminal_lines.h"

using nlohmann::json;

namespace {

// Fills a fixed 1024-byte buffer through format_log_msg, with two text arguments passed as C
// strings.
std::string log_text(const char* fmt, const std::string& a, const std::string& b) {
  char buf[1024];
  format_log_msg(buf, sizeof buf, fmt, a.c_str(), b.c_str());
  return buf;
}

// A "code" that says the service took the report: 200 or 0, as a number or
// a text. Other services' success codes are not known here.
bool success_code(const json& code) {
  // Numbers are compared by value, so 200, 200.0 and "200" all count as success; the text "200.0"
  // does not.
  if (code.is_number_integer() || code.is_number_unsigned()) {
    const auto v = code.get<long long>();
    return v == 200 || v == 0;
  }
  if (code.is_number_float()) {
    const double v = code.get<double>();
    return v == 200.0 || v == 0.0;
  }
  if (code.is_string()) {
    const std::string& v = code.get_ref<const std::string&>();
    return v == "200" || v == "0";
  }
  return false;
}

}  // namespace

std::string qvvr_cache_dir() { return FRONT_PATH + "/dat/qvvr/"; }

std::string qvvr_bad_dir() { return FRONT_PATH + "/dat/qvvr_bad/"; }

std::string format_qvvr_start_time(int64_t ms) {
  // Floor division: -500 ms is the second before the epoch and 500 ms.
  int64_t secs = ms / 1000;
  int64_t milli = ms % 1000;
  // Example: ms = -1500 gives secs -1 and milli -500, corrected to secs -2 and milli 500, which is
  // 1.5 s before the epoch.
  if (milli < 0) {
    milli += 1000;
    secs -= 1;
  }
  const time_t t = static_cast<time_t>(secs);
  std::tm tm_local{};
  // localtime_r makes the text depend on the process's time zone.
  localtime_r(&t, &tm_local);
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm_local);
  char out[96];
  // The milliseconds are always three digits. Example: 1754566628692 ms gives the local second of
  // 1754566628 followed by ".692".
  std::snprintf(out, sizeof out, "%s.%03d", stamp, static_cast<int>(milli));
  return out;
}

std::string build_qvvr_report(const std::string& dev_id, uint16_t cpu_no, double mag, double dur,
                              int64_t start_tm, int dis_kind, int phase, const std::string& wavepath) {
  json report = {
      {"CpuNo", cpu_no},
      {"amplitude", mag},
      {"devId", dev_id},
      {"duration", dur},
      {"eventType", dis_kind},
      {"phase", phase},
      {"startTime", format_qvvr_start_time(start_tm)},
      {"wavePath", wavepath},
  };
  // Bytes that are not UTF-8 (from a device or ledger text) are replaced
  // rather than losing the whole report.
  return report.dump(4, ' ', false, json::error_handler_t::replace);
}

QvvrReport make_qvvr_report(const std::string& dev_id, uint16_t cpu_no, double mag, double dur, int64_t start_tm,
                            int dis_kind, int phase, const std::string& wavepath) {
  QvvrReport r;
  const std::string point = std::to_string(cpu_no);
  r.text = build_qvvr_report(dev_id, cpu_no, mag, dur, start_tm, dis_kind, phase, wavepath);
  // Event key: device, point, the digits of the formatted start time and the kind. Example: device
  // "d", cpu 6 and kind 1 give "d-6-<17 digits of the local time>-1".
  r.event = dev_id + "-" + point + "-" + FormatTimeForFilename(format_qvvr_start_time(start_tm)) + "-" +
            std::to_string(dis_kind);
  r.log_key = "monitor." + dev_id + "." + point + ".DATA";
  r.no_answer_log = log_text("【ERROR】暂态接口无响应,无法上送装置%s监测点%s的暂态事件", dev_id, point);
  r.bad_answer_log = log_text("【ERROR】暂态接口响应异常,无法上送装置%s监测点%s的暂态事件", dev_id, point);
  r.terminal_id = dev_id;
  r.refusal_is_bad_answer = true;
  return r;
}

QvvrAnswer judge_qvvr_answer(long status, const std::string& reply) {
  // An empty reply wins over any status, so a 2xx with no body is NoAnswer. A non-2xx with a body
  // is Refused without parsing the body.
  if (reply.empty()) return QvvrAnswer::NoAnswer;
  if (!http_status_ok(status)) return QvvrAnswer::Refused;
  json j;
  try {
    j = parse_outside_json(reply);
  } catch (const json::exception&) {
    return QvvrAnswer::Unreadable;
  }
  // A JSON value that is not an object, or an object without "code", counts as Delivered.
  if (j.is_object()) {
    if (auto it = j.find("code"); it != j.end() && !success_code(*it)) return QvvrAnswer::NotSuccess;
  }
  return QvvrAnswer::Delivered;
}

// Builds either a text of code and message or an error text. A reply that is not an object, or
// that has no "code", gives the missing-fields error even when "msg" is present.
void handleCommentResponse(const std::string& response, const std::string& terminal_id) {
  std::string out;
  std::string err;
  try {
    const json j = parse_outside_json(response);
    std::string code = "not found";
    std::string msg = "not found";
    if (j.is_object()) {
      if (auto it = j.find("code"); it != j.end()) {
        if (it->is_string()) {
          code = it->get<std::string>();
        } else if (it->is_number()) {
          // Converting a double outside int's range is undefined; such a
          // code is shown as the service sent it.
          const double v = it->get<double>();
          // The open bounds let through every double whose truncation toward zero fits in int.
          // Example: 200.7 prints "200", while 3e9 is printed as dumped.
          code = v > -2147483649.0 && v < 2147483648.0 ? std::to_string(static_cast<int>(v))
                                                       : it->dump();
        }
      }
      if (auto it = j.find("msg"); it != j.end() && it->is_string()) msg = it->get<std::string>();
    }
    if (code != "not found") {
      out = "Response Code: " + code + "\nMessage: " + msg + "\n";
    } else {
      err = "Error: Missing expected fields in JSON response.\n";
    }
  } catch (const json::parse_error& e) {
    err = std::string("Error parsing response: ") + e.what() + "\n";
  } catch (const std::exception& e) {
    err = std::string("Unexpected exception: ") + e.what() + "\n";
  }
  // Without a terminal id both streams are written, one of them possibly empty; with one, only
  // non-empty texts are sent.
  if (terminal_id.empty()) {
    ConsoleOut() << out;
    ConsoleErr() << err;
    return;
  }
  if (!out.empty()) terminal_say(terminal_id, out);
  if (!err.empty()) terminal_warn(terminal_id, err);
}

// Keeps the ASCII digits only; an empty or digit-free text gives an empty string.
std::string FormatTimeForFilename(const std::string& timeStr) {
  std::string digits;
  for (char c : timeStr) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  return digits;
}
