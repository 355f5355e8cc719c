#include "events/event_report.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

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

// Covers storing into and resending from the cache, so two threads never
// post the same cached report twice or remove a file the other is reading.
std::mutex qvvr_cache_mutex;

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

// The texts of a report that did not go out, with its terminal and point.
constexpr std::size_t kLogReportTextBytes = 1024;

// Stores one report in the cache and prunes it. Caller holds qvvr_cache_mutex.
void store_report(const std::string& dir, const std::string& file_name, const std::string& text) {
  // A fresh installation may not have FRONT_PATH/dat yet; the report would
  // be lost for want of it.
  mkdir((FRONT_PATH + "/dat").c_str(), 0755);
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0 && errno == ENOENT) mkdir(dir.c_str(), 0777);
  const std::string path = dir + file_name;
  // The name carries the terminal id; one that is not a plain file name is
  // not written (the report is lost, as for any failed write).
  if (!is_safe_name_component(file_name) || !writeJsonToFile(path, text)) {
    log_error("process", "【ERROR】无法将暂态事件写入本地缓存");
    ConsoleErr() << "Failed to write in file : " << path << '\n';
  }
  checkAndRemoveOldestIfNeeded(dir, kQvvrCacheMaxBytes);
}

// `terminal_id`: the terminal whose report set off the resend (its console
// share pays for the resend's lines), or empty.
void resend_locked(const std::string& dirPath, const std::string& terminal_id) {
  say_for_terminal(terminal_id, "getDirectoryFilesInfo\n");
  std::vector<FileInfo> files;
  getDirectoryFilesInfo(dirPath, files);
  say_for_terminal(terminal_id, "send every file\n");
  for (const FileInfo& f : files) {
    std::ifstream in(f.fileName, std::ios::binary);
    if (!in) {
      log_error("process", "【ERROR】无法打开本地缓存的暂态事件");
      warn_for_terminal(terminal_id, "fail to open existing file: " + f.fileName + "\n");
      continue;
    }
    std::ostringstream content;
    content << in.rdbuf();
    in.close();
    const std::string body = content.str();
    say_for_terminal(terminal_id, "send jsonContent: " + body + "\n");
    std::string reply2;
    long status = 0;
    switch (post_report(body, reply2, status, terminal_id)) {
      case PostResult::NoAnswer:
        say_for_terminal(terminal_id, "old file send fail (no response)\n");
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
        std::remove(f.fileName.c_str());
        break;
    }
  }
}

}  // namespace

std::string qvvr_cache_dir() { return FRONT_PATH + "/dat/qvvr/"; }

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

void transfer_json_qvvr_data(const std::string& dev_id, uint16_t cpu_no, double mag, double dur,
                             int64_t start_tm, int dis_kind, int phase, const std::string& wavepath) {
  if (dev_id.empty()) {
    ConsoleOut() << "dev_id is null" << '\n';
    return;
  }
  const std::string key = "monitor." + dev_id + "." + std::to_string(cpu_no) + ".DATA";
  const std::string start_time = format_qvvr_start_time(start_tm);
  const std::string text = build_qvvr_report(dev_id, cpu_no, mag, dur, start_tm, dis_kind, phase, wavepath);
  terminal_say(dev_id, text + "\n");

  const std::string dir = qvvr_cache_dir();
  const std::string file_name = dev_id + "-" + std::to_string(cpu_no) + "-" + FormatTimeForFilename(start_time) +
                                "-" + std::to_string(dis_kind) + ".txt";

  std::string reply;
  long status = 0;
  const PostResult result = post_report(text, reply, status, dev_id);
  if (result == PostResult::NoAnswer || result == PostResult::Rejected) {
    // An error status means the service did not take the report: keep it
    // and leave the cache alone until the service answers properly.
    log_format(log_error, key.c_str(), kLogReportTextBytes,
               result == PostResult::NoAnswer ? "【ERROR】暂态接口无响应,无法上送装置%s监测点%s的暂态事件"
                                              : "【ERROR】暂态接口响应异常,无法上送装置%s监测点%s的暂态事件",
               dev_id.c_str(), std::to_string(cpu_no).c_str());
    terminal_say(dev_id, "qvvr send fail ,store in local\n");
    {
      std::lock_guard<std::mutex> lock(qvvr_cache_mutex);
      store_report(dir, file_name, text);
    }
    // The service's answer is shown whatever it was.
    if (result == PostResult::Rejected) {
      terminal_say(dev_id, "current qvvr handle response, status " + std::to_string(status) + ": " +
                               reply_for_console(reply) + "\n");
      handleCommentResponse(reply, dev_id);
    }
    return;
  }

  {
    std::lock_guard<std::mutex> lock(qvvr_cache_mutex);
    if (result == PostResult::Unreadable) {
      log_format(log_error, key.c_str(), kLogReportTextBytes, "【ERROR】暂态接口响应异常,无法上送装置%s监测点%s的暂态事件",
                 dev_id.c_str(), std::to_string(cpu_no).c_str());
      terminal_say(dev_id, "qvvr send fail ,store in local\n");
      store_report(dir, file_name, text);
    }
    resend_locked(dir, dev_id);
  }
  terminal_say(dev_id, "current qvvr handle response\n");
  handleCommentResponse(reply, dev_id);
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
  std::ofstream out(filePath, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out << jsonString;
  out.flush();
  return static_cast<bool>(out);
}

std::string FormatTimeForFilename(const std::string& timeStr) {
  std::string digits;
  for (char c : timeStr) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  return digits;
}
