// Transient-event report to the platform's web service: the report's text,
// the judgement of the service's answer, one post with its console and log
// lines, and the direct post of a report on the caller's thread.
//
// Every report goes through the offline cache first (event_cache.h, files
// in FRONT_PATH/dat/qvvr): it is written ahead, posted from there, and
// removed once the service has taken it. The device links queue their
// reports for the poster thread (event_report_queue.h); the test shell and
// quarrin post theirs directly here, ahead of any backlog, and leave them to
// the poster when the service does not take them.
//
// Delivered means: a 2xx answer whose body reads as JSON and does not say
// otherwise (an object whose "code" is present and is not 200 or 0, as a
// number or a text, says otherwise). Anything else (no answer, a time-out,
// another status, a body that is not JSON, a "code" of failure) is a
// refusal: the report stays in the cache.
#pragma once

#include <cstdint>
#include <string>

struct QvvrPostJob;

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

enum class QvvrPostResult {
  Delivered,      // taken: it left the cache
  KeptNoAnswer,   // no answer (or, for quarrin, a refusal): it waits in the cache
  KeptBadAnswer,  // an answer that was not taken: it waits in the cache
};

// Writes the report to the cache and posts it at once on the caller's
// thread; when the service does not take it, the poster tries again later
// (without a poster running, the caller's next delivered post does, and
// posts the rest of the cache with it). Blocks for the post.
QvvrPostResult post_qvvr_report(const QvvrReport& report);

// velmora's report of one event (text, event, log lines).
QvvrReport make_qvvr_report(const std::string& dev_id, uint16_t cpu_no, double mag, double dur, int64_t start_tm,
                            int dis_kind, int phase, const std::string& wavepath);

// Builds, prints and posts one report directly (post_qvvr_report).
void transfer_json_qvvr_data(const std::string& dev_id, uint16_t cpu_no, double mag, double dur,
                             int64_t start_tm, int dis_kind, int phase, const std::string& wavepath);

// The report's text (4-space indent, keys in byte order).
std::string build_qvvr_report(const std::string& dev_id, uint16_t cpu_no, double mag, double dur,
                              int64_t start_tm, int dis_kind, int phase, const std::string& wavepath);

// `ms` since the epoch as local "%Y-%m-%d %H:%M:%S.mmm"; a time before the
// epoch keeps its milliseconds after the point (floor division).
std::string format_qvvr_start_time(int64_t ms);

// Posts the fixed test report.
void qvvr_test();

// Prints the platform's answer ("code" and "msg"); with a terminal id the
// lines count against that terminal's console share (log/terminal_lines.h).
void handleCommentResponse(const std::string& response, const std::string& terminal_id = "");

// The decimal digits of the text, in order.
std::string FormatTimeForFilename(const std::string& timeStr);

// The cache directory, FRONT_PATH/dat/qvvr/.
std::string qvvr_cache_dir();

// Where cached files that do not parse go, FRONT_PATH/dat/qvvr_bad/.
std::string qvvr_bad_dir();

// --- one post of a cached report (the poster and the direct post) ---

// The text of a job: in memory, or read from its file. False when the file
// is gone or did not parse (set aside): the job has left the cache then.
bool qvvr_job_text(const QvvrPostJob& job, std::string& text);

// The lines before a post (the report, or "send jsonContent: " for a
// report tried before).
void say_qvvr_post(const QvvrPostJob& job, const std::string& text);

// The post itself; nothing else.
struct QvvrAttempt {
  long status = 0;
  std::string reply;
  QvvrAnswer answer = QvvrAnswer::NoAnswer;
};
QvvrAttempt send_qvvr_report(const QvvrPostJob& job, const std::string& text);

// The outcome into the cache (files of a delivered report removed) and
// the lines that tell it. `poster_runs`: a refusal says when the next try is.
void finish_qvvr_post(const QvvrPostJob& job, const QvvrAttempt& attempt, bool poster_runs);
