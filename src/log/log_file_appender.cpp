#include "log/log_file_appender.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <unordered_map>
#include <utility>
#include <vector>

#include <log4cplus/spi/loggingevent.h>

#include "core/console_sink.h"
#include "core/mutex.h"

namespace {

// One open log file. Closed when the last holder lets go: the set drops it
// on eviction while the appender that is writing to it may still hold it.
struct OpenFile {
  int fd = -1;
  std::uint64_t size = 0;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};

// The files open now, most recently used first.
class OpenFileSet {
 public:
  // The open file of appender `owner`, opened (append mode) when it is not;
  // null with `error` set when it cannot be opened.
  std::shared_ptr<OpenFile> get(std::uint64_t owner, const std::string& path, std::string& error) EXCLUDES(mu_) {
    std::vector<std::shared_ptr<OpenFile>> closing;   // closed after the lock is let go
    MutexLock lk(mu_);
    if (auto it = index_.find(owner); it != index_.end()) {
      lru_.splice(lru_.begin(), lru_, it->second);
      return it->second->second;
    }
    while (lru_.size() >= limit_) evict(closing);
    for (;;) {
      const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
      if (fd >= 0) {
        auto file = std::make_shared<OpenFile>();
        file->fd = fd;
        struct stat st {};
        if (::fstat(fd, &st) == 0) file->size = static_cast<std::uint64_t>(st.st_size);
        lru_.emplace_front(owner, file);
        index_[owner] = lru_.begin();
        return file;
      }
      // The budget was larger than what the process has left: give up
      // another log file's descriptor and try once more.
      if ((errno == EMFILE || errno == ENFILE) && !lru_.empty()) {
        evict(closing);
        closing.clear();
        continue;
      }
      error = std::strerror(errno);
      return nullptr;
    }
  }

  void drop(std::uint64_t owner) EXCLUDES(mu_) {
    std::shared_ptr<OpenFile> closing;
    MutexLock lk(mu_);
    auto it = index_.find(owner);
    if (it == index_.end()) return;
    closing = std::move(it->second->second);
    lru_.erase(it->second);
    index_.erase(it);
  }

  void set_limit(std::size_t limit) EXCLUDES(mu_) {
    std::vector<std::shared_ptr<OpenFile>> closing;
    MutexLock lk(mu_);
    limit_ = limit < kMinOpenLogFiles ? kMinOpenLogFiles : limit;
    while (lru_.size() > limit_) evict(closing);
  }

  std::size_t limit() EXCLUDES(mu_) {
    MutexLock lk(mu_);
    return limit_;
  }

  std::size_t size() EXCLUDES(mu_) {
    MutexLock lk(mu_);
    return lru_.size();
  }

 private:
  void evict(std::vector<std::shared_ptr<OpenFile>>& closing) REQUIRES(mu_) {
    closing.push_back(std::move(lru_.back().second));
    index_.erase(lru_.back().first);
    lru_.pop_back();
  }

  using Lru = std::list<std::pair<std::uint64_t, std::shared_ptr<OpenFile>>>;

  // Taken last: no other lock is taken under it, and a file is closed only
  // after it is let go.
  Mutex mu_;
  std::size_t limit_ GUARDED_BY(mu_) = 256;
  Lru lru_ GUARDED_BY(mu_);
  std::unordered_map<std::uint64_t, Lru::iterator> index_ GUARDED_BY(mu_);
};

OpenFileSet& open_files() {
  static OpenFileSet* set = new OpenFileSet;   // never destroyed: loggers may write during exit
  return *set;
}

std::atomic<std::uint64_t> g_next_owner{1};

bool write_all(int fd, const char* p, std::size_t n, std::string& error) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      error = std::strerror(errno);
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

class LogFileAppender : public log4cplus::Appender {
 public:
  explicit LogFileAppender(std::string path) : path_(std::move(path)), owner_(g_next_owner.fetch_add(1)) {}
  ~LogFileAppender() override {
    destructorImpl();
    open_files().drop(owner_);
  }
  void close() override {
    open_files().drop(owner_);
    closed = true;
  }

 protected:
  void append(const log4cplus::spi::InternalLoggingEvent& event) override {
    const std::string& text = formatEvent(event);
    MutexLock lk(mu_);
    std::string error;
    std::shared_ptr<OpenFile> file = open_files().get(owner_, path_, error);
    if (file && file->size > kLogFileMaxBytes) file = roll_over(error);
    if (!file) return lost("Unable to open file: ", error);
    if (!write_all(file->fd, text.data(), text.size(), error)) return lost("Unable to write file: ", error);
    file->size += text.size();
    if (file->size > kLogFileMaxBytes) roll_over(error);
    if (dropped_ != 0) {
      console_error("[LOG] " + path_ + " written again; " + std::to_string(dropped_) + " record(s) were lost");
      dropped_ = 0;
    }
    failing_ = false;
  }

 private:
  // name.1 -> name.2, name -> name.1, and a new, empty name.
  std::shared_ptr<OpenFile> roll_over(std::string& error) REQUIRES(mu_) {
    open_files().drop(owner_);
    std::remove((path_ + "." + std::to_string(kLogFileBackups)).c_str());
    for (int i = kLogFileBackups - 1; i >= 1; --i) {
      std::rename((path_ + "." + std::to_string(i)).c_str(), (path_ + "." + std::to_string(i + 1)).c_str());
    }
    std::rename(path_.c_str(), (path_ + ".1").c_str());
    return open_files().get(owner_, path_, error);
  }

  void lost(const char* what, const std::string& error) REQUIRES(mu_) {
    ++dropped_;
    if (failing_) return;
    failing_ = true;
    console_error("[LOG] " + std::string(what) + path_ + " (" + error + "); its records are dropped until it is written again");
  }

  // One record of this file at a time, and its roll-over.
  Mutex mu_;
  const std::string path_;
  const std::uint64_t owner_;
  bool failing_ GUARDED_BY(mu_) = false;
  std::uint64_t dropped_ GUARDED_BY(mu_) = 0;
};

}  // namespace

void set_open_log_file_limit(std::size_t limit) { open_files().set_limit(limit); }
std::size_t open_log_file_limit() { return open_files().limit(); }
std::size_t open_log_files() { return open_files().size(); }

log4cplus::SharedAppenderPtr make_log_file_appender(const std::string& path) {
  return log4cplus::SharedAppenderPtr(new LogFileAppender(path));
}
