// The send spool: data messages the broker has not taken yet, kept on disk
// so that neither a full send queue nor a stop loses them. The queue's
// oldest data messages come here when it is full, and a stop writes what it
// still holds; the producer sends the spool, oldest first, ahead of
// anything queued, reading it as it goes.
//
// The spool is a directory of files "spool-<20 digits>.msgs" (core/
// spool_file.h: self-checking records), each written whole with the atomic
// write, at most kSpoolFileMessages messages and kSpoolFileBytes bytes (an
// eighth of the budget when that is less, but not below 64 KiB), and
// numbered so that a newer file sorts after every older one. Once the broker
// has taken a message (or refused it for good, with a line), done() appends
// it to the file's done-list "<file>.done" (not synced: after a power loss a
// message may go twice, never zero times); a file whose messages are all
// done is removed with its done-list.
//
// The files together are bounded by the disk budget: a write that would
// pass it first removes the oldest files, and the messages lost that way
// are counted in the write's result. Nothing in the directory stops a
// start: a file that cannot be read at all is renamed "<file>.bad", damaged
// records are skipped (the file as it was is kept as "<file>.bad" too), a
// damaged done-list is rewritten with its intact records; each is said with
// the file's name.
//
// Threads: open(), write() and the counters may be called from any thread
// (the stop may write while a producer that overran still reads); next()
// and done() from one reading thread at a time. mu_ guards only the
// bookkeeping: no file is read or written while it is held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/mutex.h"
#include "core/send_queue.h"

class SpoolFileReader;

inline constexpr std::size_t kSpoolFileMessages = 2000;
inline constexpr std::size_t kSpoolFileBytes = std::size_t{8} << 20;
inline constexpr std::uint64_t kDefaultSpoolBudget = std::uint64_t{2048} << 20;

class SendSpool {
 public:
  // `dir`: the spool's directory (made when the first file is written);
  // `budget`: the bytes its files may take together.
  explicit SendSpool(std::string dir, std::uint64_t budget = kDefaultSpoolBudget);
  ~SendSpool();
  SendSpool(const SendSpool&) = delete;
  SendSpool& operator=(const SendSpool&) = delete;

  // Where the lines about damage go (console and log, thread-safe);
  // console_error until set. Set before open().
  void set_reporter(std::function<void(const std::string&)> report) { report_ = std::move(report); }

  struct OpenResult {
    std::size_t messages = 0;   // waiting to be sent
    std::size_t files = 0;      // holding them
    std::uint64_t bytes = 0;
    std::size_t bad_files = 0;  // renamed aside
    std::size_t damaged = 0;    // damaged stretches skipped in the files
  };
  // Takes in what earlier runs left: every file is read through once to
  // check it and count its messages (one record in memory at a time);
  // files of the previous release's form are rewritten in this one. Call
  // once, before next().
  OpenResult open() EXCLUDES(mu_);

  struct WriteResult {
    std::size_t messages = 0;  // written
    std::size_t bytes = 0;     // of bodies written
    std::size_t files = 0;
    std::size_t lost = 0;      // of `items`, not written (error says why, or the budget)
    std::size_t lost_older = 0;  // older spooled messages removed for the budget
    std::string error;
  };
  // Writes `items`, oldest first, into new files after every file there.
  // Past the budget the oldest files go first, unless `push_out_older` is
  // false (messages less worth than those on disk): then only the oldest of
  // `items` go.
  WriteResult write(const std::vector<queue_data_t>& items, bool push_out_older = true) EXCLUDES(mu_);

  // The oldest message not sent yet, with its place for done(); false when
  // every file has been read through. Each message is handed out once a run.
  bool next(queue_data_t& out, SpoolRef& ref) EXCLUDES(mu_);
  // The message at `ref` is done with; its file goes once all of its are.
  void done(SpoolRef ref) EXCLUDES(mu_);
  // True while the file of a handed-out message is still there (the budget
  // may have removed it: then the message is only in memory).
  bool keeps(SpoolRef ref) const EXCLUDES(mu_);
  // The messages handed out are no longer held in memory (the stop let go
  // of those whose files still keep them): from now on the budget's removal
  // of their files loses them, and counts them.
  void forget_handed() EXCLUDES(mu_);

  // Messages on disk not yet done.
  std::size_t pending() const EXCLUDES(mu_);
  // Bytes of the files on disk.
  std::uint64_t bytes() const EXCLUDES(mu_);
  const std::string& dir() const { return dir_; }

 private:
  struct File {
    std::string path;
    std::uint32_t total = 0;   // intact messages
    std::set<std::uint32_t> done;
    std::uint64_t bytes = 0;
    std::uint32_t handed = 0;  // handed out by next() and not done
    bool started = false;      // next() has begun reading it
  };
  void report(const std::string& line) const;
  // Lists the directory's spool files; raises next_number_ past them.
  std::map<std::uint64_t, std::string> list_files() EXCLUDES(mu_);
  // Checks one file found at open; registers it when it holds messages.
  void take_in(std::uint64_t number, const std::string& name, OpenResult& r) EXCLUDES(mu_);
  // Rewrites a file of the previous release's form in this one; false when
  // nothing is left of it to send.
  bool convert_old(const std::string& path);
  void close_reader();

  const std::string dir_;
  const std::uint64_t budget_;
  std::function<void(const std::string&)> report_;
  mutable Mutex mu_;
  std::map<std::uint64_t, File> files_ GUARDED_BY(mu_);
  std::uint64_t next_number_ GUARDED_BY(mu_) = 1;
  std::uint64_t bytes_ GUARDED_BY(mu_) = 0;
  std::size_t pending_ GUARDED_BY(mu_) = 0;
  bool listed_ GUARDED_BY(mu_) = false;

  // The reading thread's own.
  std::unique_ptr<SpoolFileReader> reader_;
  std::uint64_t reading_ = 0;  // the number of the file reader_ reads
  std::map<std::uint64_t, int> done_fds_;
};

// This process's spool directory: FRONT_PATH/dat/send_spool/<subdir>-<index>;
// empty when the subdirectory is no plain file name.
std::string send_spool_dir();

// The process's spool: made once, by whichever of the start-up and the stop
// comes first (the first caller's `budget` holds); never destroyed.
SendSpool& process_send_spool_make(std::uint64_t budget);
// The process's spool once made; null before that and in tests that make none.
SendSpool* process_send_spool();
