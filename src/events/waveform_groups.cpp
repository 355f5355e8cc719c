#include "events/waveform_groups.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <atomic>
#include <condition_variable>
#include <set>
#include <thread>

#include "core/clock.h"
#include "core/console_sink.h"
#include "core/device_text.h"
#include "core/ledger_records.h"
#include "core/process_globals.h"
#include "events/event_report.h"
#include "events/event_report_queue.h"
#include "events/local_time.h"
#include "ledger/web_client.h"
#include "log/terminal_lines.h"

namespace {

std::mutex uploader_mutex;
QvvrUploader test_uploader;

void upload_one(const std::string& local, const std::string& remote, std::string& wavepath) {
  QvvrUploader up;
  {
    std::lock_guard lk(uploader_mutex);
    up = test_uploader;
  }
  if (up) {
    up(local, remote, wavepath);
  } else {
    SOEFileWeb(local, remote, wavepath);
  }
}

// A whole text of decimal digits (with an optional sign) as an int.
bool decimal_int(const std::string& text, int& out) {
  if (text.empty()) return false;
  const char* first = text.data();
  const char* last = first + text.size();
  if (*first == '+') ++first;
  auto [ptr, ec] = std::from_chars(first, last, out);
  return ec == std::errc() && ptr == last && first != last;
}

// A point whose logical device number equals cpu_no as 16-bit values.
bool point_matches(const ledger_monitor& mon, uint16_t cpu_no) {
  int seq = 0;
  return decimal_int(mon.logical_device_seq, seq) && static_cast<uint16_t>(seq) == cpu_no;
}

// REQUIRES: ledgermtx held. The first matching point of the first terminal
// with that id that has one.
ledger_monitor* find_point_locked(const std::string& dev_id, uint16_t cpu_no) REQUIRES(ledgermtx) {
  for (terminal_dev& dev : terminal_devlist) {
    if (dev.terminal_id != dev_id) continue;
    for (ledger_monitor& mon : dev.line)
      if (point_matches(mon, cpu_no)) return &mon;
  }
  return nullptr;
}

// Point number of a received waveform file: the digits that end the part of
// its base name before the first '_', after at least one other character.
bool point_number_from_name(const std::string& base, int& out) {
  const std::size_t us = base.find('_');
  if (us == std::string::npos) return false;
  const std::string head = base.substr(0, us);
  std::size_t start = head.size();
  while (start > 0 && head[start - 1] >= '0' && head[start - 1] <= '9') --start;
  if (start == head.size() || start == 0) return false;
  const char* first = head.data() + start;
  const char* last = head.data() + head.size();
  auto [ptr, ec] = std::from_chars(first, last, out);
  return ec == std::errc() && ptr == last;
}

bool group_complete(const qvvr_file& group) {
  const std::set<std::string> expected(group.file_name.begin(), group.file_name.end());
  std::set<std::string> received;
  for (const std::string& p : group.file_download) received.insert(extract_filename1(p));
  return expected == received;
}

std::string trim_line(const std::string& s) {
  const char* ws = " \t\r\n";
  const std::size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return {};
  const std::size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

// A group whose names carry no point number takes its point from the event
// it pairs with, at any point of its terminal.
bool unnumbered_group(const qvvr_file& group) {
  int n = 0;
  return !group.file_name.empty() && !point_number_from_name(group.file_name.front(), n);
}

std::mutex upload_wake_mutex;
std::condition_variable upload_wake;
std::atomic<bool> upload_worker_running{false};
bool upload_worker_stop = false;  // under upload_wake_mutex
uint64_t upload_wake_count = 0;   // under upload_wake_mutex: groups paired since start
// Longest sleep of an idle upload worker; it is woken when a group pairs, so
// this only bounds the cost of a wake-up that never came.
constexpr auto kUploadIdleWait = std::chrono::seconds(60);
std::thread upload_worker_thread;  // under upload_wake_mutex

bool upload_worker_stop_requested() {
  std::lock_guard lk(upload_wake_mutex);
  return upload_worker_stop;
}

int64_t file_size(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

// REQUIRES: ledgermtx held. The group's .cfg file paired with the first of
// `events` within 1 ms of its trigger time; `cpu` is the point number the
// report will carry.
bool pair_with_locked(qvvr_file& group, const std::vector<qvvr_data>& events, int cpu) REQUIRES(ledgermtx) {
  auto cfg = std::find_if(group.file_download.begin(), group.file_download.end(), [](const std::string& p) {
    return is_cfg_file_name(extract_filename1(p));
  });
  if (cfg == group.file_download.end()) return false;
  qvvr_data ev;
  if (!compare_qvvr_and_file(*cfg, events, ev)) return false;
  group.paired = true;
  group.event = ev;
  group.report_cpu = cpu;
  group.upload_failures = 0;
  group.next_upload_ms = process_clock().monotonic_ms();
  group.pending_since_ms = group.next_upload_ms;
  group.pending_bytes = 0;
  for (const std::string& p : group.file_download) group.pending_bytes += file_size(p);
  return true;
}

// REQUIRES: ledgermtx held. Pairs a complete group of point `mon` of
// terminal `dev`: with the point's own events, or, for a group without
// point numbers, with the events of every point of the terminal.
bool try_pair_locked(terminal_dev& dev, ledger_monitor& mon, qvvr_file& group, int point_no) REQUIRES(ledgermtx) {
  if (!group.downloaded || group.paired) return false;
  if (!unnumbered_group(group)) return pair_with_locked(group, mon.qvvr_events, point_no);
  for (ledger_monitor& m : dev.line) {
    int seq = 0;
    if (!decimal_int(m.logical_device_seq, seq) || m.qvvr_events.empty()) continue;
    if (pair_with_locked(group, m.qvvr_events, static_cast<uint16_t>(seq))) return true;
  }
  return false;
}

// A group is known again after the ledger lock was let go by its terminal
// and its first received file.
struct GroupKey {
  std::string dev_id;
  std::string first_file;
};

// REQUIRES: ledgermtx held.
qvvr_file* find_group_locked(const GroupKey& key, ledger_monitor** owner = nullptr) REQUIRES(ledgermtx) {
  for (terminal_dev& dev : terminal_devlist) {
    if (dev.terminal_id != key.dev_id) continue;
    for (ledger_monitor& mon : dev.line) {
      for (qvvr_file& g : mon.qvvr_files) {
        if (!g.file_download.empty() && g.file_download.front() == key.first_file) {
          if (owner != nullptr) *owner = &mon;
          return &g;
        }
      }
    }
  }
  return nullptr;
}

uint64_t backoff_ms(int failures) {
  uint64_t ms = kQvvrUploadFirstRetryMs;
  for (int i = 1; i < failures && ms < kQvvrUploadMaxRetryMs; ++i) ms *= 2;
  return std::min(ms, kQvvrUploadMaxRetryMs);
}

// REQUIRES: ledgermtx held. Ends an upload attempt: on success the event
// is reported again with its wave path, the local files are removed and the
// group and its event leave the point; on failure the next attempt is set.
void finish_upload_locked(const GroupKey& key, bool ok, const std::string& wavepath) REQUIRES(ledgermtx) {
  ledger_monitor* mon = nullptr;
  qvvr_file* group = find_group_locked(key, &mon);
  if (group == nullptr) return;  // the terminal left the ledger meanwhile
  group->uploading = false;
  if (!ok) {
    ++group->upload_failures;
    const uint64_t wait = backoff_ms(group->upload_failures);
    group->next_upload_ms = process_clock().monotonic_ms() + wait;
    console_error("[SOEFileWeb] upload of the waveform files of " + key.dev_id + " (" +
                  extract_filename1(key.first_file) + ") failed " + std::to_string(group->upload_failures) +
                  " time(s); files kept, next try in " + std::to_string(wait / 1000) + " s");
    return;
  }
  const qvvr_data ev = group->event;
  const int cpu = group->report_cpu;
  queue_qvvr_report(key.dev_id, static_cast<uint16_t>(cpu), ev.amp, ev.per, static_cast<int64_t>(ev.time), ev.type,
                    ev.phase, wavepath);
  for (const std::string& p : group->file_download) {
    if (std::remove(p.c_str()) == 0) {
      console_line("[Cleanup] Deleted uploaded file: " + p + "\n");
    } else {
      console_error("[Cleanup] Failed to delete file: " + p + "\n");
    }
  }
  mon->qvvr_files.erase(mon->qvvr_files.begin() + (group - mon->qvvr_files.data()));
  ledger_monitor* at = find_point_locked(key.dev_id, static_cast<uint16_t>(cpu));
  if (at == nullptr) at = mon;
  auto paired = std::find_if(at->qvvr_events.begin(), at->qvvr_events.end(),
                             [&](const qvvr_data& e) { return e.time == ev.time; });
  if (paired != at->qvvr_events.end()) at->qvvr_events.erase(paired);
}

// REQUIRES: ledgermtx held. A paired group's upload: handed to the upload
// worker, or, without one, tried here and now.
void upload_when_paired_locked(const std::string& dev_id, qvvr_file& group) REQUIRES(ledgermtx) {
  if (!group.paired) return;
  if (upload_worker_running.load()) {
    {
      std::lock_guard lk(upload_wake_mutex);
      ++upload_wake_count;
    }
    upload_wake.notify_all();
    return;
  }
  qvvr_file snapshot = group;
  const GroupKey key{dev_id, group.file_download.front()};
  std::string wavepath;
  const bool ok = SendAllQvvrFiles(snapshot, wavepath);
  finish_upload_locked(key, ok, wavepath);
}

// A received file that belongs to no group; aged into the backup like a
// group, so nothing stays in the wave directory for ever.
struct StrayFile {
  std::string dev_id;
  std::string path;
  int tcount = 0;
};
std::vector<StrayFile> stray_files;  // under ledgermtx

}  // namespace

void set_qvvr_uploader_for_test(QvvrUploader uploader) {
  std::lock_guard lk(uploader_mutex);
  test_uploader = std::move(uploader);
}

std::string extract_filename1(const std::string& path) {
  const std::size_t pos = path.find_last_of("/\\");
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

bool is_cfg_file_name(const std::string& base_name) {
  return base_name.size() >= 4 && upper(base_name.substr(base_name.size() - 4)) == ".CFG";
}

bool ensure_dir_exists(const std::string& path) {
  struct stat st{};
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (errno != ENOENT) return false;
  return mkdir(path.c_str(), 0755) == 0;
}

std::string qvvr_backup_dir() { return FRONT_PATH + "/data" + "/comtrade_bak"; }

namespace {

// Moves the received files of a group that ends without upload into `bak`.
void move_group_files(const qvvr_file& group, const std::string& bak) {
  for (const std::string& from : group.file_download) {
    const std::string to = bak + "/" + extract_filename1(from);
    if (std::rename(from.c_str(), to.c_str()) == 0) {
      console_line("  moved: " + from + " -> " + to + "\n");
    } else {
      console_error("  [ERROR] 移动失败: " + from + " -> " + to + " , " + std::strerror(errno) + "\n");
    }
  }
}

}  // namespace

bool record_qvvr_event(const std::string& dev_id, uint16_t cpu_no, const qvvr_data& event) {
  std::lock_guard lk(ledgermtx);
  ledger_monitor* mon = find_point_locked(dev_id, cpu_no);
  if (mon == nullptr) {
    terminal_warn(dev_id, "[record_qvvr_event] no point " + std::to_string(cpu_no) + " in terminal " + dev_id +
                              ", event not kept for its waveform files\n");
    return false;
  }
  if (mon->qvvr_events.size() >= kMaxQvvrEventsPerPoint) {
    const std::size_t drop = mon->qvvr_events.size() - kMaxQvvrEventsPerPoint + 1;
    terminal_say(dev_id, "[record_qvvr_event] terminal " + dev_id + " point " + std::to_string(cpu_no) + ": " +
                             std::to_string(drop) + " oldest event(s) dropped, list holds " +
                             std::to_string(kMaxQvvrEventsPerPoint) + "\n");
    mon->qvvr_events.erase(mon->qvvr_events.begin(), mon->qvvr_events.begin() + static_cast<long>(drop));
  }
  qvvr_data kept = event;
  kept.used = true;
  mon->qvvr_events.push_back(kept);
  // Files may be complete before their event comes: such a group pairs now.
  const std::vector<qvvr_data> just_this{kept};
  for (terminal_dev& dev : terminal_devlist) {
    if (dev.terminal_id != dev_id) continue;
    for (ledger_monitor& m : dev.line) {
      for (qvvr_file& g : m.qvvr_files) {
        if (!g.downloaded || g.paired) continue;
        if (unnumbered_group(g) ? !pair_with_locked(g, just_this, cpu_no)
                                : &m != mon || !pair_with_locked(g, just_this, cpu_no))
          continue;
        upload_when_paired_locked(dev_id, g);
        return true;  // the group (and maybe the point's lists) changed
      }
    }
  }
  return true;
}

bool assign_qvvr_file_list(const std::string& dev_id, uint16_t cpu_no, const std::vector<std::string>& names) {
  qvvr_file group;
  group.used = true;
  for (const std::string& n : names) group.file_name.push_back(extract_filename1(n));
  std::lock_guard lk(ledgermtx);
  ledger_monitor* mon = find_point_locked(dev_id, cpu_no);
  if (mon == nullptr) return false;
  // A terminal that keeps announcing files would otherwise grow the list for
  // the ten minutes a group may wait; the oldest group ends as ageing ends it.
  if (mon->qvvr_files.size() >= kMaxQvvrFileGroupsPerPoint) {
    const std::string bak = qvvr_backup_dir();
    console_line("[assign_qvvr_file_list] terminal " + dev_id + " point " + std::to_string(cpu_no) +
                 ": oldest file group ended, list holds " + std::to_string(kMaxQvvrFileGroupsPerPoint) +
                 "; its files move to: " + bak + "\n");
    if (ensure_dir_exists(FRONT_PATH + "/data") && ensure_dir_exists(bak)) {
      move_group_files(mon->qvvr_files.front(), bak);
    }
    mon->qvvr_files.erase(mon->qvvr_files.begin());
  }
  mon->qvvr_files.push_back(std::move(group));
  return true;
}

bool update_qvvr_file_download(const std::string& path, const std::string& dev_id) {
  const std::string base = extract_filename1(path);
  int point_no = 0;
  // A name without a point number is looked for at every point.
  const bool numbered = point_number_from_name(base, point_no);
  const auto cpu = static_cast<uint16_t>(point_no);

  std::lock_guard lk(ledgermtx);
  for (terminal_dev& dev : terminal_devlist) {
    if (dev.terminal_id != dev_id) continue;
    for (ledger_monitor& mon : dev.line) {
      if (numbered && !point_matches(mon, cpu)) continue;
      auto group = std::find_if(mon.qvvr_files.begin(), mon.qvvr_files.end(), [&](const qvvr_file& g) {
        return std::find(g.file_name.begin(), g.file_name.end(), base) != g.file_name.end();
      });
      if (group == mon.qvvr_files.end()) {
        if (numbered) console_line("file name doesnt match any file in this monitor!!!\n");
        continue;
      }
      if (std::find(group->file_download.begin(), group->file_download.end(), path) == group->file_download.end())
        group->file_download.push_back(path);
      group->tcount = 0;
      if (!group_complete(*group)) {
        console_line("qvvr file still imcomplete!!!\n");
        return true;
      }
      group->downloaded = true;
      if (!group->paired) {
        int own = point_no;
        if (!numbered) decimal_int(mon.logical_device_seq, own);
        if (try_pair_locked(dev, mon, *group, static_cast<uint16_t>(own))) upload_when_paired_locked(dev_id, *group);
      }
      return true;
    }
  }
  if (std::none_of(stray_files.begin(), stray_files.end(), [&](const StrayFile& f) { return f.path == path; }))
    stray_files.push_back(StrayFile{dev_id, path, 0});
  return false;
}

bool compare_qvvr_and_file(const std::string& cfg_path, const std::vector<qvvr_data>& events, qvvr_data& out) {
  int64_t start_ms = 0;
  int64_t trigger_ms = 0;
  if (!extract_timestamp_from_cfg_file(cfg_path, start_ms, trigger_ms)) {
    console_error("Failed to extract timestamp from cfg file: " + cfg_path + "\n");
    return false;
  }
  for (const qvvr_data& ev : events) {
    const int64_t diff = static_cast<int64_t>(ev.time) - trigger_ms;
    if (diff >= -1 && diff <= 1) {
      out = ev;
      return true;
    }
  }
  return false;
}

bool extract_timestamp_from_cfg_file(const std::string& cfg_path, int64_t& start_ms, int64_t& trigger_ms) {
  struct stat st{};
  if (stat(cfg_path.c_str(), &st) != 0) {
    console_error("File not found: " + cfg_path + "\n");
    return false;
  }
  std::ifstream in(cfg_path);
  if (!in) {
    console_error("Cannot open file: " + cfg_path + "\n");
    return false;
  }
  std::string prev, last, line;
  while (std::getline(in, line)) {
    const std::string t = trim_line(line);
    const std::string u = upper(t);
    if (u == "ASCII" || u == "BINARY") break;
    prev = std::move(last);
    last = t;
  }
  // dd/mm/yyyy,hh:mm:ss.ssssss -> milliseconds
  if (prev.size() > 3) prev.resize(prev.size() - 3);
  if (last.size() > 3) last.resize(last.size() - 3);
  start_ms = parse_datetime_to_epoch_ms(prev);
  trigger_ms = parse_datetime_to_epoch_ms(last);
  return start_ms > 0 && trigger_ms > 0;
}

bool SendAllQvvrFiles(qvvr_file& group, std::string& wavepath) {
  std::string common;
  std::size_t sent = 0;
  bool ok = true;
  for (const std::string& entry : group.file_download) {
    std::string result;
    // A name in GBK goes up, and is reported, under its UTF-8 name.
    const std::string remote = "comtrade/" + device_text_to_utf8(entry);
    upload_one(entry, remote, result);
    if (result.empty()) {
      console_error("[SOEFileWeb] Warning: first send failed for file: " + entry + ", retrying...\n");
      upload_one(entry, remote, result);
      if (result.empty()) {
        console_error("[SOEFileWeb] Failed: wavepath empty for file: " + entry + "\n");
        ok = false;
        break;
      }
    }
    if (sent == 0) {
      common = result;
    } else if (result != common) {
      console_error("[SOEFileWeb] Mismatch wavepath: " + result + " vs " + common + "\n");
      ok = false;
      break;
    }
    ++sent;
  }
  if (!ok) {
    console_error("[SOEFileWeb] Failed to send all qvvr files. Sent: " + std::to_string(sent) +
                  ", Expected: " + std::to_string(group.file_download.size()) + "\n");
    return false;
  }
  wavepath = common;
  console_line("[SOEFileWeb] Success: all files sent for qfile. Wavepath = " + wavepath + "\n");
  return true;
}

void check_and_backup_qvvr_files() {
  std::lock_guard lk(ledgermtx);
  const std::string data_dir = FRONT_PATH + "/data";
  if (!ensure_dir_exists(data_dir) && !ensure_dir_exists(data_dir)) {
    console_error("[check_and_backup_qvvr_files] 创建 data 目录失败\n");
    return;
  }
  const std::string bak = qvvr_backup_dir();
  if (!ensure_dir_exists(bak) && !ensure_dir_exists(bak)) {
    console_error("[check_and_backup_qvvr_files] 创建 comtrade_bak 目录失败\n");
    return;
  }
  const uint64_t now = process_clock().monotonic_ms();
  int64_t pending_total = 0;
  for (terminal_dev& dev : terminal_devlist) {
    for (ledger_monitor& mon : dev.line) {
      for (auto it = mon.qvvr_files.begin(); it != mon.qvvr_files.end();) {
        // A paired group waits for its upload, not for ageing, up to its
        // own time limit.
        if (it->paired) {
          if (it->uploading || now < it->pending_since_ms || now - it->pending_since_ms <= kQvvrUploadMaxPendingMs) {
            pending_total += it->pending_bytes;
            ++it;
            continue;
          }
          console_error("[Qvvr Timeout] dev=" + dev.terminal_id + " upload pending for " +
                        std::to_string(kQvvrUploadMaxPendingMs / 3600000) + " h -> move files to: " + bak);
          move_group_files(*it, bak);
          it = mon.qvvr_files.erase(it);
          continue;
        }
        if (!it->used || ++it->tcount <= kQvvrGroupMaxPasses) {
          ++it;
          continue;
        }
        console_line("[Qvvr Timeout] dev=" + dev.terminal_id + " -> move files to: " + bak + "\n");
        move_group_files(*it, bak);
        it = mon.qvvr_files.erase(it);
      }
    }
  }
  // Pending waveforms beyond the disk budget: the oldest go to the backup.
  while (pending_total > kQvvrPendingBudgetBytes) {
    qvvr_file* oldest = nullptr;
    ledger_monitor* owner = nullptr;
    std::string owner_id;
    for (terminal_dev& dev : terminal_devlist)
      for (ledger_monitor& mon : dev.line)
        for (qvvr_file& g : mon.qvvr_files)
          if (g.paired && !g.uploading && (oldest == nullptr || g.pending_since_ms < oldest->pending_since_ms)) {
            oldest = &g;
            owner = &mon;
            owner_id = dev.terminal_id;
          }
    if (oldest == nullptr) break;
    console_error("[Qvvr Timeout] dev=" + owner_id + " pending waveforms pass " +
                  std::to_string(kQvvrPendingBudgetBytes) + " bytes -> move the oldest group's files to: " + bak);
    pending_total -= oldest->pending_bytes;
    move_group_files(*oldest, bak);
    owner->qvvr_files.erase(owner->qvvr_files.begin() + (oldest - owner->qvvr_files.data()));
  }
  for (auto it = stray_files.begin(); it != stray_files.end();) {
    struct stat st{};
    if (::stat(it->path.c_str(), &st) != 0) {  // gone already
      it = stray_files.erase(it);
      continue;
    }
    if (++it->tcount <= kQvvrGroupMaxPasses) {
      ++it;
      continue;
    }
    console_line("[Qvvr Timeout] dev=" + it->dev_id + " file of no group -> move it to: " + bak + "\n");
    qvvr_file lone;
    lone.file_download.push_back(it->path);
    move_group_files(lone, bak);
    it = stray_files.erase(it);
  }
}

std::optional<uint64_t> next_waveform_upload_ms() {
  std::lock_guard lk(ledgermtx);
  std::optional<uint64_t> next;
  for (const terminal_dev& dev : terminal_devlist) {
    for (const ledger_monitor& mon : dev.line) {
      for (const qvvr_file& g : mon.qvvr_files) {
        if (!g.paired || g.uploading || g.file_download.empty()) continue;
        if (!next || g.next_upload_ms < *next) next = g.next_upload_ms;
      }
    }
  }
  return next;
}

bool run_due_waveform_upload() {
  GroupKey key;
  qvvr_file snapshot;
  {
    std::lock_guard lk(ledgermtx);
    const uint64_t now = process_clock().monotonic_ms();
    qvvr_file* due = nullptr;
    for (terminal_dev& dev : terminal_devlist) {
      for (ledger_monitor& mon : dev.line) {
        for (qvvr_file& g : mon.qvvr_files) {
          if (!g.paired || g.uploading || g.file_download.empty() || g.next_upload_ms > now) continue;
          if (due == nullptr || g.next_upload_ms < due->next_upload_ms) {
            due = &g;
            key = GroupKey{dev.terminal_id, g.file_download.front()};
          }
        }
      }
    }
    if (due == nullptr) return false;
    due->uploading = true;
    snapshot = *due;
  }
  std::string wavepath;
  const bool ok = SendAllQvvrFiles(snapshot, wavepath);
  std::lock_guard lk(ledgermtx);
  finish_upload_locked(key, ok, wavepath);
  return true;
}

void start_waveform_upload_worker() {
  std::lock_guard lk(upload_wake_mutex);
  if (upload_worker_running.exchange(true)) return;
  upload_worker_stop = false;
  upload_worker_thread = std::thread([] {
    for (;;) {
      uint64_t woken_at = 0;
      {
        std::lock_guard lk(upload_wake_mutex);
        woken_at = upload_wake_count;
      }
      while (!upload_worker_stop_requested() && run_due_waveform_upload()) {
      }
      // Asleep until a group pairs or the earliest back-off ends: with
      // hundreds of terminals a look over every group each second is a
      // cost paid for nothing most of the time.
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kUploadIdleWait);
      if (const auto due = next_waveform_upload_ms()) {
        const uint64_t now = process_clock().monotonic_ms();
        wait = std::min(wait, std::chrono::milliseconds(*due > now ? *due - now : 0));
      }
      std::unique_lock lk(upload_wake_mutex);
      upload_wake.wait_for(lk, wait, [&] { return upload_worker_stop || upload_wake_count != woken_at; });
      if (upload_worker_stop) return;
    }
  });
}

void stop_waveform_upload_worker() {
  std::thread t;
  {
    std::lock_guard lk(upload_wake_mutex);
    if (!upload_worker_running.load()) return;
    upload_worker_stop = true;
    t = std::move(upload_worker_thread);
  }
  upload_wake.notify_all();
  if (t.joinable()) t.join();
  upload_worker_running = false;
}
