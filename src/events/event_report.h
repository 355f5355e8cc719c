// Transient-event report to the platform's web service, with an offline
// cache of reports the service did not take (FRONT_PATH/dat/qvvr, one file a
// report, bounded at 10 MiB) that is resent whenever the service answers.
//
// Both programs post through the one flow post_qvvr_report; what differs
// (the report's text and name, its log lines) comes in the QvvrReport.
// The cache holds at most one report per event (the file name is the
// event: terminal or point, start time, type), so a newer report of an
// event replaces an older one and a delivered report takes any older copy
// of its event out of the cache: a report never follows a newer one of the
// same event. Cache files are written atomically; a report whose file
// cannot be written (full disk) is held in memory (within the cache bound)
// and tried again with the cache. A cache file that does not parse is
// moved to FRONT_PATH/dat/qvvr_bad/ and never posted.
//
// Lock order: callers may hold ledgermtx; the cache mutex is taken after it,
// and logging (which may take queue_data_list_mutex) after that.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

struct FileInfo {
  std::string fileName;   // full path
  time_t modTime = 0;
  int64_t fileSize = 0;
};

constexpr int64_t kQvvrCacheMaxBytes = 10485760;

// One report on its way to the web service.
struct QvvrReport {
  std::string text;             // the JSON text posted and cached
  std::string cache_name;       // its cache file name: one per event
  std::string log_key;          // the logger of its problems
  std::string no_answer_log;    // logged when no answer came
  std::string bad_answer_log;   // logged when the answer does not read
  std::string terminal_id;      // whose console share its lines use, or empty
  // velmora logs a refused (non-2xx) answer as an abnormal one and shows it;
  // quarrin treats it as no answer.
  bool refusal_is_bad_answer = true;
  // When it was made (wall ns; 0: when posted). A delivered report takes
  // out only the older copies of its event, never a newer one.
  int64_t made_ns = 0;
};

enum class QvvrPostResult {
  Delivered,      // a 2xx answer that reads as JSON
  KeptNoAnswer,   // no answer or a refusal: cached, the cache not resent
  KeptBadAnswer,  // an answer that does not read: cached, the cache resent
};

// Prints and posts one report; caches it when it was not delivered; resends
// the cache when the service answered. Any thread; blocks for the posts.
QvvrPostResult post_qvvr_report(const QvvrReport& report);

// velmora's report of one event (text, cache name, log lines).
QvvrReport make_qvvr_report(const std::string& dev_id, uint16_t cpu_no, double mag, double dur, int64_t start_tm,
                            int dis_kind, int phase, const std::string& wavepath);

// Resends the cache (and the reports held in memory) when it holds any;
// nothing, not even a line, when it is empty. A pass stops at the first
// post that gets no answer: the service is still away.
void resend_qvvr_cache_if_pending();

// Reports held in memory because their cache file could not be written.
std::size_t qvvr_reports_held_in_memory();

// Builds, prints and posts one report; caches it when the service gives no
// answer, an error status or an unreadable answer; resends the cache when
// the service answers.
void transfer_json_qvvr_data(const std::string& dev_id, uint16_t cpu_no, double mag, double dur,
                             int64_t start_tm, int dis_kind, int phase, const std::string& wavepath);

// The report's text (4-space indent, keys in byte order).
std::string build_qvvr_report(const std::string& dev_id, uint16_t cpu_no, double mag, double dur,
                              int64_t start_tm, int dis_kind, int phase, const std::string& wavepath);

// `ms` since the epoch as local "%Y-%m-%d %H:%M:%S.mmm".
std::string format_qvvr_start_time(int64_t ms);

// Posts the fixed test report.
void qvvr_test();

// Prints the platform's answer ("code" and "msg"); with a terminal id the
// lines count against that terminal's console share (log/terminal_lines.h).
void handleCommentResponse(const std::string& response, const std::string& terminal_id = "");

// Appends one entry per regular file of the directory, unsorted.
void getDirectoryFilesInfo(const std::string& dirPath, std::vector<FileInfo>& fileList);

// Makes sure the directory exists, then removes its single oldest file when
// its regular files add up to more than maxBytes.
void checkAndRemoveOldestIfNeeded(const std::string& dirPath, int64_t maxBytes);

// Stores one report in the cache under `file_name` and prunes the cache; a
// report whose file cannot be written is held in memory.
void store_qvvr_report(const std::string& file_name, const std::string& text);

// Posts every cached report again, oldest first (with the reports held in
// memory); delivered ones are removed.
void scanAndResendOfflineFiles(const std::string& dirPath);

// Creates or truncates the file and writes the text; false when it failed.
bool writeJsonToFile(const std::string& filePath, const std::string& jsonString);

// The decimal digits of the text, in order.
std::string FormatTimeForFilename(const std::string& timeStr);

// The cache directory, FRONT_PATH/dat/qvvr/.
std::string qvvr_cache_dir();

// Where cached files that do not parse go, FRONT_PATH/dat/qvvr_bad/.
std::string qvvr_bad_dir();
