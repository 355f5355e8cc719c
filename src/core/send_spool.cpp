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
#include <fstream>
#include <iterator>
#include <system_error>

#include "core/atomic_file.h"
#include "core/console_sink.h"
#include "core/file_ops.h"
#include "core/process_globals.h"
#include "core/safe_name.h"

namespace {

constexpr char kHeader[] = "velmora send spool 1\n";
constexpr char kPrefix[] = "spool-";
constexpr char kSuffix[] = ".msgs";
constexpr std::size_t kNumberDigits = 20;

std::atomic<SendSpool*> g_spool{nullptr};

// The number of a spool file's name "spool-<20 digits>.msgs", or none.
bool spool_number(const std::string& name, std::uint64_t& number) {
  const std::size_t prefix = sizeof(kPrefix) - 1, suffix = sizeof(kSuffix) - 1;
  if (name.size() != prefix + kNumberDigits + suffix || name.compare(0, prefix, kPrefix) != 0 ||
      name.compare(prefix + kNumberDigits, suffix, kSuffix) != 0) {
    return false;
  }
  number = 0;
  for (std::size_t i = prefix; i < prefix + kNumberDigits; ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
    number = number * 10 + static_cast<std::uint64_t>(name[i] - '0');
  }
  return true;
}

std::string spool_name(std::uint64_t number) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s%020llu%s", kPrefix, static_cast<unsigned long long>(number), kSuffix);
  return buf;
}

// The spool files of `dir` by number, and the done-lists whose file is gone.
void list_spool(const std::string& dir, std::map<std::uint64_t, std::string>& files,
                std::vector<std::string>& orphans) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::set<std::string> dones;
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
  for (const std::string& base : dones) {
    std::uint64_t number = 0;
    if (!spool_number(base, number) || files.count(number) == 0) orphans.push_back(base + ".done");
  }
}

bool read_whole(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Parses a spool file into its messages; false when it is not one.
bool parse_spool(const std::string& text, std::vector<queue_data_t>& out) {
  const std::size_t header = sizeof(kHeader) - 1;
  if (text.compare(0, header, kHeader) != 0) return false;
  std::size_t pos = header;
  while (pos < text.size()) {
    const std::size_t eol = text.find('\n', pos);
    if (eol == std::string::npos || eol - pos > 41) return false;
    unsigned long long topic_len = 0, body_len = 0;
    char extra = 0;
    const std::string lengths = text.substr(pos, eol - pos);
    if (std::sscanf(lengths.c_str(), "%llu %llu%c", &topic_len, &body_len, &extra) != 2) return false;
    pos = eol + 1;
    if (topic_len > text.size() || body_len > text.size() || text.size() - pos < topic_len + body_len + 1) return false;
    queue_data_t item;
    item.strTopic = text.substr(pos, topic_len);
    item.strText = text.substr(pos + topic_len, body_len);
    pos += topic_len + body_len;
    if (text[pos] != '\n') return false;
    ++pos;
    out.push_back(std::move(item));
  }
  return true;
}

void read_done_list(const std::string& path, std::uint32_t total, std::set<std::uint32_t>& done) {
  std::string raw;
  if (!read_whole(path, raw)) return;
  // A record cut short by a crash is ignored: its message goes again.
  for (std::size_t i = 0; i + 4 <= raw.size(); i += 4) {
    std::uint32_t index = 0;
    std::memcpy(&index, raw.data() + i, 4);
    if (index < total) done.insert(index);
  }
}

}  // namespace

SendSpool::SendSpool(std::string dir) : dir_(std::move(dir)) {}

SendSpool::WriteResult SendSpool::write(const std::vector<queue_data_t>& items) {
  WriteResult r;
  if (items.empty()) return r;
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  std::map<std::uint64_t, std::string> existing;
  std::vector<std::string> orphans;
  list_spool(dir_, existing, orphans);
  MutexLock lock(mu_);
  std::uint64_t number = std::max<std::uint64_t>(existing.empty() ? 0 : existing.rbegin()->first, written_) + 1;
  std::size_t next = 0;
  while (next < items.size()) {
    std::string content = kHeader;
    std::size_t count = 0, bytes = 0;
    for (; next + count < items.size() && count < kSpoolFileMessages; ++count) {
      const queue_data_t& item = items[next + count];
      if (count > 0 && content.size() + item.strTopic.size() + item.strText.size() > kSpoolFileBytes) break;
      content += std::to_string(item.strTopic.size()) + " " + std::to_string(item.strText.size()) + "\n";
      content += item.strTopic;
      content += item.strText;
      content += '\n';
      bytes += item.strText.size();
    }
    const AtomicWriteResult written = write_file_atomically(dir_ + "/" + spool_name(number), content);
    if (!written.ok) {
      r.lost = items.size() - next;
      r.error = written.error;
      break;
    }
    written_ = number++;
    r.messages += count;
    r.bytes += bytes;
    ++r.files;
    next += count;
  }
  return r;
}

SendSpool::LoadResult SendSpool::load(const std::function<void(queue_data_t, SpoolRef)>& take) {
  LoadResult r;
  std::map<std::uint64_t, std::string> names;
  std::vector<std::string> orphans;
  list_spool(dir_, names, orphans);
  for (const std::string& orphan : orphans) process_file_ops().unlink((dir_ + "/" + orphan).c_str());
  std::uint64_t id = 0;
  for (const auto& [number, name] : names) {
    const std::string path = dir_ + "/" + name;
    std::string text;
    std::vector<queue_data_t> items;
    if (!read_whole(path, text) || !parse_spool(text, items) || items.size() > UINT32_MAX) {
      const std::string aside = path + ".bad";
      const bool moved = process_file_ops().rename(path.c_str(), aside.c_str()) == 0;
      console_error("[spool] " + path + " is not a spool file" +
                    (moved ? ", moved aside to " + aside : std::string(", and cannot be moved aside: ") + std::strerror(errno)));
      ++r.bad_files;
      continue;
    }
    ++r.files;
    const auto total = static_cast<std::uint32_t>(items.size());
    std::set<std::uint32_t> done;
    read_done_list(path + ".done", total, done);
    if (done.size() == total) {
      // Every message went; only the removal was cut short.
      process_file_ops().unlink(path.c_str());
      process_file_ops().unlink((path + ".done").c_str());
      continue;
    }
    ++id;
    {
      MutexLock lock(mu_);
      File& f = files_[id];
      f.path = path;
      f.total = total;
      f.done = done;
      pending_ += total - done.size();
      written_ = std::max(written_, number);
    }
    for (std::uint32_t i = 0; i < total; ++i) {
      if (done.count(i) != 0) continue;
      take(std::move(items[i]), SpoolRef{id, i});
      ++r.messages;
    }
  }
  return r;
}

void SendSpool::done(SpoolRef ref) {
  if (!ref.spooled()) return;
  MutexLock lock(mu_);
  auto it = files_.find(ref.file);
  if (it == files_.end()) return;
  File& f = it->second;
  if (!f.done.insert(ref.index).second) return;
  if (pending_ > 0) --pending_;
  if (f.done.size() == f.total) {
    close_file(f);
    process_file_ops().unlink(f.path.c_str());
    process_file_ops().unlink((f.path + ".done").c_str());
    files_.erase(it);
    return;
  }
  if (f.done_fd < 0) {
    f.done_fd = process_file_ops().open((f.path + ".done").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  }
  if (f.done_fd >= 0) {
    // Not synced: after a power loss this message may go once more.
    if (process_file_ops().write(f.done_fd, &ref.index, sizeof ref.index) != static_cast<ssize_t>(sizeof ref.index)) {
      close_file(f);
    }
  }
}

void SendSpool::close_file(File& f) {
  if (f.done_fd >= 0) process_file_ops().close(f.done_fd);
  f.done_fd = -1;
}

std::size_t SendSpool::pending() const {
  MutexLock lock(mu_);
  return pending_;
}

std::string send_spool_dir() {
  const std::string name = subdir + "-" + std::to_string(g_front_seg_index);
  if (!is_safe_name_component(subdir)) return {};
  return FRONT_PATH + "/dat/send_spool/" + name;
}

SendSpool* process_send_spool() { return g_spool.load(std::memory_order_acquire); }

void set_process_send_spool(SendSpool* spool) { g_spool.store(spool, std::memory_order_release); }
