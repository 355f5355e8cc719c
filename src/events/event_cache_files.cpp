/*
 * Names, lists, writes and reads the cache's report files on disk. parse_qvvr_cache_file_name
 * splits the names qvvr_cache_file_name builds, and takes any other report name as one from before
 * owners. scan_qvvr_cache_dir lists the directory at start, keeps this owner's files and renames
 * pre-owner ones under this owner. Each path is a directory string joined directly to a bare file
 * name, so directories are passed ending in '/'.
 */
#include "events/event_cache_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "core/atomic_file.h"
#include "core/console_sink.h"
#include "core/file_ops.h"
#include "core/outside_json.h"
#include "core/process_globals.h"
#include "core/safe_name.h"
#include "log/log.h"

namespace {

constexpr std::string_view kExtension = ".txt";
// Reports are a few hundred bytes; a file far larger is not one of ours.
constexpr std::size_t kMaxCachedReportBytes = std::size_t{1} << 20;

// Empty is refused so a stem ending in '.' is not read as a sequence number.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Accepts the same characters qvvr_cache_owner leaves in a tag, so any non-empty tag it makes
// parses back; '.' is never allowed, which keeps the owner part unambiguous.
bool is_owner_tag(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Seconds and nanoseconds folded into microseconds: 2 s and 500000 ns give 2000500; a time before
// the epoch gives 0.
std::uint64_t mtime_us(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000000 + static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000;
}

}  // namespace

// A subdir of "a.b" with index 1 gives "a.b_1", then "a_b_1": the tag never holds the '.' that
// separates a file name's parts.
std::string qvvr_cache_owner() {
  std::string tag = subdir + "_" + std::to_string(g_front_seg_index);
  for (char& c : tag) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) c = '_';
  }
  return tag;
}

std::string qvvr_cache_file_name(const std::string& event, const std::string& owner, std::uint64_t seq) {
  return event + "." + owner + "." + std::to_string(seq) + std::string(kExtension);
}

// Traced: "E-1.p_1.42.txt" gives stem "E-1.p_1.42", sequence 42, owner "p_1", event "E-1". A stem
// failing any check below, digits too many for 64 bits included, is taken whole as a pre-owner
// event with an empty owner and sequence 0.
std::optional<QvvrCacheFileName> parse_qvvr_cache_file_name(std::string_view name) {
  if (is_atomic_write_temporary(name) || !is_safe_name_component(name)) return std::nullopt;
  if (name.size() <= kExtension.size() || name.substr(name.size() - kExtension.size()) != kExtension) {
    return std::nullopt;
  }
  const std::string_view stem = name.substr(0, name.size() - kExtension.size());
  QvvrCacheFileName out;
  // "<event>.<owner>.<seq>": the two last parts are unambiguous because an
  // owner tag has no '.' and a name from before owners ends in "-<type>".
  const auto seq_dot = stem.rfind('.');
  if (seq_dot != std::string_view::npos && all_digits(stem.substr(seq_dot + 1))) {
    const std::string_view head = stem.substr(0, seq_dot);
    const auto owner_dot = head.rfind('.');
    if (owner_dot != std::string_view::npos && owner_dot > 0 && is_owner_tag(head.substr(owner_dot + 1))) {
      const std::string_view digits = stem.substr(seq_dot + 1);
      std::uint64_t seq = 0;
      const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seq);
      if (ec == std::errc() && ptr == digits.data() + digits.size()) {
        out.event = std::string(head.substr(0, owner_dot));
        out.owner = std::string(head.substr(owner_dot + 1));
        out.seq = seq;
        return out;
      }
    }
  }
  out.event = std::string(stem);
  return out;
}

QvvrCacheScan scan_qvvr_cache_dir(const std::string& dir, const std::string& owner) {
  QvvrCacheScan scan;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno != ENOENT) scan.problems.push_back("[qvvr] cannot read the event-report cache " + dir + ": " + std::strerror(errno));
    return scan;
  }
  // The names first, then the take-overs: a name renamed while the
  // directory is read may be listed again under its new name.
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  FileOps& ops = process_file_ops();
  for (const std::string& entry : names) {
    std::optional<QvvrCacheFileName> name = parse_qvvr_cache_file_name(entry);
    if (!name) continue;
    if (!name->owner.empty() && name->owner != owner) {
      ++scan.others;
      continue;
    }
    struct stat st {};
    const std::string path = dir + entry;
    // A file gone since the listing, or a non-regular entry under a report's name, is skipped
    // without a problem line.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    QvvrCachedFile found{*name, entry, static_cast<std::int64_t>(st.st_size)};
    if (name->owner.empty()) {
      // From before owners: taken over under this owner's name, its file
      // time standing for the order it lacks. Another process starting at
      // the same moment may take it first; then the rename finds it gone.
      found.name.owner = owner;
      found.name.seq = mtime_us(st);
      found.file = qvvr_cache_file_name(found.name.event, owner, found.name.seq);
      // ENOENT, the file already gone, is skipped quietly; any other rename failure is reported
      // and the file keeps its old name.
      if (ops.rename(path.c_str(), (dir + found.file).c_str()) != 0) {
        if (errno != ENOENT) {
          scan.problems.push_back("[qvvr] cannot take over cached event report " + path + ": " + std::strerror(errno));
        }
        continue;
      }
      ++scan.taken_over;
    }
    scan.own.push_back(std::move(found));
  }
  // One directory sync after all renames makes them durable together; none is done when nothing
  // was renamed.
  if (scan.taken_over != 0) ops.sync_directory(dir.c_str());
  return scan;
}

AtomicWriteResult write_qvvr_cache_file(const std::string& dir, const std::string& file, const std::string& text) {
  if (!is_safe_name_component(file)) {
    AtomicWriteResult r;
    r.error = "not a plain file name";
    return r;
  }
  AtomicWriteResult r = write_file_atomically(dir + file, text);
  // Trailing slashes go for stat and mkdir: "/f/dat/qvvr/" becomes "/f/dat/qvvr", with parent
  // "/f/dat".
  std::string bare = dir;
  while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
  struct stat st {};
  // The first result stands unless the write failed and stat says the directory does not exist;
  // other failures are not retried.
  if (r.ok || ::stat(bare.c_str(), &st) == 0 || errno != ENOENT) return r;
  // A fresh installation may not have FRONT_PATH/dat yet, or an operator
  // removed the directory: made once, then written again.
  const auto slash = bare.find_last_of('/');
  // mkdir results are ignored: the second write tells whether the directories now exist. Only one
  // parent level is made.
  if (slash != std::string::npos && slash > 0) ::mkdir(bare.substr(0, slash).c_str(), 0755);
  ::mkdir(bare.c_str(), 0755);
  return write_file_atomically(dir + file, text);
}

QvvrCachedRead read_qvvr_cache_file(const std::string& dir, const std::string& file, const std::string& bad_dir,
                                    std::string& text) {
  text.clear();
  const std::string path = dir + file;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return QvvrCachedRead::Missing;
  char buf[4096];
  bool too_large = false;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // An interrupted read is retried; end of file or another error ends the loop, and what was
    // read so far goes to the JSON check.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Checked before appending: a file of exactly 1 MiB is read whole, while one byte more makes
    // the last chunk cross the cap and marks it too large.
    if (text.size() + static_cast<std::size_t>(n) > kMaxCachedReportBytes) {
      too_large = true;
      break;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!too_large && accept_outside_json(text)) return QvvrCachedRead::Read;
  text.clear();
  ::mkdir(bad_dir.c_str(), 0755);
  const std::string to = bad_dir + file;
  // SetAside is returned even when the move fails, so the file stays in the cache directory yet is
  // not posted.
  if (std::rename(path.c_str(), to.c_str()) == 0) {
    console_error("[qvvr] cached event report does not parse, moved aside: " + path + " -> " + to);
  } else {
    console_error("[qvvr] cached event report does not parse and cannot be moved aside: " + path + " -> " + to +
                  ", " + std::strerror(errno) + "; left where it is, not posted");
  }
  log_error("process", "【ERROR】本地缓存的暂态事件不是json格式,已移到qvvr_bad目录");
  return QvvrCachedRead::SetAside;
}
