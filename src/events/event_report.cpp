#include "events/event_report.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>

#include "core/atomic_file.h"
#include "core/config.h"
#include "core/console_sink.h"
#include "core/outside_json.h"
#include "core/process_globals.h"
#include "events/event_cache.h"
#include "events/event_cache_files.h"
#include "events/event_report_queue.h"
#include "ledger/web_client.h"
#include "log/log.h"
#include "log/terminal_lines.h"

using nlohmann::json;

namespace {

std::string log_text(const char* fmt, const std::string& a, const std::string& b) {
  char buf[1024];
  format_log_msg(buf, sizeof buf, fmt, a.c_str(), b.c_str());
  return buf;
}

// A "code" that says the service took the report: 200 or 0, as a number or
// a text. Other services' success codes are not known here.
bool success_code(const json& code) {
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

const char* refusal_reason(const QvvrAttempt& a, std::string& buf) {
  switch (a.answer) {
    case QvvrAnswer::NoAnswer: return "no answer";
    case QvvrAnswer::Refused:
      buf = "status " + std::to_string(a.status);
      return buf.c_str();
    case QvvrAnswer::Unreadable: return "answer not JSON";
    case QvvrAnswer::NotSuccess: return "answer not success";
    case QvvrAnswer::Delivered: break;
  }
  return "delivered";
}

void remove_files(const std::string& dir, const std::vector<std::string>& files) {
  for (const std::string& f : files) ::unlink((dir + f).c_str());
}

// A report the service refused as a request, time after time: kept for the
// operator in the bad directory (a report held in memory is written there).
void set_qvvr_report_aside(const QvvrPostJob& job, long status) {
  const std::string name = job.file.empty() ? job.event + ".txt" : job.file;
  bool kept = false;
  ::mkdir(job.bad_dir.c_str(), 0755);
  if (!job.file.empty()) {
    kept = std::rename((job.dir + job.file).c_str(), (job.bad_dir + name).c_str()) == 0;
  } else if (job.made != nullptr) {
    kept = write_file_atomically(job.bad_dir + name, job.made->text).ok;
  }
  const std::string line = "【ERROR】event report " + job.event + " refused with status " + std::to_string(status) + " " +
                           std::to_string(kQvvrBadRequestsToSetAside) + " times in a row: " +
                           (kept ? "moved aside to " + job.bad_dir + name : std::string("dropped")) +
                           ", so that the reports after it go out";
  console_error(line);
  log_error("process", line.c_str());
}

}  // namespace

std::string qvvr_cache_dir() { return FRONT_PATH + "/dat/qvvr/"; }

std::string qvvr_bad_dir() { return FRONT_PATH + "/dat/qvvr_bad/"; }

std::string format_qvvr_start_time(int64_t ms) {
  // Floor division: -500 ms is the second before the epoch and 500 ms.
  int64_t secs = ms / 1000;
  int64_t milli = ms % 1000;
  if (milli < 0) {
    milli += 1000;
    secs -= 1;
  }
  const time_t t = static_cast<time_t>(secs);
  std::tm tm_local{};
  localtime_r(&t, &tm_local);
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm_local);
  char out[96];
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
  if (reply.empty()) return QvvrAnswer::NoAnswer;
  if (!http_status_ok(status)) return QvvrAnswer::Refused;
  json j;
  try {
    j = parse_outside_json(reply);
  } catch (const json::exception&) {
    return QvvrAnswer::Unreadable;
  }
  if (j.is_object()) {
    if (auto it = j.find("code"); it != j.end() && !success_code(*it)) return QvvrAnswer::NotSuccess;
  }
  return QvvrAnswer::Delivered;
}

bool qvvr_job_text(const QvvrPostJob& job, std::string& text) {
  if (job.made != nullptr && (job.file.empty() || job.first_attempt)) {
    text = job.made->text;
    return true;
  }
  switch (read_qvvr_cache_file(job.dir, job.file, job.bad_dir, text)) {
    case QvvrCachedRead::Read:
      return true;
    case QvvrCachedRead::Missing:
      console_error("[qvvr] cached event report " + job.dir + job.file + " is gone; not posted");
      break;
    case QvvrCachedRead::SetAside:
      break;
  }
  qvvr_cache().forget(job);
  return false;
}

void say_qvvr_post(const QvvrPostJob& job, const std::string& text) {
  const std::string& term = job.terminal_id;
  if (job.first_attempt) {
    say_for_terminal(term, text + "\n");
  } else {
    say_for_terminal(term, "send jsonContent: " + text + "\n");
  }
}

QvvrAttempt send_qvvr_report(const QvvrPostJob& job, const std::string& text) {
  const std::string& term = job.terminal_id;
  QvvrAttempt a;
  a.status = SendJsonAPI_web(WEB_EVENT, "", text, a.reply, term);
  a.answer = judge_qvvr_answer(a.status, a.reply);
  return a;
}

void finish_qvvr_post(const QvvrPostJob& job, const QvvrAttempt& a, bool poster_runs) {
  const bool delivered = a.answer == QvvrAnswer::Delivered;
  // The service refuses the request itself, not its own state.
  const bool bad_request = a.answer == QvvrAnswer::Refused && (a.status == 400 || a.status == 413 || a.status == 422);
  std::uint64_t retry_ms = 0;
  bool set_aside = false;
  remove_files(job.dir, qvvr_cache().post_done(job, delivered, &retry_ms, bad_request, &set_aside));
  if (set_aside) set_qvvr_report_aside(job, a.status);

  const QvvrReport* r = job.made.get();
  const std::string& term = job.terminal_id;
  if (job.first_attempt && r != nullptr) {
    switch (a.answer) {
      case QvvrAnswer::Delivered:
        say_for_terminal(term, "current qvvr handle response\n");
        handleCommentResponse(a.reply, term);
        break;
      case QvvrAnswer::NoAnswer:
        log_error(r->log_key.c_str(), r->no_answer_log.c_str());
        say_for_terminal(term, "qvvr send fail ,store in local\n");
        break;
      case QvvrAnswer::Refused: {
        const bool shown = r->refusal_is_bad_answer;
        log_error(r->log_key.c_str(), (shown ? r->bad_answer_log : r->no_answer_log).c_str());
        say_for_terminal(term, "qvvr send fail ,store in local\n");
        if (shown) {
          say_for_terminal(term, "current qvvr handle response, status " + std::to_string(a.status) + ": " +
                                     reply_for_console(a.reply) + "\n");
          handleCommentResponse(a.reply, term);
        }
        break;
      }
      case QvvrAnswer::Unreadable:
      case QvvrAnswer::NotSuccess:
        log_error(r->log_key.c_str(), r->bad_answer_log.c_str());
        say_for_terminal(term, "qvvr send fail ,store in local\n");
        say_for_terminal(term, "current qvvr handle response\n");
        handleCommentResponse(a.reply, term);
        break;
    }
  } else {
    switch (a.answer) {
      case QvvrAnswer::Delivered:
        log_warn("process", "【WARN】前置重发暂态事件成功");
        say_for_terminal(term, "old file send success, remove it\n");
        break;
      case QvvrAnswer::NoAnswer:
        say_for_terminal(term, "old file send fail (no response)\n");
        break;
      case QvvrAnswer::Refused:
        say_for_terminal(term, "old file send fail (status " + std::to_string(a.status) + ")\n");
        log_warn("process", "【WARN】前置重发暂态事件失败");
        handleCommentResponse(a.reply, term);
        break;
      case QvvrAnswer::Unreadable:
      case QvvrAnswer::NotSuccess:
        say_for_terminal(term, a.answer == QvvrAnswer::Unreadable ? "old file send fail (response parse failed)\n"
                                                                  : "old file send fail (answer not success)\n");
        log_warn("process", "【WARN】前置重发暂态事件失败");
        handleCommentResponse(a.reply, term);
        break;
    }
  }
  if (!delivered && poster_runs && !set_aside) {
    std::string buf;
    warn_for_terminal(term, "[qvvr] event report " + job.event + " not taken (" + refusal_reason(a, buf) + "); " +
                                std::to_string(qvvr_cache().size()) + " report(s) wait in the offline cache, next try in " +
                                std::to_string(retry_ms / 1000) + " s\n");
  }
  qvvr_cache().end_job();
}

QvvrPostResult post_qvvr_report(const QvvrReport& report) {
  QvvrCache& cache = qvvr_cache();
  if (!qvvr_report_worker_running()) load_qvvr_cache_here();
  auto made = std::make_shared<const QvvrReport>(report);
  std::string file;
  const std::uint64_t seq = cache.add(made, QvvrAdd::PostHere, &file);
  cache.written(made->event, seq, write_qvvr_cache_file(cache.dir(), file, made->text));
  remove_unneeded_qvvr_files_here();
  std::optional<QvvrPostJob> job = cache.claim(made->event, seq);
  if (!job) return QvvrPostResult::KeptNoAnswer;  // replaced meanwhile by a newer report of its event
  say_qvvr_post(*job, made->text);
  const QvvrAttempt a = send_qvvr_report(*job, made->text);
  const bool poster_runs = qvvr_report_worker_running();
  finish_qvvr_post(*job, a, poster_runs);
  remove_unneeded_qvvr_files_here();
  switch (a.answer) {
    case QvvrAnswer::Delivered:
      // The service is back: the rest of the cache follows, on this thread
      // when no poster runs.
      if (!poster_runs) resend_qvvr_cache_if_pending();
      return QvvrPostResult::Delivered;
    case QvvrAnswer::NoAnswer:
      return QvvrPostResult::KeptNoAnswer;
    case QvvrAnswer::Refused:
      return report.refusal_is_bad_answer ? QvvrPostResult::KeptBadAnswer : QvvrPostResult::KeptNoAnswer;
    case QvvrAnswer::Unreadable:
    case QvvrAnswer::NotSuccess:
      break;
  }
  return QvvrPostResult::KeptBadAnswer;
}

void transfer_json_qvvr_data(const std::string& dev_id, uint16_t cpu_no, double mag, double dur,
                             int64_t start_tm, int dis_kind, int phase, const std::string& wavepath) {
  if (dev_id.empty()) {
    console_line("dev_id is null");
    return;
  }
  post_qvvr_report(make_qvvr_report(dev_id, cpu_no, mag, dur, start_tm, dis_kind, phase, wavepath));
}

void qvvr_test() {
  transfer_json_qvvr_data("qvvrtest123", 6, 10.98, 1234.0, 1754566628692LL, 1, 1, "testwavepath");
}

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
  if (terminal_id.empty()) {
    ConsoleOut() << out;
    ConsoleErr() << err;
    return;
  }
  if (!out.empty()) terminal_say(terminal_id, out);
  if (!err.empty()) terminal_warn(terminal_id, err);
}

std::string FormatTimeForFilename(const std::string& timeStr) {
  std::string digits;
  for (char c : timeStr) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  return digits;
}
