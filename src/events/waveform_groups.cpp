#include "events/waveform_groups.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/atomic_file.h"
#include "core/clock.h"
#include "core/console_sink.h"
#include "core/outside_json.h"
#include "core/process_globals.h"
#include "events/comtrade_backup.h"
#include "events/event_report_queue.h"
#include "events/local_time.h"
#include "events/waveform_store.h"
#include "log/log.h"
#include "log/terminal_lines.h"

namespace {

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

int point_number(const ledger_monitor& mon) {
  int seq = -1;
  return decimal_int(mon.logical_device_seq, seq) ? static_cast<uint16_t>(seq) : -1;
}

// The first matching point of the first terminal with that id that has one.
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

std::size_t received_names(const qvvr_file& group) {
  std::set<std::string> received;
  for (const std::string& p : group.file_download) received.insert(extract_filename1(p));
  return received.size();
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

int64_t file_size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// What a received file counts against the budget of waiting uploads: its
// size, at least the block it takes on the disk, so that the budget bounds
// the number of waiting groups too.
int64_t budget_bytes(const std::string& path) {
  constexpr int64_t kDiskBlock = 4096;
  return std::max(kDiskBlock, file_size(path));
}

int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(process_clock().wall_now().time_since_epoch()).count();
}

std::vector<std::string> files_of(const qvvr_file& g) { return {g.file_download.begin(), g.file_download.end()}; }

// What an operation does once it has let ledgermtx go: its console lines,
// the groups it gave up, and the records it handed over written when no
// writer thread runs.
struct AfterLock {
  std::vector<std::pair<std::string, std::string>> said;    // (terminal id, line)
  std::vector<std::pair<std::string, std::string>> warned;
  std::vector<std::pair<std::string, std::string>> logged;  // (terminal id, WARN text for its log)
  std::vector<WaveformGiveUp> given_up;

  void say(const std::string& id, std::string line) { said.emplace_back(id, std::move(line)); }
  void warn(const std::string& id, std::string line) { warned.emplace_back(id, std::move(line)); }
  void log(const std::string& id, std::string text) { logged.emplace_back(id, std::move(text)); }
  void run() EXCLUDES(ledgermtx) {
    for (const auto& [id, line] : said) terminal_say(id, line);
    for (const auto& [id, line] : warned) terminal_warn(id, line);
    for (const auto& [id, text] : logged) {
      const std::string key = "terminal." + id + ".DATA";
      log_format(log_warn, key.c_str(), kLogTextBytes, "%s", text.c_str());
    }
    give_up_waveforms(given_up);
    settle_waveform_records();
  }
};

uint64_t next_group_id GUARDED_BY(ledgermtx) = 0;

// Told when an upload may have become due (waveform_upload.cpp sets it).
std::atomic<void (*)()> upload_due_listener{nullptr};

void tell_upload_due() {
  if (void (*listener)() = upload_due_listener.load()) listener();
}

// A received file that belongs to no group; aged into the backup like a
// group, so nothing stays in the wave directory for ever.
struct StrayFile {
  std::string dev_id;
  std::string path;
  int tcount = 0;
  bool left_over = false;  // found at start: maybe a group an earlier release never uploaded
};
std::vector<StrayFile> stray_files GUARDED_BY(ledgermtx);

// The record of each point's events waiting for their files: (terminal id,
// point number) -> record name.
std::map<std::pair<std::string, int>, std::string> event_records GUARDED_BY(ledgermtx);

void forget_record(const std::string& name) {
  if (!name.empty()) drop_waveform_record(waveform_record_dir() + "/" + name);
}

// Hands the group's record over (made on first use): complete groups
// outlive a restart.
void keep_group_locked(const std::string& dev_id, const ledger_monitor& mon, qvvr_file& g) REQUIRES(ledgermtx) {
  if (g.record.empty()) g.record = new_waveform_record_name("group");
  WaveformRecord rec;
  rec.kind = WaveformRecord::Kind::Group;
  rec.dev_id = dev_id;
  rec.point = point_number(mon);
  rec.group = g;
  store_waveform_record(waveform_record_dir() + "/" + g.record, std::move(rec));
}

// Hands the point's list of events waiting for their files over, after it
// changed (its record dropped once it is empty).
void keep_events_locked(const std::string& dev_id, const ledger_monitor& mon) REQUIRES(ledgermtx) {
  const auto key = std::make_pair(dev_id, point_number(mon));
  auto it = event_records.find(key);
  if (mon.qvvr_events.empty()) {
    if (it == event_records.end()) return;
    forget_record(it->second);
    event_records.erase(it);
    return;
  }
  if (it == event_records.end()) it = event_records.emplace(key, new_waveform_record_name("events")).first;
  WaveformRecord rec;
  rec.kind = WaveformRecord::Kind::Events;
  rec.dev_id = dev_id;
  rec.point = key.second;
  rec.events = mon.qvvr_events;
  store_waveform_record(waveform_record_dir() + "/" + it->second, std::move(rec));
}

// The first of `events` within 1 ms of the group's trigger time moves into
// the group; `cpu` is the point number the report will carry.
bool pair_with_locked(qvvr_file& g, std::vector<qvvr_data>& events, int cpu) REQUIRES(ledgermtx) {
  if (g.trigger_ms <= 0) return false;
  auto ev = std::find_if(events.begin(), events.end(), [&](const qvvr_data& e) {
    const int64_t diff = static_cast<int64_t>(e.time) - g.trigger_ms;
    return diff >= -1 && diff <= 1;
  });
  if (ev == events.end()) return false;
  g.paired = true;
  g.event = *ev;
  g.report_cpu = cpu;
  g.upload_failures = 0;
  g.next_upload_ms = process_clock().monotonic_ms();
  g.paired_wall_ms = wall_ms();
  events.erase(ev);
  return true;
}

// Pairs a complete group of point `mon` of terminal `dev`: with the point's
// own events, or, for a group without point numbers, with the events of
// every point of the terminal. A paired group is kept for a restart and
// handed to the upload worker.
bool try_pair_locked(terminal_dev& dev, ledger_monitor& mon, qvvr_file& g) REQUIRES(ledgermtx) {
  if (!g.downloaded || g.paired) return false;
  ledger_monitor* paired = nullptr;  // whose event it took
  if (!unnumbered_group(g)) {
    if (pair_with_locked(g, mon.qvvr_events, point_number(mon))) paired = &mon;
  } else {
    for (ledger_monitor& m : dev.line) {
      if (point_number(m) < 0 || m.qvvr_events.empty()) continue;
      if (pair_with_locked(g, m.qvvr_events, point_number(m))) {
        paired = &m;
        break;
      }
    }
  }
  if (paired != nullptr) {
    keep_group_locked(dev.terminal_id, mon, g);
    keep_events_locked(dev.terminal_id, *paired);
    tell_upload_due();
  }
  return paired != nullptr;
}

// The group with this id, and the point that holds it.
qvvr_file* find_group_locked(uint64_t id, ledger_monitor** owner = nullptr) REQUIRES(ledgermtx) {
  for (terminal_dev& dev : terminal_devlist) {
    for (ledger_monitor& mon : dev.line) {
      for (qvvr_file& g : mon.qvvr_files) {
        if (g.id != id) continue;
        if (owner != nullptr) *owner = &mon;
        return &g;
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

WaveformGiveUp give_up_of(const std::string& dev_id, const ledger_monitor& mon, const qvvr_file& g,
                          GiveUpReason reason, int64_t count = 0, int64_t limit = 0) {
  return WaveformGiveUp{dev_id, point_number(mon), files_of(g), reason, count, limit};
}

// Why an unpaired group that aged out never went up.
WaveformGiveUp stale_give_up(const std::string& dev_id, const ledger_monitor& mon, const qvvr_file& g) {
  if (!g.downloaded) {
    const std::set<std::string> expected(g.file_name.begin(), g.file_name.end());
    return give_up_of(dev_id, mon, g, GiveUpReason::FilesMissing, static_cast<int64_t>(received_names(g)),
                      static_cast<int64_t>(expected.size()));
  }
  return give_up_of(dev_id, mon, g, g.trigger_ms < 0 ? GiveUpReason::NoTriggerTime : GiveUpReason::NoEvent);
}

void forget_stray_locked(const std::string& path) REQUIRES(ledgermtx) {
  stray_files.erase(std::remove_if(stray_files.begin(), stray_files.end(),
                                   [&](const StrayFile& f) { return f.path == path; }),
                    stray_files.end());
}

void add_stray_locked(const std::string& dev_id, const std::string& path, AfterLock& after, bool left_over = false)
    REQUIRES(ledgermtx) {
  if (std::any_of(stray_files.begin(), stray_files.end(), [&](const StrayFile& f) { return f.path == path; })) return;
  if (stray_files.size() >= kMaxStrayWaveformFiles) {
    after.given_up.push_back(WaveformGiveUp{dev_id, -1, {path}, GiveUpReason::NoGroup, 0, 0});
    return;
  }
  stray_files.push_back(StrayFile{dev_id, path, 0, left_over});
}

// The files found at start under one name (directory and name without its
// extension) of one terminal: a group an earlier release received and kept
// no record of, if its .cfg file names an event of a cached report.
struct LeftOverGroup {
  std::string dev_id;
  std::vector<std::string> files;  // sorted paths
  std::string cfg;                 // the first .cfg among them
  int64_t trigger_ms = 0;
  int64_t bytes = 0;               // against the budget of waiting uploads
};

std::vector<LeftOverGroup> left_over_groups_locked() REQUIRES(ledgermtx) {
  std::map<std::pair<std::string, std::string>, LeftOverGroup> by_name;
  for (const StrayFile& f : stray_files) {
    if (!f.left_over) continue;
    const std::string base = extract_filename1(f.path);
    const std::string stem = f.path.substr(0, f.path.size() - base.size()) + base.substr(0, base.rfind('.'));
    LeftOverGroup& g = by_name[{f.dev_id, stem}];
    g.dev_id = f.dev_id;
    g.files.push_back(f.path);
  }
  std::vector<LeftOverGroup> out;
  for (auto& [key, g] : by_name) {
    std::sort(g.files.begin(), g.files.end());
    for (const std::string& f : g.files)
      if (is_cfg_file_name(extract_filename1(f))) {
        g.cfg = f;
        break;
      }
    if (!g.cfg.empty()) out.push_back(std::move(g));
  }
  return out;
}

// A cached report without a wave path, read back: whose event, at which
// point, and the event itself.
struct CachedEvent {
  std::string dev_id;
  int cpu = 0;
  qvvr_data event;
};

// "yyyy-mm-dd hh:mm:ss.mmm" (local) as ms since the epoch; -1 when it does
// not read.
int64_t report_time_ms(const std::string& text) {
  if (text.size() != 23 || text[19] != '.') return -1;
  const int64_t secs = parse_time_to_epoch(text.substr(0, 19));
  int milli = 0;
  if (secs == 0) return -1;  // does not read
  if (!decimal_int(text.substr(20), milli) || milli < 0 || milli > 999) return -1;
  return secs * 1000 + milli;
}

std::vector<CachedEvent> cached_events_without_wave_path() {
  std::vector<CachedEvent> out;
  for (const auto& report : cached_qvvr_reports_snapshot()) {
    try {
      const nlohmann::json j = parse_outside_json(report->text);
      if (!j.is_object() || j.value("wavePath", std::string("x")) != "") continue;
      CachedEvent c;
      c.dev_id = j.at("devId").get<std::string>();
      c.cpu = j.at("CpuNo").get<int>();
      const int64_t ms = report_time_ms(j.at("startTime").get<std::string>());
      if (ms < 0) continue;
      c.event.used = true;
      c.event.time = static_cast<uint64_t>(ms);
      c.event.type = j.at("eventType").get<int>();
      c.event.per = j.at("duration").get<double>();
      c.event.amp = j.at("amplitude").get<double>();
      c.event.phase = j.at("phase").get<int>();
      out.push_back(std::move(c));
    } catch (const std::exception&) {
      // Not a report this release made: it pairs with nothing.
    }
  }
  return out;
}

}  // namespace

std::string extract_filename1(const std::string& path) {
  const std::size_t pos = path.find_last_of("/\\");
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

bool is_cfg_file_name(const std::string& base_name) {
  return base_name.size() >= 4 && upper(base_name.substr(base_name.size() - 4)) == ".CFG";
}

void set_waveform_upload_due_listener(void (*listener)()) { upload_due_listener.store(listener); }

bool ensure_dir_exists(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  if (errno != ENOENT) return false;
  return mkdir(path.c_str(), 0755) == 0;
}

bool record_qvvr_event(const std::string& dev_id, uint16_t cpu_no, const qvvr_data& event) {
  AfterLock after;
  bool found = false;
  {
    std::lock_guard lk(ledgermtx);
    ledger_monitor* mon = find_point_locked(dev_id, cpu_no);
    found = mon != nullptr;
    if (found) {
      qvvr_data kept = event;
      kept.used = true;
      // Files may be complete before their event comes: such a group pairs
      // now and holds the event.
      bool paired = false;
      for (terminal_dev& dev : terminal_devlist) {
        if (dev.terminal_id != dev_id || paired) continue;
        for (ledger_monitor& m : dev.line) {
          for (qvvr_file& g : m.qvvr_files) {
            if (!g.downloaded || g.paired || (!unnumbered_group(g) && &m != mon)) continue;
            std::vector<qvvr_data> just_this{kept};
            if (!pair_with_locked(g, just_this, cpu_no)) continue;
            keep_group_locked(dev_id, m, g);
            tell_upload_due();
            paired = true;
            break;
          }
          if (paired) break;
        }
      }
      if (!paired) {
        if (mon->qvvr_events.size() >= kMaxQvvrEventsPerPoint) {
          const std::size_t drop = mon->qvvr_events.size() - kMaxQvvrEventsPerPoint + 1;
          after.warn(dev_id, "[record_qvvr_event] terminal " + dev_id + " point " + std::to_string(cpu_no) + ": " +
                                 std::to_string(drop) + " oldest event(s) waiting for their waveform files dropped, " +
                                 "list holds " + std::to_string(kMaxQvvrEventsPerPoint) + "\n");
          after.log(dev_id, "【WARN】监测点" + std::to_string(cpu_no) + "等待录波文件的暂态事件超过" +
                                std::to_string(kMaxQvvrEventsPerPoint) + "个,最早的" + std::to_string(drop) +
                                "个不再等待录波文件");
          mon->qvvr_events.erase(mon->qvvr_events.begin(), mon->qvvr_events.begin() + static_cast<long>(drop));
        }
        mon->qvvr_events.push_back(kept);
        keep_events_locked(dev_id, *mon);
      }
    }
  }
  if (!found) {
    after.warn(dev_id, "[record_qvvr_event] no point " + std::to_string(cpu_no) + " in terminal " + dev_id +
                           ", event not kept for its waveform files\n");
  }
  after.run();
  return found;
}

bool assign_qvvr_file_list(const std::string& dev_id, uint16_t cpu_no, const std::vector<std::string>& names) {
  qvvr_file group;
  group.used = true;
  for (const std::string& n : names) group.file_name.push_back(extract_filename1(n));
  AfterLock after;
  bool found = false;
  {
    std::lock_guard lk(ledgermtx);
    ledger_monitor* mon = find_point_locked(dev_id, cpu_no);
    found = mon != nullptr;
    if (found) {
      // A terminal that keeps announcing files would otherwise grow the list
      // for the ten minutes a group may wait; a paired group is never the
      // one that goes: it only waits for its upload.
      const auto waiting = [](const qvvr_file& g) { return !g.paired; };
      if (static_cast<std::size_t>(std::count_if(mon->qvvr_files.begin(), mon->qvvr_files.end(), waiting)) >=
          kMaxQvvrFileGroupsPerPoint) {
        auto oldest = std::find_if(mon->qvvr_files.begin(), mon->qvvr_files.end(), waiting);
        after.given_up.push_back(give_up_of(dev_id, *mon, *oldest, GiveUpReason::TooManyGroups, 0,
                                            static_cast<int64_t>(kMaxQvvrFileGroupsPerPoint)));
        forget_record(oldest->record);
        mon->qvvr_files.erase(oldest);
      }
      group.id = ++next_group_id;
      mon->qvvr_files.push_back(std::move(group));
    }
  }
  after.run();
  return found;
}

bool update_qvvr_file_download(const std::string& path, const std::string& dev_id) {
  const std::string base = extract_filename1(path);
  int point_no = 0;
  // A name without a point number is looked for at every point.
  const bool numbered = point_number_from_name(base, point_no);
  const auto cpu = static_cast<uint16_t>(point_no);
  // Read before the ledger lock is taken: the file's size and, for a .cfg
  // file, its trigger time (-1: none in it).
  const int64_t size = budget_bytes(path);
  int64_t trigger_ms = 0;
  if (is_cfg_file_name(base)) {
    int64_t start_ms = 0;
    if (!extract_timestamp_from_cfg_file(path, start_ms, trigger_ms)) {
      console_error("Failed to extract timestamp from cfg file: " + path + "\n");
      trigger_ms = -1;
    }
  }

  AfterLock after;
  bool entered = false;
  {
    std::lock_guard lk(ledgermtx);
    for (terminal_dev& dev : terminal_devlist) {
      if (dev.terminal_id != dev_id || entered) continue;
      for (ledger_monitor& mon : dev.line) {
        if (numbered && !point_matches(mon, cpu)) continue;
        auto group = std::find_if(mon.qvvr_files.begin(), mon.qvvr_files.end(), [&](const qvvr_file& g) {
          return std::find(g.file_name.begin(), g.file_name.end(), base) != g.file_name.end();
        });
        if (group == mon.qvvr_files.end()) {
          if (numbered) after.say(dev_id, "file name doesnt match any file in this monitor!!!\n");
          continue;
        }
        entered = true;
        forget_stray_locked(path);
        if (std::find(group->file_download.begin(), group->file_download.end(), path) ==
            group->file_download.end()) {
          group->file_download.push_back(path);
          group->bytes += size;
          // Only the group's first .cfg file is compared.
          const bool first_cfg = is_cfg_file_name(base) &&
                                 std::none_of(group->file_download.begin(), std::prev(group->file_download.end()),
                                              [](const std::string& p) { return is_cfg_file_name(extract_filename1(p)); });
          if (first_cfg) group->trigger_ms = trigger_ms;
        }
        group->tcount = 0;
        if (!group_complete(*group)) {
          after.say(dev_id, "qvvr file still imcomplete!!!\n");
          break;
        }
        group->downloaded = true;
        // Complete: kept for a restart whether it pairs now or waits for
        // its event.
        if (!group->paired && !try_pair_locked(dev, mon, *group)) keep_group_locked(dev_id, mon, *group);
        break;
      }
    }
    if (!entered) add_stray_locked(dev_id, path, after);
  }
  after.run();
  return entered;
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
  struct stat st {};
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

void check_and_backup_qvvr_files() {
  // The offline cache is read by its own worker at start: files left over
  // from an earlier release are paired again on each pass until they age.
  pair_left_over_waveform_files();
  const std::string data_dir = FRONT_PATH + "/data";
  if (!ensure_dir_exists(data_dir) && !ensure_dir_exists(data_dir)) {
    console_error("[check_and_backup_qvvr_files] 创建 data 目录失败\n");
    return;
  }
  const std::string bak = comtrade_backup_dir();
  if (!ensure_dir_exists(bak) && !ensure_dir_exists(bak)) {
    console_error("[check_and_backup_qvvr_files] 创建 comtrade_bak 目录失败\n");
    return;
  }
  AfterLock after;
  {
    std::lock_guard lk(ledgermtx);
    const int64_t now = wall_ms();
    int64_t pending_total = 0;
    for (terminal_dev& dev : terminal_devlist) {
      for (ledger_monitor& mon : dev.line) {
        for (auto it = mon.qvvr_files.begin(); it != mon.qvvr_files.end();) {
          // A paired group waits for its upload, not for ageing, up to its
          // own time limit; one being uploaded is never ended.
          if (it->paired) {
            if (it->uploading || now - it->paired_wall_ms <= kQvvrUploadMaxPendingMs) {
              pending_total += it->bytes;
              ++it;
              continue;
            }
            after.given_up.push_back(give_up_of(dev.terminal_id, mon, *it, GiveUpReason::UploadFailing,
                                                it->upload_failures, kQvvrUploadMaxPendingMs / 3600000));
          } else if (!it->used || ++it->tcount <= kQvvrGroupMaxPasses) {
            ++it;
            continue;
          } else {
            after.given_up.push_back(stale_give_up(dev.terminal_id, mon, *it));
          }
          forget_record(it->record);
          it = mon.qvvr_files.erase(it);
        }
      }
    }
    // Waiting uploads beyond the disk budget: the oldest go to the backup.
    while (pending_total > kQvvrPendingBudgetBytes) {
      qvvr_file* oldest = nullptr;
      ledger_monitor* owner = nullptr;
      terminal_dev* terminal = nullptr;
      for (terminal_dev& dev : terminal_devlist)
        for (ledger_monitor& mon : dev.line)
          for (qvvr_file& g : mon.qvvr_files)
            if (g.paired && !g.uploading && (oldest == nullptr || g.paired_wall_ms < oldest->paired_wall_ms)) {
              oldest = &g;
              owner = &mon;
              terminal = &dev;
            }
      if (oldest == nullptr) break;
      after.given_up.push_back(
          give_up_of(terminal->terminal_id, *owner, *oldest, GiveUpReason::OverBudget, 0, kQvvrPendingBudgetBytes));
      pending_total -= oldest->bytes;
      forget_record(oldest->record);
      owner->qvvr_files.erase(owner->qvvr_files.begin() + (oldest - owner->qvvr_files.data()));
    }
    for (auto it = stray_files.begin(); it != stray_files.end();) {
      if (++it->tcount <= kQvvrGroupMaxPasses) {
        ++it;
        continue;
      }
      after.given_up.push_back(WaveformGiveUp{it->dev_id, -1, {it->path}, GiveUpReason::NoGroup, 0, 0});
      it = stray_files.erase(it);
    }
  }
  after.run();
  // Only a pass that moved files in looks over the directory.
  if (comtrade_backup_grew()) bound_comtrade_backup(bak, kComtradeBackupMaxBytes);
}

std::optional<WaveformUpload> take_due_waveform_upload_locked(uint64_t now_ms) {
  qvvr_file* due = nullptr;
  const terminal_dev* owner = nullptr;
  for (terminal_dev& dev : terminal_devlist) {
    for (ledger_monitor& mon : dev.line) {
      for (qvvr_file& g : mon.qvvr_files) {
        if (!g.paired || g.uploading || g.file_download.empty() || g.next_upload_ms > now_ms) continue;
        if (due == nullptr || g.next_upload_ms < due->next_upload_ms) {
          due = &g;
          owner = &dev;
        }
      }
    }
  }
  if (due == nullptr) return std::nullopt;
  WaveformUpload up{due->id, owner->terminal_id, files_of(*due), due->report_cpu, due->event,
                    due->record.empty() ? std::string() : waveform_record_dir() + "/" + due->record};
  due->uploading = true;
  return up;
}

void finish_waveform_upload_locked(uint64_t group_id) {
  ledger_monitor* mon = nullptr;
  if (qvvr_file* group = find_group_locked(group_id, &mon))
    mon->qvvr_files.erase(mon->qvvr_files.begin() + (group - mon->qvvr_files.data()));
  // The route takes uploads again: groups waiting out a back-off go now.
  const uint64_t now = process_clock().monotonic_ms();
  for (terminal_dev& t : terminal_devlist)
    for (ledger_monitor& m : t.line)
      for (qvvr_file& g : m.qvvr_files)
        if (g.paired && !g.uploading && g.upload_failures > 0) g.next_upload_ms = std::min(g.next_upload_ms, now);
}

FailedUpload fail_waveform_upload_locked(uint64_t group_id, uint64_t now_ms) {
  qvvr_file* group = find_group_locked(group_id);
  if (group == nullptr) return {};
  group->uploading = false;
  ++group->upload_failures;
  const uint64_t wait = backoff_ms(group->upload_failures);
  group->next_upload_ms = now_ms + wait;
  return FailedUpload{group->upload_failures, wait};
}

std::optional<uint64_t> next_waveform_upload_ms_locked() {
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

std::optional<uint64_t> next_waveform_upload_ms() {
  std::lock_guard lk(ledgermtx);
  return next_waveform_upload_ms_locked();
}

namespace {

// The received files under `wave_dir` (<MAC>/<name>), the temporaries of
// crashed writes removed.
std::vector<std::string> received_files_on_disk(const std::string& wave_dir) {
  std::vector<std::string> out;
  DIR* top = ::opendir(wave_dir.c_str());
  if (top == nullptr) return out;
  std::size_t removed = 0;
  while (const dirent* mac = ::readdir(top)) {
    const std::string mac_name = mac->d_name;
    if (mac_name == "." || mac_name == "..") continue;
    const std::string dir = wave_dir + "/" + mac_name;
    removed += remove_stale_atomic_write_temporaries(dir);
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) continue;
    while (const dirent* f = ::readdir(d)) {
      const std::string name = f->d_name;
      if (name == "." || name == ".." || is_atomic_write_temporary(name)) continue;
      struct stat st {};
      const std::string path = dir + "/" + name;
      if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.push_back(path);
    }
    ::closedir(d);
  }
  ::closedir(top);
  if (removed > 0)
    console_line("[startup] removed " + std::to_string(removed) + " temporary file(s) an earlier process left in " +
                 wave_dir);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

void restore_waveform_groups(const std::string& wave_dir) {
  std::vector<WaveformRecord> records = load_waveform_records(waveform_record_dir());
  const std::vector<std::string> on_disk = received_files_on_disk(wave_dir);
  const std::set<std::string> present(on_disk.begin(), on_disk.end());
  // Sizes of the kept groups' files, read before the ledger lock.
  for (WaveformRecord& rec : records) {
    for (const std::string& f : rec.group.file_download) rec.group.bytes += budget_bytes(f);
  }

  AfterLock after;
  std::size_t groups = 0;
  std::size_t events = 0;
  {
    std::lock_guard lk(ledgermtx);
    std::set<std::string> known;  // records and files the ledger holds already
    // A point's events record is the ledger's while the point holds the
    // events; one whose point holds none (a ledger loaded again) is not.
    for (auto it = event_records.begin(); it != event_records.end();) {
      const ledger_monitor* mon = find_point_locked(it->first.first, static_cast<uint16_t>(it->first.second));
      if (mon != nullptr && !mon->qvvr_events.empty()) {
        known.insert(it->second);
        ++it;
      } else {
        it = event_records.erase(it);
      }
    }
    for (const terminal_dev& dev : terminal_devlist) {
      for (const ledger_monitor& mon : dev.line) {
        for (const qvvr_file& g : mon.qvvr_files) {
          known.insert(g.record);
          known.insert(g.file_download.begin(), g.file_download.end());
        }
      }
    }
    // No upload is under way while the worker is not running: a mark left
    // by one that a stop abandoned is stale.
    for (terminal_dev& dev : terminal_devlist)
      for (ledger_monitor& mon : dev.line)
        for (qvvr_file& g : mon.qvvr_files) g.uploading = false;
    const uint64_t now = process_clock().monotonic_ms();
    for (WaveformRecord& rec : records) {
      if (known.count(rec.name) != 0) continue;
      ledger_monitor* mon = rec.point >= 0 ? find_point_locked(rec.dev_id, static_cast<uint16_t>(rec.point)) : nullptr;
      if (rec.kind == WaveformRecord::Kind::Events) {
        if (mon == nullptr) {
          forget_record(rec.name);
          continue;
        }
        // The point's record from now on, unless it has one already (then
        // this one's events join it, written there before this one goes).
        const bool adopted = event_records.emplace(std::make_pair(rec.dev_id, point_number(*mon)), rec.name).second;
        for (const qvvr_data& e : rec.events) {
          if (mon->qvvr_events.size() >= kMaxQvvrEventsPerPoint) break;
          mon->qvvr_events.push_back(e);
          ++events;
        }
        if (!adopted) {
          keep_events_locked(rec.dev_id, *mon);
          forget_record(rec.name);
        }
        continue;
      }
      qvvr_file& g = rec.group;
      std::vector<std::string> here;
      for (const std::string& f : g.file_download)
        if (present.count(f) != 0) here.push_back(f);
      if (mon == nullptr || here.size() != g.file_download.size()) {
        WaveformGiveUp up{rec.dev_id, rec.point, here, GiveUpReason::NotInLedger, 0, 0};
        if (mon != nullptr) {
          up.reason = GiveUpReason::FilesMissing;
          up.count = static_cast<int64_t>(here.size());
          up.limit = static_cast<int64_t>(g.file_download.size());
        }
        after.given_up.push_back(std::move(up));
        forget_record(rec.name);
        known.insert(here.begin(), here.end());
        continue;
      }
      g.id = ++next_group_id;
      g.next_upload_ms = now;  // a paired one is due at once
      known.insert(g.file_download.begin(), g.file_download.end());
      mon->qvvr_files.push_back(std::move(g));
      ++groups;
    }
    // Complete groups kept waiting for their event meet the events kept.
    for (terminal_dev& dev : terminal_devlist)
      for (ledger_monitor& mon : dev.line)
        for (qvvr_file& g : mon.qvvr_files) try_pair_locked(dev, mon, g);
    // What no group claims ages into the backup as a file of no group.
    // Its terminal is the one whose address names the directory.
    for (const std::string& path : on_disk) {
      if (known.count(path) != 0) continue;
      const std::string rel = path.substr(wave_dir.size() + 1);
      const std::string mac = rel.substr(0, rel.find('/'));
      auto dev = std::find_if(terminal_devlist.begin(), terminal_devlist.end(),
                              [&](const terminal_dev& t) { return t.addr_str == mac; });
      add_stray_locked(dev != terminal_devlist.end() ? dev->terminal_id : mac, path, after, true);
    }
  }
  if (groups + events > 0)
    console_line("[waveform] taken back from " + waveform_record_dir() + ": " + std::to_string(groups) +
                 " group(s), " + std::to_string(events) + " event(s) waiting for their waveform files");
  after.run();
  pair_left_over_waveform_files();
  tell_upload_due();
}

void pair_left_over_waveform_files() {
  std::vector<LeftOverGroup> groups;
  {
    std::lock_guard lk(ledgermtx);
    groups = left_over_groups_locked();
  }
  if (groups.empty()) return;
  // Files and cached reports are read with no lock held.
  for (LeftOverGroup& g : groups) {
    int64_t start_ms = 0;
    if (!extract_timestamp_from_cfg_file(g.cfg, start_ms, g.trigger_ms)) g.trigger_ms = 0;
    for (const std::string& f : g.files) g.bytes += budget_bytes(f);
  }
  std::vector<CachedEvent> events = cached_events_without_wave_path();
  std::vector<int64_t> sizes;
  AfterLock after;
  std::size_t paired = 0;
  {
    std::lock_guard lk(ledgermtx);
    const uint64_t now = process_clock().monotonic_ms();
    for (const LeftOverGroup& lg : groups) {
      if (lg.trigger_ms <= 0) continue;
      // Still files of no group (the ageing pass may have moved them).
      std::size_t here = 0;
      for (const StrayFile& stray : stray_files)
        if (std::find(lg.files.begin(), lg.files.end(), stray.path) != lg.files.end()) ++here;
      if (here != lg.files.size()) continue;
      auto ev = std::find_if(events.begin(), events.end(), [&](const CachedEvent& c) {
        const int64_t diff = static_cast<int64_t>(c.event.time) - lg.trigger_ms;
        return c.dev_id == lg.dev_id && diff >= -1 && diff <= 1;
      });
      if (ev == events.end()) continue;
      ledger_monitor* mon = find_point_locked(ev->dev_id, static_cast<uint16_t>(ev->cpu));
      terminal_dev* dev = nullptr;
      for (terminal_dev& t : terminal_devlist)
        if (t.terminal_id == ev->dev_id) dev = &t;
      if (mon == nullptr || dev == nullptr) continue;
      qvvr_file g;
      g.used = true;
      g.downloaded = true;
      g.paired = true;
      g.id = ++next_group_id;
      for (const std::string& f : lg.files) {
        g.file_name.push_back(extract_filename1(f));
        g.file_download.push_back(f);
        forget_stray_locked(f);
      }
      g.trigger_ms = lg.trigger_ms;
      g.bytes = lg.bytes;
      g.event = ev->event;
      g.report_cpu = ev->cpu;
      g.next_upload_ms = now;
      g.paired_wall_ms = wall_ms();
      keep_group_locked(dev->terminal_id, *mon, g);
      mon->qvvr_files.push_back(std::move(g));
      after.say(ev->dev_id, "[waveform] files " + lg.cfg + " (" + std::to_string(lg.files.size()) +
                                " in all) left without a group record paired with the cached report of their event;"
                                " uploaded\n");
      events.erase(ev);
      ++paired;
    }
  }
  after.run();
  if (paired > 0) tell_upload_due();
}
