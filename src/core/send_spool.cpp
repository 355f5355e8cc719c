/*
 * Keeps outgoing data messages on disk as numbered spool files with append-only done-lists, and
 * hands them back oldest first. open() lists the directory through list_files() and passes each
 * file to take_in(), which converts the previous release's form, checks every record, prunes the
 * done-list and registers what still waits in files_. write() splits new messages into batches,
 * pushes out the oldest files or batches to stay within budget_, and writes each batch whole under
 * a freshly reserved number. next() walks files_ in number order with one SpoolFileReader at a
 * time, and done() appends each finished index to the file's done-list, removing both once every
 * intact index is done. The shared bookkeeping (files_, byte and pending counts, next_number_)
 * sits under mu_, while reader_, reading_ and done_fds_ belong to the reading thread alone.
 */
#include "core/send_spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "core/atomic_file.h"
#include "core/console_sink.h"
#include "core/file_ops.h"
#include "core/process_globals.h"
#include "core/safe_name.h"
#include "core/spool_file.h"

namespace {

constexpr char kPrefix[] = "spool-";
constexpr char kSuffix[] = ".msgs";
// Twenty digits hold any std::uint64_t, so zero-padded names sort in the same order as their
// numbers.
constexpr std::size_t kNumberDigits = 20;
// A done-list that could not be written stays closed for the run: its
// messages go once more after a restart, which is allowed.
constexpr int kDoneListFailed = -2;

// The number of a spool file's name "spool-<20 digits>.msgs", or none.
bool spool_number(const std::string& name, std::uint64_t& number) {
  // sizeof counts the terminating NUL, hence the minus one: prefix 6 and suffix 5, so a spool name
  // is exactly 31 characters.
  const std::size_t prefix = sizeof(kPrefix) - 1, suffix = sizeof(kSuffix) - 1;
  if (name.size() != prefix + kNumberDigits + suffix || name.compare(0, prefix, kPrefix) != 0 ||
      name.compare(prefix + kNumberDigits, suffix, kSuffix) != 0) {
    return false;
  }
  number = 0;
  for (std::size_t i = prefix; i < prefix + kNumberDigits; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
    // For example "spool-00000000000000000042.msgs" yields 42.
    number = number * 10 + static_cast<std::uint64_t>(name[i] - '0');
  }
  return true;
}

std::string spool_name(std::uint64_t number) {
  char buf[64];
  // %020llu pads to the 20 digits spool_number expects, so 42 becomes
  // "spool-00000000000000000042.msgs"; the 31 characters and the NUL fit in buf.
  std::snprintf(buf, sizeof buf, "%s%020llu%s", kPrefix, static_cast<unsigned long long>(number), kSuffix);
  return buf;
}

std::uint64_t file_size_or_zero(const std::string& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // A file that has vanished or cannot be stat'ed counts as 0 bytes toward the budget.
  return ec ? 0 : static_cast<std::uint64_t>(size);
}

}  // namespace

// Nothing is read here; the directory is first looked at by open() or write(), and next_number_
// starts at 1.
SendSpool::SendSpool(std::string dir, std::uint64_t budget) : dir_(std::move(dir)), budget_(budget) {}

SendSpool::~SendSpool() {
  // Done-list entries holding kDoneListFailed have no descriptor and are skipped below.
  close_reader();
  for (auto& [number, fd] : done_fds_) {
    if (fd >= 0) process_file_ops().close(fd);
  }
}

void SendSpool::report(const std::string& line) const {
  if (report_) {
    report_(line);
  } else {
    console_error(line);
  }
}

// Names that parse as spool files land in a map keyed by number, so iterating it is oldest first;
// ".done" names are gathered by their base and every other name, such as ".bad" copies, is
// ignored. An unreadable directory yields an empty map but still counts as listed.
std::map<std::uint64_t, std::string> SendSpool::list_files() {
  std::map<std::uint64_t, std::string> files;
  std::set<std::string> dones;
  if (DIR* d = ::opendir(dir_.c_str())) {
    while (const dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      std::uint64_t number = 0;
      if (spool_number(name, number)) {
        files.emplace(number, name);
      } else if (name.size() > 5 && name.compare(name.size() - 5, 5, ".done") == 0) {
        dones.insert(name.substr(0, name.size() - 5));
      }
    }
    ::closedir(d);
  }
  // A done-list whose file is gone: only its own removal was cut short.
  for (const std::string& base : dones) {
    std::uint64_t number = 0;
    // A done-list is removed when its base is not a spool name at all or when no spool file of
    // that number was found.
    if (!spool_number(base, number) || files.count(number) == 0) {
      process_file_ops().unlink((dir_ + "/" + base + ".done").c_str());
    }
  }
  MutexLock lock(mu_);
  // Raising next_number_ past the highest number on disk keeps every new file sorting after the
  // old ones; std::max keeps numbers this run has already handed out. Highest file 41 gives at
  // least 42.
  if (!files.empty()) next_number_ = std::max(next_number_, files.rbegin()->first + 1);
  // listed_ tells write() that next_number_ already accounts for the directory.
  listed_ = true;
  return files;
}

SendSpool::OpenResult SendSpool::open() {
  OpenResult r;
  // An empty dir_ means no spool: nothing is taken in and every count stays zero.
  if (dir_.empty()) return r;
  for (const auto& [number, name] : list_files()) take_in(number, name, r);
  return r;
}

// Only the messages not in the old done-list are re-encoded, renumbered 0..kept-1, so no done-list
// is needed for the new file. Five old items with done {1, 3} give records 0, 1, 2 holding items
// 0, 2, 4.
bool SendSpool::convert_old(const std::string& path) {
  std::vector<queue_data_t> items;
  const bool whole = read_old_spool_file(path, items);
  // Indexes at or beyond the number of items read are dropped by read_old_done_list.
  const std::set<std::uint32_t> done = read_old_done_list(path + ".done", static_cast<std::uint32_t>(items.size()));
  std::string content = kSpoolHeader;
  std::uint32_t kept = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (done.count(static_cast<std::uint32_t>(i)) == 0) content += encode_spool_record(kept++, items[i]);
  }
  // whole is false when parsing stopped early; items then holds the messages parsed before that
  // point.
  if (!whole) {
    const std::string aside = path + ".bad";
    // A hard link rather than a rename, so the file stays under path for the rewrite below.
    const bool linked = ::link(path.c_str(), aside.c_str()) == 0;
    report("[spool] " + path + " is cut or damaged after " + std::to_string(items.size()) + " message(s)" +
           (linked ? "; the file as it was is kept as " + aside : std::string("; cannot keep a copy: ") + std::strerror(errno)));
  }
  // The old done-list goes first: a crash before the rewrite then sends
  // some messages twice, never a message not at all.
  process_file_ops().unlink((path + ".done").c_str());
  // Nothing left to send: the file is deleted and false makes take_in skip it.
  if (kept == 0) {
    process_file_ops().unlink(path.c_str());
    return false;
  }
  const AtomicWriteResult written = write_file_atomically(path, content);
  if (!written.ok) {
    report("[spool] " + path + " (the previous release's form) cannot be rewritten: " + written.error +
           "; it is left for the next start");
    // On this failure the old file is untouched, so the next start converts it again and its done
    // messages are sent once more.
    return false;
  }
  report("[spool] " + path + " was written by the previous release: rewritten with its " + std::to_string(kept) +
         " message(s) not yet sent");
  return true;
}

// Runs once per file from open(), in ascending number order.
void SendSpool::take_in(std::uint64_t number, const std::string& name, OpenResult& r) {
  const std::string path = dir_ + "/" + name;
  {
    MutexLock lock(mu_);
    // A file write() made in this run before open() got here is already registered with exact
    // counts.
    if (files_.count(number) != 0) return;  // written by this run
  }
  // The rename keeps the next start from meeting this file again; each call adds one to bad_files.
  const auto set_aside = [&](const std::string& why) {
    const std::string aside = path + ".bad";
    const bool moved = process_file_ops().rename(path.c_str(), aside.c_str()) == 0;
    report("[spool] " + path + " " + why +
           (moved ? ": moved aside to " + aside : std::string(", and cannot be moved aside: ") + std::strerror(errno)));
    ++r.bad_files;
  };
  auto reader = std::make_unique<SpoolFileReader>();
  SpoolFileReader::Opened opened = reader->open(path);
  if (opened == SpoolFileReader::Opened::old_format) {
    // The reader is dropped first so its descriptor is closed before convert_old replaces the
    // file; a false return (nothing left, or no rewrite) skips the file.
    reader.reset();
    if (!convert_old(path)) return;
    reader = std::make_unique<SpoolFileReader>();
    opened = reader->open(path);
  }
  // Unreadable covers both a failed open and a read error on the header; a short file or an
  // unknown header is "not a spool file".
  if (opened == SpoolFileReader::Opened::unreadable) return set_aside("cannot be read (" + reader->error() + ")");
  if (opened != SpoolFileReader::Opened::ok) return set_aside("is not a spool file");

  std::set<std::uint32_t> intact;
  SpoolRecord record;
  SpoolFileReader::Next next;
  while ((next = reader->next(record)) == SpoolFileReader::Next::record) intact.insert(record.index);
  if (next == SpoolFileReader::Next::read_error) {
    report("[spool] " + path + ": read error after " + std::to_string(intact.size()) + " message(s) (" +
           reader->error() + "); those go, the rest stays on disk");
  }
  // The copy is a hard link made before anything can remove the spool file, so the damaged bytes
  // survive under ".bad".
  if (reader->damaged() != 0) {
    // The file goes once its intact messages went: the damage is kept aside.
    const std::string aside = path + ".bad";
    const bool kept = ::link(path.c_str(), aside.c_str()) == 0;
    report("[spool] " + path + ": " + std::to_string(reader->damaged()) + " damaged stretch(es), " +
           std::to_string(reader->skipped_bytes()) + " byte(s) skipped; its " + std::to_string(intact.size()) +
           " intact message(s) go" +
           (kept ? "; the file as it is is kept as " + aside : std::string("; cannot keep a copy: ") + std::strerror(errno)));
    r.damaged += reader->damaged();
  }
  reader.reset();

  const std::string done_path = path + ".done";
  const DoneList listed = read_done_list(done_path);
  std::set<std::uint32_t> done;
  std::string clean;
  // Done indexes that name no intact record are dropped, and clean re-encodes only the kept ones:
  // listed {0, 2, 7} with intact {0, 1, 2} gives done {0, 2}.
  for (std::uint32_t index : listed.done) {
    if (intact.count(index) == 0) continue;
    done.insert(index);
    clean += encode_done_record(index);
  }
  // clean is written only when damaged bytes were found; stale indexes alone leave the file as it
  // is.
  if (listed.damaged_bytes != 0) {
    // Appends go on after whole records only.
    const AtomicWriteResult rewritten = write_file_atomically(done_path, clean);
    report("[spool] " + done_path + ": " + std::to_string(listed.damaged_bytes) + " byte(s) that are no record left out" +
           (rewritten.ok ? "; rewritten with its " + std::to_string(done.size()) + " record(s)"
                         : "; cannot be rewritten (" + rewritten.error + ")"));
  }
  // This also holds when both sets are empty, so a file with no intact record at all is removed
  // here.
  if (done.size() == intact.size()) {
    // Every message went; only the removal was cut short.
    process_file_ops().unlink(path.c_str());
    process_file_ops().unlink(done_path.c_str());
    return;
  }
  const std::uint64_t size = file_size_or_zero(path);
  const std::size_t waiting = intact.size() - done.size();
  {
    MutexLock lock(mu_);
    // operator[] creates the entry with started false and handed 0, so next() will read it.
    File& f = files_[number];
    f.path = path;
    f.total = static_cast<std::uint32_t>(intact.size());
    f.done = std::move(done);
    f.bytes = size;
    bytes_ += size;
    // waiting is never negative: done holds only indexes found in intact.
    pending_ += waiting;
  }
  r.messages += waiting;
  ++r.files;
  r.bytes += size;
}

SendSpool::WriteResult SendSpool::write(const std::vector<queue_data_t>& items, bool push_out_older) {
  WriteResult r;
  if (items.empty()) return r;
  // Without a directory every item counts as lost.
  if (dir_.empty()) {
    r.lost = items.size();
    r.error = "no spool directory";
    return r;
  }
  std::error_code ec;
  // A failure here is not reported on its own; it shows as the error of the first atomic write.
  std::filesystem::create_directories(dir_, ec);
  bool listed = false;
  {
    MutexLock lock(mu_);
    listed = listed_;
  }
  // Listing now puts next_number_ past the files already there; a later open() then skips these
  // new numbers because files_ already holds them.
  if (!listed) list_files();  // a stop before the start-up opened the spool

  struct Batch {
    std::string content;
    std::size_t messages = 0;
    // bodies sums body bytes only, for WriteResult::bytes.
    std::size_t bodies = 0;
  };
  // Files small beside the budget, so that past it only the oldest go, not
  // a whole batch with the newest in it.
  const std::size_t file_bytes = static_cast<std::size_t>(
      std::min<std::uint64_t>(kSpoolFileBytes, std::max<std::uint64_t>(budget_ / 8, std::uint64_t{64} << 10)));
  std::vector<Batch> batches;
  std::uint64_t total = 0;
  for (std::size_t next = 0; next < items.size();) {
    Batch b;
    b.content = kSpoolHeader;
    for (; next < items.size() && b.messages < kSpoolFileMessages; ++next) {
      const queue_data_t& item = items[next];
      // The size test uses topic plus body, not the encoded record, and never refuses a batch's
      // first item, so one oversized message gets a file of its own.
      if (b.messages > 0 && b.content.size() + item.strTopic.size() + item.strText.size() > file_bytes) break;
      b.content += encode_spool_record(static_cast<std::uint32_t>(b.messages), item);
      b.bodies += item.strText.size();
      ++b.messages;
    }
    // total is the encoded size of all batches, which is what the budget is compared with.
    total += b.content.size();
    batches.push_back(std::move(b));
  }

  std::vector<std::string> removed;
  std::size_t first = 0;
  std::uint64_t number = 0;
  {
    MutexLock lock(mu_);
    // Past the budget the oldest go: first older files, then the oldest of
    // these messages.
    while (push_out_older && bytes_ + total > budget_ && !files_.empty()) {
      // files_ is ordered by number, so begin() is the oldest file.
      File& f = files_.begin()->second;
      const std::size_t left = f.total - f.done.size();
      // Messages handed out by next() are still held by the reader, so only the rest count as
      // lost: total 10, done 3, handed 2 counts 5.
      r.lost_older += left >= f.handed ? left - f.handed : 0;
      // The std::min guards keep the counters from wrapping if they have drifted below this file's
      // share.
      pending_ -= std::min(pending_, left);
      bytes_ -= std::min(bytes_, f.bytes);
      removed.push_back(f.path);
      files_.erase(files_.begin());
    }
    // Runs when push_out_older is false or no older file is left: whole batches go from the front,
    // which hold the oldest items, until the rest fit; if none fits, every item is lost.
    while (first < batches.size() && bytes_ + total > budget_) {
      total -= batches[first].content.size();
      r.lost += batches[first].messages;
      ++first;
    }
    number = next_number_;
    // Numbers are reserved under the lock, so writes from two threads get disjoint ranges; only
    // batches that will be written take one.
    next_number_ += batches.size() - first;
  }
  // Unlinking waits until mu_ is released, so no file work happens under the lock.
  for (const std::string& path : removed) {
    process_file_ops().unlink(path.c_str());
    process_file_ops().unlink((path + ".done").c_str());
  }
  if (first != 0) r.error = "past the spool's budget of " + std::to_string(budget_) + " bytes";
  for (std::size_t i = first; i < batches.size(); ++i, ++number) {
    const std::string path = dir_ + "/" + spool_name(number);
    const AtomicWriteResult written = write_file_atomically(path, batches[i].content);
    if (!written.ok) {
      // After the first failed write, this batch and every later one count as lost and their
      // reserved numbers stay unused.
      for (std::size_t j = i; j < batches.size(); ++j) r.lost += batches[j].messages;
      r.error = written.error;
      break;
    }
    {
      MutexLock lock(mu_);
      // A file is registered only once it is whole on disk, so next() never opens a half-written
      // one.
      File& f = files_[number];
      f.path = path;
      f.total = static_cast<std::uint32_t>(batches[i].messages);
      f.bytes = batches[i].content.size();
      bytes_ += f.bytes;
      pending_ += batches[i].messages;
    }
    r.messages += batches[i].messages;
    r.bytes += batches[i].bodies;
    ++r.files;
  }
  return r;
}

// reading_ goes back to 0, the value next() and done() take as "no file being read".
void SendSpool::close_reader() {
  reader_.reset();
  reading_ = 0;
}

bool SendSpool::next(queue_data_t& out, SpoolRef& ref) {
  for (;;) {
    if (!reader_) {
      std::uint64_t number = 0;
      std::string path;
      {
        MutexLock lock(mu_);
        // The first file not yet started is the oldest waiting; setting started under the lock
        // means each file is read at most once a run.
        for (auto& [n, f] : files_) {
          if (f.started) continue;
          f.started = true;
          number = n;
          path = f.path;
          break;
        }
      }
      // Numbers start at 1, so 0 means no unstarted file is left.
      if (number == 0) return false;
      auto reader = std::make_unique<SpoolFileReader>();
      // A file that fails to reopen stays started and is not retried this run; its messages remain
      // counted in pending_.
      if (reader->open(path) != SpoolFileReader::Opened::ok) {
        report("[spool] " + path + " cannot be read again (" + reader->error() +
               "): its messages stay on disk for the next start");
        continue;
      }
      reader_ = std::move(reader);
      reading_ = number;
    }
    SpoolRecord record;
    const SpoolFileReader::Next got = reader_->next(record);
    // At the end of a file or on a read error the reader is closed and the loop moves to the next
    // file.
    if (got != SpoolFileReader::Next::record) {
      if (got == SpoolFileReader::Next::read_error) {
        report("[spool] " + dir_ + ": read error in file " + std::to_string(reading_) + " (" + reader_->error() +
               "): the rest of it stays on disk for the next start");
      }
      close_reader();
      continue;
    }
    {
      MutexLock lock(mu_);
      auto it = files_.find(reading_);
      if (it == files_.end()) {
        close_reader();  // removed for the budget
        continue;
      }
      // Indexes already done are skipped; handed lets write() leave messages now held by the
      // caller out of its lost count.
      if (it->second.done.count(record.index) != 0) continue;
      ++it->second.handed;
    }
    out = std::move(record.item);
    ref = SpoolRef{reading_, record.index};
    return true;
  }
}

void SendSpool::done(SpoolRef ref) {
  if (!ref.spooled()) return;
  bool gone = false;
  bool complete = false;
  std::string path;
  {
    MutexLock lock(mu_);
    auto it = files_.find(ref.file);
    if (it == files_.end()) {
      gone = true;
    } else {
      File& f = it->second;
      // A second done() for the same index returns here, leaving counters and the done-list
      // untouched.
      if (!f.done.insert(ref.index).second) return;
      if (pending_ > 0) --pending_;
      if (f.handed > 0) --f.handed;
      path = f.path;
      // Once every intact index is done the entry leaves files_, so keeps() turns false for all of
      // its refs.
      if (f.done.size() >= f.total) {
        complete = true;
        bytes_ -= std::min(bytes_, f.bytes);
        files_.erase(it);
      }
    }
  }
  // done_fds_ is the reading thread's own, so it is used without mu_.
  auto fd = done_fds_.find(ref.file);
  // gone means the budget removed the file; its done-list descriptor is simply closed.
  if (gone || complete) {
    if (fd != done_fds_.end()) {
      if (fd->second >= 0) process_file_ops().close(fd->second);
      done_fds_.erase(fd);
    }
    if (complete) {
      // The reader is dropped first if it is still reading the file about to be unlinked.
      if (reading_ == ref.file) close_reader();
      process_file_ops().unlink(path.c_str());
      process_file_ops().unlink((path + ".done").c_str());
    }
    return;
  }
  if (fd == done_fds_.end()) {
    // The done-list is opened once per file, lazily; O_APPEND adds records after those take_in
    // kept.
    const int opened = process_file_ops().open((path + ".done").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    // A failed open is remembered as kDoneListFailed, so it is not retried for every later
    // message.
    fd = done_fds_.emplace(ref.file, opened >= 0 ? opened : kDoneListFailed).first;
  }
  if (fd->second < 0) return;
  // Not synced: after a power loss this message may go once more.
  const std::string record = encode_done_record(ref.index);
  // A short write can leave a partial record; the next start's read_done_list counts those bytes
  // as damaged and take_in rewrites the list without them.
  if (process_file_ops().write(fd->second, record.data(), record.size()) != static_cast<ssize_t>(record.size())) {
    process_file_ops().close(fd->second);
    fd->second = kDoneListFailed;
  }
}

bool SendSpool::keeps(SpoolRef ref) const {
  MutexLock lock(mu_);
  return files_.count(ref.file) != 0;
}

void SendSpool::forget_handed() {
  MutexLock lock(mu_);
  // From here on write()'s budget removal counts every undone message of a removed file as lost.
  for (auto& [number, f] : files_) f.handed = 0;
}

std::size_t SendSpool::pending() const {
  MutexLock lock(mu_);
  return pending_;
}

std::uint64_t SendSpool::bytes() const {
  MutexLock lock(mu_);
  return bytes_;
}

std::string send_spool_dir() {
  const std::string name = subdir + "-" + std::to_string(g_front_seg_index);
  // An empty result leaves the spool without a directory: open() finds nothing and write() loses
  // every item.
  if (!is_safe_name_component(subdir)) return {};
  return FRONT_PATH + "/dat/send_spool/" + name;
}

namespace {
Mutex g_spool_made_mu;
SendSpool* g_spool_made GUARDED_BY(g_spool_made_mu) = nullptr;
std::atomic<SendSpool*> g_spool{nullptr};
}  // namespace

SendSpool& process_send_spool_make(std::uint64_t budget) {
  // The lock lets only the first caller construct the spool; later callers get the same object
  // whatever budget they pass.
  MutexLock lock(g_spool_made_mu);
  if (g_spool_made == nullptr) {
    // Never destroyed: a thread left behind by a stop may still use it.
    g_spool_made = new SendSpool(send_spool_dir(), budget);
    // Release ordering publishes the fully constructed spool to lock-free readers of g_spool.
    g_spool.store(g_spool_made, std::memory_order_release);
  }
  return *g_spool_made;
}

// Acquire pairs with the release store, so a non-null pointer refers to a fully constructed spool.
SendSpool* process_send_spool() { return g_spool.load(std::memory_order_acquire); }
