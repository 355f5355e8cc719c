// Transient-event report to the platform's web service: the report's text
// and the judgement of the service's answer. The delivery (the offline
// cache, the posters, the direct post of the test shell and quarrin) is in
// event_report_queue.h.
//
// Delivered means: a 2xx answer whose body reads as JSON and does not say
// otherwise (an object whose "code" is present and is not 200 or 0, as a
// number or a text, says otherwise). Anything else (no answer, a time-out,
// another status, a body that is not JSON, a "code" of failure) is a
// refusal: the report stays in the cache.
#pragma once

#include <cstdint>
#include <string>

// One report as made.
struct QvvrReport {
  std::string text;             // the JSON text posted and cached, byte for byte
  std::string event;            // the event it reports: the cache keeps one report per event
  std::string log_key;          // the logger of its problems
  std::string no_answer_log;    // logged when its first post gets no answer
  std::string bad_answer_log;   // logged when its first post gets an answer that is not taken
  std::string terminal_id;      // whose console share its lines use, or empty
  // velmora logs a refused (non-2xx) answer as an abnormal one and shows it;
  // quarrin treats it as no answer.
  bool refusal_is_bad_answer = true;
};

enum class QvvrAnswer {
  Delivered,
  NoAnswer,     // no answer, a time-out, an empty body
  Refused,      // a status other than 2xx
  Unreadable,   // a 2xx body that is not JSON
  NotSuccess,   // a 2xx JSON answer whose "code" says it failed
};

QvvrAnswer judge_qvvr_answer(long status, const std::string& reply);

// velmora's report of one event (text, event, log lines).
QvvrReport make_qvvr_report(const std::string& dev_id, uint16_t cpu_no, double mag, double dur, int64_t start_tm,
                            int dis_kind, int phase, const std::string& wavepath);

// The report's text (4-space indent, keys in byte order).
std::string build_qvvr_report(const std::string& dev_id, uint16_t cpu_no, double mag, double dur,
                              int64_t start_tm, int dis_kind, int phase, const std::string& wavepath);

// `ms` since the epoch as local "%Y-%m-%d %H:%M:%S.mmm"; a time before the
// epoch keeps its milliseconds after the point (floor division).
std::string format_qvvr_start_time(int64_t ms);

// Prints the platform's answer ("code" and "msg"); with a terminal id the
// lines count against that terminal's console share (log/terminal_lines.h).
void handleCommentResponse(const std::string& response, const std::string& terminal_id = "");

// The decimal digits of the text, in order.
std::string FormatTimeForFilename(const std::string& timeStr);

// The cache directory, FRONT_PATH/dat/qvvr/.
std::string qvvr_cache_dir();

// Where cached files that do not parse go, FRONT_PATH/dat/qvvr_bad/.
std::string qvvr_bad_dir();
