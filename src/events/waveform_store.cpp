#include "events/waveform_store.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "core/atomic_file.h"
#include "core/clock.h"
#include "core/console_sink.h"
#include "core/device_text.h"
#include "core/file_ops.h"
#include "core/mutex.h"
#include "core/process_globals.h"
#include "core/worker_run.h"
#include "log/log.h"

using nlohmann::json;

namespace {

// Device bytes (file names, paths) as JSON: the text itself when it is
// UTF-8, else {"hex": ...}, so a name in GBK comes back byte for byte.
json bytes_json(const std::string& s) {
  if (is_valid_utf8(s)) return s;
  static const char* digits = "0123456789abcdef";
  std::string hex;
  hex.reserve(s.size() * 2);
  for (unsigned char c : s) {
    hex.push_back(digits[c >> 4]);
    hex.push_back(digits[c & 15]);
  }
  return json{{"hex", hex}};
}

bool bytes_from_json(const json& j, std::string& out) {
  if (j.is_string()) {
    out = j.get<std::string>();
    return true;
  }
  if (!j.is_object() || !j.contains("hex") || !j["hex"].is_string()) return false;
  const std::string hex = j["hex"].get<std::string>();
  if (hex.size() % 2 != 0) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  out.clear();
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = nibble(hex[i]);
    const int lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

json event_json(const qvvr_data& e) {
  return json{{"time", e.time}, {"type", e.type}, {"per", e.per}, {"amp", e.amp}, {"phase", e.phase}};
}

qvvr_data event_from_json(const json& j) {
  qvvr_data e;
  e.used = true;
  e.time = j.at("time").get<uint64_t>();
  e.type = j.at("type").get<int>();
  e.per = j.at("per").get<double>();
  e.amp = j.at("amp").get<double>();
  e.phase = j.at("phase").get<int>();
  return e;
}

json bytes_list(const std::list<std::string>& list) {
  json out = json::array();
  for (const std::string& s : list) out.push_back(bytes_json(s));
  return out;
}

std::list<std::string> bytes_list_from_json(const json& j) {
  std::list<std::string> out;
  for (const json& item : j) {
    std::string s;
    if (!bytes_from_json(item, s)) throw std::invalid_argument("a name is neither text nor hex");
    out.push_back(std::move(s));
  }
  return out;
}

std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A record's content handed over: its text, or the record itself, whose
// text the writer makes when it writes. A point's list of events waiting for
// their files changes with every event, so in an event storm the decoder
// hands the list over many times a second while holding the ledger lock:
// copying it is cheap, making its text is not, and only the newest is ever
// written.
struct Handed {
  std::string text;
  std::optional<WaveformRecord> record;

  std::string take_text() { return record ? waveform_record_text(*record) : std::move(text); }
};

// The writer's hand-overs: one entry per record, in the order of their
// first hand-over; the newest content of a record (or its removal) wins.
struct Writer {
  Mutex mu;
  CondVar cv;
  std::deque<std::string> order GUARDED_BY(mu);
  std::unordered_map<std::string, std::optional<Handed>> latest GUARDED_BY(mu);
  bool writing GUARDED_BY(mu) = false;    // a thread is writing (one at a time keeps the order)
  std::string in_flight GUARDED_BY(mu);   // the record being written now
  std::uint64_t left_out GUARDED_BY(mu) = 0;
};

// Never destroyed: a writer left behind by a stop may still look at it.
Writer& writer() {
  static Writer* w = new Writer;
  return *w;
}

// The writer thread's run (core/worker_run.h), a type of its own so its
// slot is not another worker's.
struct RecordWriterRun : WorkerRun {};
using WriterSlot = WorkerSlot<RecordWriterRun>;

void write_one(const std::string& path, const std::optional<std::string>& text) {
  if (!text) {
    if (process_file_ops().unlink(path.c_str()) != 0 && errno != ENOENT)
      console_error("[waveform records] cannot remove " + path + ": " + std::strerror(errno));
    return;
  }
  AtomicWriteResult r = write_file_atomically(path, *text);
  // The directory is made at start; one removed since is made again.
  if (!r.ok) {
    std::error_code ec;
    if (std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec))
      r = write_file_atomically(path, *text);
  }
  if (!r.ok) console_error("[waveform records] not kept for a restart: " + r.error);
}

// Writes hand-overs until none is left, unless another thread is writing
// (it takes these too). A writer thread passes its run: once a stop has
// left it behind it takes nothing more.
void write_pending(Writer& w, WorkerRun* run) EXCLUDES(w.mu) {
  {
    MutexLock lock(w.mu);
    if (w.writing) return;
    w.writing = true;
  }
  for (;;) {
    std::string path;
    std::optional<Handed> handed;
    {
      SharedSection shared(run);
      MutexLock lock(w.mu);
      if (w.order.empty() || !shared) {
        w.writing = false;
        w.cv.signal_all();
        return;
      }
      path = std::move(w.order.front());
      w.order.pop_front();
      auto it = w.latest.find(path);
      handed = std::move(it->second);
      w.latest.erase(it);
      w.in_flight = path;
    }
    std::optional<std::string> text;
    if (handed) text = handed->take_text();
    write_one(path, text);
    MutexLock lock(w.mu);
    w.in_flight.clear();
    w.cv.signal_all();
  }
}

// Wakes the writer thread, if one runs, for a hand-over.
void wake_writer() {
  WriterSlot& s = WriterSlot::instance();
  MutexLock lock(s.mu);
  if (!s.run) return;
  MutexLock run_lock(s.run->mu);
  ++s.run->wakes;
  s.run->cv.signal_all();
}

bool writer_running() {
  WriterSlot& s = WriterSlot::instance();
  MutexLock lock(s.mu);
  return s.run != nullptr;
}

void hand_over(const std::string& path, std::optional<Handed> text) {
  Writer& w = writer();
  {
    MutexLock lock(w.mu);
    auto it = w.latest.find(path);
    if (it != w.latest.end()) {
      it->second = std::move(text);
    } else if (w.order.size() >= kMaxPendingWaveformRecords) {
      // Counted; said for the first and every thousandth, so a hung disk
      // does not flood the console.
      const std::uint64_t n = ++w.left_out;
      if (n == 1 || n % 1000 == 0)
        console_error("【WARN】waveform records: " + std::to_string(kMaxPendingWaveformRecords) +
                      " waiting for the disk; " + path + " not kept for a restart (" + std::to_string(n) +
                      " so far)");
      return;
    } else {
      w.order.push_back(path);
      w.latest.emplace(path, std::move(text));
    }
  }
  wake_writer();
}

// The writer: writes what is handed over as it comes; asked to stop, it
// writes what it holds first (the stop bounds how long it may take).
void writer_main(std::shared_ptr<RecordWriterRun> owned) {
  WorkerRun* run = owned.get();
  Writer& w = writer();
  for (;;) {
    std::uint64_t seen = 0;
    {
      MutexLock lock(run->mu);
      seen = run->wakes;
    }
    write_pending(w, run);
    MutexLock lock(run->mu);
    if (run->stop || run->abandoned) break;
    while (!run->stop && run->wakes == seen) run->cv.wait(run->mu);
  }
  write_pending(w, run);
  mark_worker_ended(*run);
}

// A damaged record is moved aside (never deleted), named on the console and
// in the process log: the files it named become files of no group and go to
// the backup in time.
void set_record_aside(const std::string& dir, const std::string& name) {
  const std::string path = dir + "/" + name;
  const std::string bad_dir = dir + "_bad";
  const std::string to = bad_dir + "/" + name;
  std::string line;
  if (::mkdir(bad_dir.c_str(), 0755) != 0 && errno != EEXIST) {
    line = "[waveform records] " + path + " is no waveform record and cannot be moved aside (" + bad_dir + ": " +
           std::strerror(errno) + "); left where it is, not taken back";
  } else if (process_file_ops().rename(path.c_str(), to.c_str()) != 0) {
    line = "[waveform records] " + path + " is no waveform record and cannot be moved aside to " + to + ": " +
           std::strerror(errno) + "; left where it is, not taken back";
  } else {
    process_file_ops().sync_directory(bad_dir.c_str());
    process_file_ops().sync_directory(dir.c_str());
    line = "[waveform records] " + path + " is no waveform record: moved aside to " + to;
  }
  console_error(line);
  log_warn("process", ("【WARN】" + line).c_str());
}

}  // namespace

std::string waveform_record_dir() { return FRONT_PATH + "/dat/waveform"; }

std::string new_waveform_record_name(const char* kind) {
  static std::atomic<std::uint64_t> count{0};
  const auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
                        process_clock().wall_now().time_since_epoch())
                        .count();
  return std::string(kind) + "-" + std::to_string(wall) + "-" + std::to_string(::getpid()) + "-" +
         std::to_string(count.fetch_add(1)) + ".json";
}

std::string waveform_record_text(const WaveformRecord& rec) {
  json j;
  j["devId"] = bytes_json(rec.dev_id);
  j["point"] = rec.point;
  if (rec.kind == WaveformRecord::Kind::Events) {
    j["kind"] = "events";
    j["events"] = json::array();
    for (const qvvr_data& e : rec.events) j["events"].push_back(event_json(e));
  } else {
    const qvvr_file& g = rec.group;
    j["kind"] = "group";
    j["names"] = bytes_list(g.file_name);
    j["files"] = bytes_list(g.file_download);
    j["triggerMs"] = g.trigger_ms;
    j["paired"] = g.paired;
    if (g.paired) {
      j["event"] = event_json(g.event);
      j["reportCpu"] = g.report_cpu;
      j["pairedAtMs"] = g.paired_wall_ms;
    }
  }
  return j.dump(1);
}

std::optional<WaveformRecord> parse_waveform_record(const std::string& name, const std::string& text) {
  try {
    const json j = json::parse(text);
    WaveformRecord rec;
    rec.name = name;
    if (!bytes_from_json(j.at("devId"), rec.dev_id) || rec.dev_id.empty()) return std::nullopt;
    rec.point = j.at("point").get<int>();
    const std::string kind = j.at("kind").get<std::string>();
    if (kind == "events") {
      rec.kind = WaveformRecord::Kind::Events;
      for (const json& e : j.at("events")) rec.events.push_back(event_from_json(e));
      return rec;
    }
    if (kind != "group") return std::nullopt;
    rec.kind = WaveformRecord::Kind::Group;
    qvvr_file& g = rec.group;
    g.used = true;
    g.downloaded = true;
    g.record = name;
    g.file_name = bytes_list_from_json(j.at("names"));
    g.file_download = bytes_list_from_json(j.at("files"));
    g.trigger_ms = j.at("triggerMs").get<int64_t>();
    g.paired = j.at("paired").get<bool>();
    if (g.paired) {
      g.event = event_from_json(j.at("event"));
      g.report_cpu = j.at("reportCpu").get<int>();
      g.paired_wall_ms = j.at("pairedAtMs").get<int64_t>();
    }
    return rec;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::vector<WaveformRecord> load_waveform_records(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (name == "." || name == ".." || is_atomic_write_temporary(name)) continue;
      names.push_back(name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  std::vector<WaveformRecord> out;
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // A record names a handful of files; anything far larger is none.
    constexpr off_t kMaxRecordBytes = 1 << 20;
    if (st.st_size <= kMaxRecordBytes) {
      if (auto rec = parse_waveform_record(name, read_whole(path))) {
        out.push_back(std::move(*rec));
        continue;
      }
    }
    set_record_aside(dir, name);
  }
  return out;
}

void store_waveform_record(const std::string& path, std::string text) {
  hand_over(path, Handed{std::move(text), std::nullopt});
}

void store_waveform_record(const std::string& path, WaveformRecord rec) {
  hand_over(path, Handed{{}, std::move(rec)});
}

void drop_waveform_record(const std::string& path) { hand_over(path, std::nullopt); }

void settle_waveform_records() {
  if (writer_running()) return;
  write_pending(writer(), nullptr);
}

bool wait_waveform_record_written(const std::string& path, std::chrono::milliseconds limit) {
  settle_waveform_records();
  Writer& w = writer();
  const std::uint64_t until = process_clock().monotonic_ms() + static_cast<std::uint64_t>(limit.count());
  MutexLock lock(w.mu);
  while (w.latest.count(path) != 0 || w.in_flight == path) {
    const std::uint64_t now = process_clock().monotonic_ms();
    if (now >= until) return false;
    w.cv.wait_for(w.mu, std::chrono::milliseconds(until - now));
  }
  return true;
}

void start_waveform_record_writer() {
  WriterSlot& s = WriterSlot::instance();
  MutexLock lock(s.mu);
  if (s.run) return;
  auto run = std::make_shared<RecordWriterRun>();
  try {
    s.thread = std::thread(writer_main, run);
  } catch (const std::system_error& e) {
    throw std::runtime_error(std::string("cannot start the waveform record writer: ") + e.what());
  }
  s.run = std::move(run);
}

bool stop_waveform_record_writer(std::chrono::milliseconds bound) {
  const std::uint64_t until =
      process_clock().monotonic_ms() + static_cast<std::uint64_t>(std::max<std::int64_t>(0, bound.count()));
  std::shared_ptr<RecordWriterRun> run;
  std::thread thread;
  {
    WriterSlot& s = WriterSlot::instance();
    MutexLock lock(s.mu);
    run = std::move(s.run);
    thread = std::move(s.thread);
  }
  Writer& w = writer();
  if (run && !end_worker_run(*run, thread, until)) {
    // A hung disk: the thread takes nothing more once it is left behind.
    MutexLock lock(w.mu);
    console_error("[waveform records] the writer did not finish within " + std::to_string(bound.count()) +
                  " ms: " + std::to_string(w.order.size()) + " record(s) not written");
    return false;
  }
  // What came after the writer's last look is written here.
  write_pending(w, nullptr);
  MutexLock lock(w.mu);
  return w.order.empty();
}

std::uint64_t waveform_records_left_out() {
  Writer& w = writer();
  MutexLock lock(w.mu);
  return w.left_out;
}
