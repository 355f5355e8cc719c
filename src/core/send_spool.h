// The send spool: what the send queue still held when the process stopped,
// kept on disk so that the next run sends it, before anything new.
//
// A stop writes the waiting messages, oldest first, into spool files of at
// most kSpoolFileMessages messages and kSpoolFileBytes bytes each, with the
// atomic write (a file is there whole or not at all). The next run reads
// them back in the order they were written; each message, once the broker
// has taken it (or it was dropped for good, with a line), is marked done in
// the file's done-list beside it ("<file>.done", appended without fsync: a
// power loss may make a message go twice, never zero times); a file whose
// messages are all done is removed with its done-list. A file that does not
// read as a spool file is renamed "<file>.bad" with a line and never read
// again.
//
// File layout: the line "velmora send spool 1", then per message
// "<topic bytes> <body bytes>\n", the topic keyword or name, the body, "\n".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/mutex.h"
#include "core/send_queue.h"

inline constexpr std::size_t kSpoolFileMessages = 2000;
inline constexpr std::size_t kSpoolFileBytes = std::size_t{8} << 20;

class SendSpool {
 public:
  // `dir`: the spool's directory (made when the first file is written).
  explicit SendSpool(std::string dir);
  SendSpool(const SendSpool&) = delete;
  SendSpool& operator=(const SendSpool&) = delete;

  struct WriteResult {
    std::size_t messages = 0;   // written
    std::size_t bytes = 0;      // of bodies written
    std::size_t files = 0;
    std::size_t lost = 0;       // could not be written (error says why)
    std::string error;
  };
  // Writes `items`, oldest first, into new spool files that sort after every
  // file already there.
  WriteResult write(const std::vector<queue_data_t>& items) EXCLUDES(mu_);

  struct LoadResult {
    std::size_t messages = 0;   // handed to `take`
    std::size_t files = 0;      // read
    std::size_t bad_files = 0;  // renamed aside
  };
  // Hands every message not yet done to `take`, oldest first, with its
  // place for done(). Call once, before anything is marked done.
  LoadResult load(const std::function<void(queue_data_t, SpoolRef)>& take) EXCLUDES(mu_);

  // The message at `ref` is done with; its file goes once all of its are.
  void done(SpoolRef ref) EXCLUDES(mu_);

  // Messages read back and not yet done.
  std::size_t pending() const EXCLUDES(mu_);
  const std::string& dir() const { return dir_; }

 private:
  struct File {
    std::string path;
    std::uint32_t total = 0;
    std::set<std::uint32_t> done;
    int done_fd = -1;  // the done-list, open for appending
  };
  void close_file(File& f) REQUIRES(mu_);

  const std::string dir_;
  mutable Mutex mu_;
  std::map<std::uint64_t, File> files_ GUARDED_BY(mu_);
  std::size_t pending_ GUARDED_BY(mu_) = 0;
  std::uint64_t written_ GUARDED_BY(mu_) = 0;
};

// This process's spool directory: FRONT_PATH/dat/send_spool/<subdir>-<index>;
// empty when the subdirectory is no plain file name.
std::string send_spool_dir();

// The process's spool, made at start (the producer reads it back, the stop
// writes it); null before that and in tests that make none.
SendSpool* process_send_spool();
void set_process_send_spool(SendSpool* spool);
