// Transient-event report to the platform's web service, with an offline
// cache of reports the service did not take (FRONT_PATH/dat/qvvr, one file a
// report, bounded at 10 MiB) that is resent whenever the service answers.
//
// Lock order: callers may hold ledgermtx; the cache mutex is taken after it,
// and logging (which may take queue_data_list_mutex) after that.
#pragma once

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

// Stores one report in the cache under `file_name` and prunes the cache.
void store_qvvr_report(const std::string& file_name, const std::string& text);

// Posts every cached report again; delivered ones are removed.
void scanAndResendOfflineFiles(const std::string& dirPath);

// Creates or truncates the file and writes the text; false when it failed.
bool writeJsonToFile(const std::string& filePath, const std::string& jsonString);

// The decimal digits of the text, in order.
std::string FormatTimeForFilename(const std::string& timeStr);

// The cache directory, FRONT_PATH/dat/qvvr/.
std::string qvvr_cache_dir();
