#include "events/event_report.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/atomic_file.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/console_sink.h"
#include "core/outside_json.h"
#include "core/process_globals.h"
#include "core/safe_name.h"
#include "ledger/web_client.h"
#include "log/log.h"
#include "log/terminal_lines.h"

using nlohmann::json;

namespace {

// Covers storing into and resending from the cache and the reports held in
// memory, so two threads never post the same cached report twice or remove
// a file the other is reading.
std::mutex qvvr_cache_mutex;

// A report whose cache file could not be written, kept for the next try.
struct HeldReport {
  std::string dir;    // the cache it belongs to
  std::string name;   // its cache file name (the event)
  std::string text;
  int64_t since_ns;   // wall time it was held, for the oldest-first order
};
std::vector<HeldReport> held_reports;   // under qvvr_cache_mutex
std::size_t held_bytes = 0;             // under qvvr_cache_mutex
std::uint64_t held_dropped = 0;         // under qvvr_cache_mutex

int64_t wall_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(process_clock().wall_now().time_since_epoch()).count();
}

enum class PostResult { NoAnswer, Rejected, Unreadable, Delivered };

// A post is delivered only when a 2xx answer with a JSON body came back;
// the JSON's content is not judged.
PostResult post_report(const std::string& body, std::string& reply, long& status, const std::string& terminal_id) {
  status = SendJsonAPI_web(WEB_EVENT, "", body, reply, terminal_id);
  if (reply.empty()) return PostResult::NoAnswer;
  if (!http_status_ok(status)) return PostResult::Rejected;
  if (!accept_outside_json(reply)) return PostResult::Unreadable;
  return PostResult::Delivered;
}

// REQUIRES: qvvr_cache_mutex held.
void forget_held_locked(const std::string& dir, const std::string& name) {
  for (auto it = held_reports.begin(); it != held_reports.end();) {
    if (it->dir == dir && it->name == name) {
      held_bytes -= it->text.size();
      it = held_reports.erase(it);
    } else {
      ++it;
    }
  }
}

// REQUIRES: qvvr_cache_mutex held. Keeps a report in memory, replacing an
// older one of the same event; the oldest go when the bound is passed.
void hold_locked(const std::string& dir, const std::string& name, const std::string& text) {
  forget_held_locked(dir, name);
  held_reports.push_back(HeldReport{dir, name, text, wall_ns()});
  held_bytes += text.size();
  while (held_bytes > static_cast<std::size_t>(kQvvrCacheMaxBytes) && held_reports.size() > 1) {
    ++held_dropped;
    console_error("【ERROR】event report " + held_reports.front().name +
                  " dropped: reports held in memory passed " + std::to_string(kQvvrCacheMaxBytes) +
                  " bytes (" + std::to_string(held_dropped) + " dropped so far)");
    log_error("process", "【ERROR】内存中待重发的暂态事件超过上限,最早的一条被丢弃");
    held_bytes -= held_reports.front().text.size();
    held_reports.erase(held_reports.begin());
  }
}

// REQUIRES: qvvr_cache_mutex held. Takes the cached and held copies of an
// event that are older than a report of it just delivered, made at
// `made_ns`; a newer copy stays and follows it.
void forget_event_locked(const std::string& dir, const std::string& name, int64_t made_ns) {
  for (auto it = held_reports.begin(); it != held_reports.end();) {
    if (it->dir == dir && it->name == name && it->since_ns <= made_ns) {
      held_bytes -= it->text.size();
      it = held_reports.erase(it);
    } else {
      ++it;
    }
  }
  if (!is_safe_name_component(name)) return;
  const std::string path = dir + name;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  if (mtime <= made_ns) ::unlink(path.c_str());
}

// Stores one report in the cache and prunes it. Caller holds qvvr_cache_mutex.
void store_report(const std::string& dir, const std::string& file_name, const std::string& text,
                  const std::string& log_key = "process") {
  // A fresh installation may not have FRONT_PATH/dat yet; the report would
  // be lost for want of it.
  mkdir((FRONT_PATH + "/dat").c_str(), 0755);
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0 && errno == ENOENT) mkdir(dir.c_str(), 0777);
  const std::string path = dir + file_name;
  // The name carries the terminal id; one that is not a plain file name is
  // never written, only held in memory.
  AtomicWriteResult written;
  if (is_safe_name_component(file_name)) {
    written = write_file_atomically(path, text);
  } else {
    written.error = "not a plain file name";
  }
  if (written.ok) {
    forget_held_locked(dir, file_name);
  } else {
    log_error("process", "【ERROR】无法将暂态事件写入本地缓存");
    console_error("Failed to write in file : " + path);
    const std::string line = "【ERROR】event report " + file_name + " not cached (" + written.error +
                             "); kept in memory for the next try";
    console_error(line);
    log_error(log_key.c_str(), line.c_str());
    hold_locked(dir, file_name, text);
  }
  checkAndRemoveOldestIfNeeded(dir, kQvvrCacheMaxBytes);
}

// A cached file that does not parse is never posted: it goes aside.
void move_bad_file(const std::string& path) {
  const std::string bad = qvvr_bad_dir();
  mkdir((FRONT_PATH + "/dat").c_str(), 0755);
  mkdir(bad.c_str(), 0755);
  const std::string to = bad + path.substr(path.find_last_of('/') + 1);
  if (std::rename(path.c_str(), to.c_str()) == 0) {
    console_error("[qvvr] cached event report does not parse, moved aside: " + path + " -> " + to);
  } else {
    console_error("[qvvr] cached event report does not parse and cannot be moved aside: " + path + " -> " + to +
                  ", " + std::strerror(errno));
  }
  log_error("process", "【ERROR】本地缓存的暂态事件不是json格式,已移到qvvr_bad目录");
}

// One report to resend: a cache file or a report held in memory.
struct Pending {
  int64_t when_ns = 0;
  std::string path;      // the cache file, or empty for a held report
  std::string name;
  std::string text;      // a held report's text
};

// The cache's files and the held reports of `dir`, oldest first.
// REQUIRES: qvvr_cache_mutex held.
std::vector<Pending> pending_oldest_first_locked(const std::string& dirPath) {
  std::vector<FileInfo> files;
  getDirectoryFilesInfo(dirPath, files);
  std::vector<Pending> all;
  for (const FileInfo& f : files) {
    struct stat st {};
    int64_t ns = static_cast<int64_t>(f.modTime) * 1000000000;
    if (::stat(f.fileName.c_str(), &st) == 0)
      ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    all.push_back(Pending{ns, f.fileName, f.fileName.substr(f.fileName.find_last_of('/') + 1), {}});
  }
  for (const HeldReport& h : held_reports) {
    if (h.dir == dirPath) all.push_back(Pending{h.since_ns, {}, h.name, h.text});
  }
  std::stable_sort(all.begin(), all.end(), [](const Pending& a, const Pending& b) {
    return a.when_ns != b.when_ns ? a.when_ns < b.when_ns : a.name < b.name;
  });
  return all;
}

// `terminal_id`: the terminal whose report set off the resend (its console
// share pays for the resend's lines), or empty.
void resend_locked(const std::string& dirPath, const std::string& terminal_id) {
  say_for_terminal(terminal_id, "getDirectoryFilesInfo\n");
  const std::vector<Pending> all = pending_oldest_first_locked(dirPath);
  say_for_terminal(terminal_id, "send every file\n");
  for (const Pending& p : all) {
    std::string body = p.text;
    if (!p.path.empty()) {
      std::ifstream in(p.path, std::ios::binary);
      if (!in) {
        log_error("process", "【ERROR】无法打开本地缓存的暂态事件");
        warn_for_terminal(terminal_id, "fail to open existing file: " + p.path + "\n");
        continue;
      }
      std::ostringstream content;
      content << in.rdbuf();
      in.close();
      body = content.str();
      if (!accept_outside_json(body)) {
        move_bad_file(p.path);
        continue;
      }
    }
    say_for_terminal(terminal_id, "send jsonContent: " + body + "\n");
    std::string reply2;
    long status = 0;
    const PostResult result = post_report(body, reply2, status, terminal_id);
    if (result == PostResult::NoAnswer) {
      // The service is away again: the rest waits for the next pass
      // rather than a time-out each.
      say_for_terminal(terminal_id, "old file send fail (no response)\n");
      break;
    }
    switch (result) {
      case PostResult::NoAnswer:
        break;
      case PostResult::Rejected:
        say_for_terminal(terminal_id, "old file send fail (status " + std::to_string(status) + ")\n");
        log_warn("process", "【WARN】前置重发暂态事件失败");
        handleCommentResponse(reply2, terminal_id);
        break;
      case PostResult::Unreadable:
        say_for_terminal(terminal_id, "old file send fail (response parse failed)\n");
        log_warn("process", "【WARN】前置重发暂态事件失败");
        handleCommentResponse(reply2, terminal_id);
        break;
      case PostResult::Delivered:
        log_warn("process", "【WARN】前置重发暂态事件成功");
        say_for_terminal(terminal_id, "old file send success, remove it\n");
        if (p.path.empty()) {
          forget_held_locked(dirPath, p.name);
        } else {
          std::remove(p.path.c_str());
        }
        break;
    }
  }
}

std::string log_text(const char* fmt, const std::string& a, const std::string& b) {
  char buf[1024];
  format_log_msg(buf, sizeof buf, fmt, a.c_str(), b.c_str());
  return buf;
}

}  // namespace

std::string qvvr_cache_dir() { return FRONT_PATH + "/dat/qvvr/"; }

std::string qvvr_bad_dir() { return FRONT_PATH + "/dat/qvvr_bad/"; }

std::string format_qvvr_start_time(int64_t ms) {
  const time_t secs = static_cast<time_t>(ms / 1000);
  std::tm tm_local{};
  localtime_r(&secs, &tm_local);
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm_local);
  char out[96];
  std::snprintf(out, sizeof out, "%s.%03d", stamp, static_cast<int>(ms % 1000));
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
  r.cache_name = dev_id + "-" + point + "-" + FormatTimeForFilename(format_qvvr_start_time(start_tm)) + "-" +
                 std::to_string(dis_kind) + ".txt";
  r.log_key = "monitor." + dev_id + "." + point + ".DATA";
  r.no_answer_log = log_text("【ERROR】暂态接口无响应,无法上送装置%s监测点%s的暂态事件", dev_id, point);
  r.bad_answer_log = log_text("【ERROR】暂态接口响应异常,无法上送装置%s监测点%s的暂态事件", dev_id, point);
  r.terminal_id = dev_id;
  r.refusal_is_bad_answer = true;
  r.made_ns = wall_ns();
  return r;
}

QvvrPostResult post_qvvr_report(const QvvrReport& r) {
  const std::string& term = r.terminal_id;
  const int64_t made_ns = r.made_ns != 0 ? r.made_ns : wall_ns();
  say_for_terminal(term, r.text + "\n");
  const std::string dir = qvvr_cache_dir();

  std::string reply;
  long status = 0;
  const PostResult result = post_report(r.text, reply, status, term);
  if (result == PostResult::NoAnswer || result == PostResult::Rejected) {
    // An error status means the service did not take the report: keep it
    // and leave the cache alone until the service answers properly.
    const bool shown = result == PostResult::Rejected && r.refusal_is_bad_answer;
    log_error(r.log_key.c_str(), (shown ? r.bad_answer_log : r.no_answer_log).c_str());
    say_for_terminal(term, "qvvr send fail ,store in local\n");
    {
      std::lock_guard<std::mutex> lock(qvvr_cache_mutex);
      store_report(dir, r.cache_name, r.text, r.log_key);
    }
    // The service's answer is shown whatever it was.
    if (shown) {
      say_for_terminal(term, "current qvvr handle response, status " + std::to_string(status) + ": " +
                                 reply_for_console(reply) + "\n");
      handleCommentResponse(reply, term);
    }
    return QvvrPostResult::KeptNoAnswer;
  }

  {
    std::lock_guard<std::mutex> lock(qvvr_cache_mutex);
    if (result == PostResult::Unreadable) {
      log_error(r.log_key.c_str(), r.bad_answer_log.c_str());
      say_for_terminal(term, "qvvr send fail ,store in local\n");
      store_report(dir, r.cache_name, r.text, r.log_key);
    } else {
      forget_event_locked(dir, r.cache_name, made_ns);
    }
    resend_locked(dir, term);
  }
  say_for_terminal(term, "current qvvr handle response\n");
  handleCommentResponse(reply, term);
  return result == PostResult::Delivered ? QvvrPostResult::Delivered : QvvrPostResult::KeptBadAnswer;
}

void transfer_json_qvvr_data(const std::string& dev_id, uint16_t cpu_no, double mag, double dur,
                             int64_t start_tm, int dis_kind, int phase, const std::string& wavepath) {
  if (dev_id.empty()) {
    console_line("dev_id is null");
    return;
  }
  post_qvvr_report(make_qvvr_report(dev_id, cpu_no, mag, dur, start_tm, dis_kind, phase, wavepath));
}

void resend_qvvr_cache_if_pending() {
  const std::string dir = qvvr_cache_dir();
  std::lock_guard<std::mutex> lock(qvvr_cache_mutex);
  bool any = false;
  for (const HeldReport& h : held_reports) any = any || h.dir == dir;
  if (!any) {
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d)) {
        if (e->d_name[0] != '.') {
          any = true;
          break;
        }
      }
      closedir(d);
    }
  }
  if (any) resend_locked(dir, "");
}

std::size_t qvvr_reports_held_in_memory() {
  std::lock_guard<std::mutex> lock(qvvr_cache_mutex);
  return held_reports.size();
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

void getDirectoryFilesInfo(const std::string& dirPath, std::vector<FileInfo>& fileList) {
  DIR* d = opendir(dirPath.c_str());
  if (d == nullptr) {
    ConsoleErr() << "Failed to open directory: " << dirPath << " - " << std::strerror(errno) << '\n';
    return;
  }
  const bool has_sep = !dirPath.empty() && (dirPath.back() == '/' || dirPath.back() == '\\');
  const std::string prefix = has_sep ? dirPath : dirPath + "/";
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = prefix + name;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
      ConsoleErr() << "Failed to stat file: " << path << " - " << std::strerror(errno) << '\n';
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    fileList.push_back(FileInfo{path, st.st_mtime, static_cast<int64_t>(st.st_size)});
  }
  closedir(d);
}

void checkAndRemoveOldestIfNeeded(const std::string& dirPath, int64_t maxBytes) {
  // Without the trailing "/" a plain file in the directory's place is seen
  // as such rather than as a failed look-up.
  std::string bare = dirPath;
  while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
  struct stat st {};
  if (stat(bare.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      ConsoleOut() << "stat error: " << std::strerror(errno) << '\n';
      return;
    }
    if (mkdir(dirPath.c_str(), 0777) != 0) {
      ConsoleOut() << "Failed to create directory: " << dirPath << '\n';
      return;
    }
  } else if (!S_ISDIR(st.st_mode)) {
    ConsoleOut() << dirPath << " exists but is not a directory." << '\n';
    return;
  }
  std::vector<FileInfo> files;
  getDirectoryFilesInfo(dirPath, files);
  int64_t total = 0;
  for (const FileInfo& f : files) total += f.fileSize;
  if (total <= maxBytes || files.empty()) return;
  auto oldest = std::min_element(files.begin(), files.end(),
                                 [](const FileInfo& a, const FileInfo& b) { return a.modTime < b.modTime; });
  std::remove(oldest->fileName.c_str());
}

void store_qvvr_report(const std::string& file_name, const std::string& text) {
  std::lock_guard<std::mutex> lock(qvvr_cache_mutex);
  store_report(qvvr_cache_dir(), file_name, text);
}

void scanAndResendOfflineFiles(const std::string& dirPath) {
  std::lock_guard<std::mutex> lock(qvvr_cache_mutex);
  resend_locked(dirPath, "");
}

bool writeJsonToFile(const std::string& filePath, const std::string& jsonString) {
  return write_file_atomically(filePath, jsonString).ok;
}

std::string FormatTimeForFilename(const std::string& timeStr) {
  std::string digits;
  for (char c : timeStr) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  return digits;
}
