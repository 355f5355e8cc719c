/*
 * Encodes event-report records into self-checking frames, a header of magic, body length and crc32
 * followed by the body. It also decodes a file's bytes back into records while stepping over
 * damaged stretches, names and recognises journal files by owner and number, and appends batches
 * to disk. A batch is built by calling append_qvvr_journal_record many times into one string,
 * which QvvrJournalWriter::append then writes and fsyncs in one go. The writer keeps one
 * descriptor open across calls for the same path and reopens when the path changes. At start,
 * read_qvvr_journals lists the owner's files, sorts them by number and decodes each file whole.
 */
#include "events/event_journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "core/file_ops.h"

namespace {

constexpr std::string_view kSuffix = ".journal";
// Header size: magic, body length and crc, each a little-endian u32.
constexpr std::size_t kHeader = 12;
// kind + seq + three lengths.
constexpr std::size_t kBodyMin = 1 + 8 + 2 + 2 + 4;

// Little-endian writers: the low byte goes first, the order get_le reads back.
void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Reads `n` bytes at `at` as a little-endian value; the caller must already have checked that at +
// n fits in `s`. Each char goes through unsigned char first, so a byte of 0x80 or more does not
// sign-extend into the high bits.
std::uint64_t get_le(std::string_view s, std::size_t at, int n) {
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(static_cast<unsigned char>(s[at + i])) << (8 * i);
  return v;
}

// zlib crc32 seeded with 0, the same call on write and on read, so a stored checksum matches only
// an unchanged body.
std::uint32_t crc_of(std::string_view body) {
  return static_cast<std::uint32_t>(
      ::crc32(0L, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
}

// The body's fields; false when they do not add up to its length.
bool decode_body(std::string_view body, QvvrJournalRecord& r) {
  if (body.size() < kBodyMin) return false;
  const auto kind = static_cast<std::uint8_t>(body[0]);
  if (kind != QvvrJournalRecord::Put && kind != QvvrJournalRecord::Gone) return false;
  r.kind = static_cast<QvvrJournalRecord::Kind>(kind);
  r.seq = get_le(body, 1, 8);
  std::size_t at = 9;
  // Reads a length of `len_bytes` bytes, then that many bytes. The second check compares n with
  // what is left instead of adding n to at, so a huge length cannot wrap. Example: a 20-byte body
  // has at = 11 after the event's length; n = 30 fails because 30 > 9.
  auto field = [&](int len_bytes, std::string& out) {
    if (at + static_cast<std::size_t>(len_bytes) > body.size()) return false;
    const std::size_t n = get_le(body, at, len_bytes);
    at += static_cast<std::size_t>(len_bytes);
    if (n > body.size() - at) return false;
    out.assign(body.substr(at, n));
    at += n;
    return true;
  };
  // Fields are read in write order; a body with bytes left over, or with an empty event id, is
  // rejected, and the reader then counts it as damage.
  return field(2, r.event) && field(2, r.terminal) && field(4, r.text) && at == body.size() && !r.event.empty();
}

}  // namespace

// Builds the body first so that its length and crc are known, then appends the header and the body
// to `out`; bytes already in `out` stay, so a batch is many calls on one string.
void append_qvvr_journal_record(std::string& out, const QvvrJournalRecord& record) {
  std::string body;
  body.reserve(kBodyMin + record.event.size() + record.terminal.size() + record.text.size());
  body.push_back(static_cast<char>(record.kind));
  put_u64(body, record.seq);
  // Event and terminal ids are short texts of the ledger; cut, never wrapped.
  const std::size_t ev = std::min<std::size_t>(record.event.size(), 0xffff);
  const std::size_t term = std::min<std::size_t>(record.terminal.size(), 0xffff);
  put_u16(body, static_cast<std::uint16_t>(ev));
  body.append(record.event, 0, ev);
  put_u16(body, static_cast<std::uint16_t>(term));
  body.append(record.terminal, 0, term);
  put_u32(body, static_cast<std::uint32_t>(record.text.size()));
  body.append(record.text);
  put_u32(out, kQvvrJournalMagic);
  put_u32(out, static_cast<std::uint32_t>(body.size()));
  put_u32(out, crc_of(body));
  out.append(body);
}

// At each offset a record is taken only when the magic matches, the length is at most
// kQvvrJournalMaxBody and fits in what is left, the crc matches and the body decodes; the scan
// then jumps past it. Otherwise the offset moves on by one byte and a damaged stretch stays open
// until the next good record or the end.
QvvrJournalContent decode_qvvr_journal(std::string_view bytes) {
  QvvrJournalContent c;
  std::size_t at = 0;
  std::size_t bad_from = std::string_view::npos;  // start of a damaged stretch
  // Closes an open damaged stretch at `to`, counting one stretch and its bytes; does nothing when
  // none is open.
  auto end_damage = [&](std::size_t to) {
    if (bad_from == std::string_view::npos) return;
    ++c.damaged;
    c.damaged_bytes += to - bad_from;
    bad_from = std::string_view::npos;
  };
  while (at < bytes.size()) {
    bool ok = false;
    std::size_t len = 0;
    if (bytes.size() - at >= kHeader && get_le(bytes, at, 4) == kQvvrJournalMagic) {
      len = get_le(bytes, at + 4, 4);
      // bytes.size() - at - kHeader cannot wrap here, since the first test left at least kHeader
      // bytes.
      if (len <= kQvvrJournalMaxBody && len <= bytes.size() - at - kHeader) {
        const std::string_view body = bytes.substr(at + kHeader, len);
        QvvrJournalRecord r;
        if (crc_of(body) == get_le(bytes, at + 8, 4) && decode_body(body, r)) {
          end_damage(at);
          c.records.push_back(std::move(r));
          ok = true;
        }
      }
    }
    if (ok) {
      at += kHeader + len;
      continue;
    }
    // Damage: one byte on, to the next record that checks out.
    if (bad_from == std::string_view::npos) bad_from = at;
    ++at;
  }
  // A torn tail runs to the end inside a stretch, which closes here. Example: 100 good bytes
  // followed by 7 bytes of a cut record give one stretch of 7 bytes.
  end_damage(bytes.size());
  return c;
}

std::string qvvr_journal_file_name(const std::string& owner, std::uint64_t number) {
  return owner + "." + std::to_string(number) + std::string(kSuffix);
}

std::optional<std::uint64_t> parse_qvvr_journal_file_name(std::string_view name, const std::string& owner) {
  // At least one character must sit between "owner." and the suffix. Example: for owner "a",
  // "a.7.journal" gives 7, while "a.7x.journal" fails because from_chars stops at the x.
  if (name.size() <= owner.size() + 1 + kSuffix.size()) return std::nullopt;
  if (name.substr(0, owner.size()) != owner || name[owner.size()] != '.') return std::nullopt;
  if (name.substr(name.size() - kSuffix.size()) != kSuffix) return std::nullopt;
  const std::string_view digits = name.substr(owner.size() + 1, name.size() - owner.size() - 1 - kSuffix.size());
  if (digits.empty()) return std::nullopt;
  std::uint64_t n = 0;
  const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // For an unsigned target from_chars accepts no sign, and a number too large for 64 bits fails as
  // out of range.
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
  return n;
}

// Names are collected first and then sorted by number, so files come back oldest first whatever
// the directory order. A directory that cannot be opened gives an empty list and no problem line.
std::vector<QvvrJournalFile> read_qvvr_journals(const std::string& dir, const std::string& owner,
                                                std::vector<std::string>& problems) {
  std::vector<QvvrJournalFile> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    const std::optional<std::uint64_t> n = parse_qvvr_journal_file_name(e->d_name, owner);
    if (!n) continue;
    QvvrJournalFile f;
    f.number = *n;
    f.file = e->d_name;
    out.push_back(std::move(f));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.number < b.number; });
  for (QvvrJournalFile& f : out) {
    // `dir` is joined without a separator, so it must end in '/'.
    const std::string path = dir + f.file;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      problems.push_back("[qvvr] cannot read event-report journal " + path + ": " + std::strerror(errno));
      continue;
    }
    std::string bytes;
    char buf[65536];
    for (;;) {
      // Reads to the end of the file, retrying on EINTR; any other read error ends the loop with
      // the bytes gathered so far.
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      bytes.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    f.bytes = static_cast<std::int64_t>(bytes.size());
    f.content = decode_qvvr_journal(bytes);
  }
  return out;
}

QvvrJournalWriter::~QvvrJournalWriter() { close(); }

// Resets everything except number_, so number() still gives the last file opened after a close.
void QvvrJournalWriter::close() {
  if (fd_ >= 0) process_file_ops().close(fd_);
  fd_ = -1;
  size_ = 0;
  path_.clear();
}

// A batch for another path closes the current file first, and a batch for the same path reuses the
// open descriptor. Only when no file is open are the directories made, the file opened for
// appending and the directory synced. Then the whole batch is written, looping over short writes,
// and fsynced.
bool QvvrJournalWriter::append(const std::string& dir, const std::string& owner, std::uint64_t number,
                               std::string_view bytes, std::string& error) {
  FileOps& ops = process_file_ops();
  const std::string path = dir + qvvr_journal_file_name(owner, number);
  if (fd_ >= 0 && path_ != path) close();
  // A file this append makes and cannot fill (a full disk) is removed
  // again, so no empty journal file stays behind.
  bool fresh = false;
  // Each failure after the open goes through here; closing means the next append opens the file
  // again.
  auto failed = [&] {
    close();
    if (fresh) ops.unlink(path.c_str());
    return false;
  };
  if (fd_ < 0) {
    fresh = true;
    // A fresh installation may not have FRONT_PATH/dat yet, or an operator
    // removed the directory.
    std::string bare = dir;
    while (bare.size() > 1 && bare.back() == '/') bare.pop_back();
    // Example: "/x/dat/qvvr/" is stripped to "/x/dat/qvvr", so "/x/dat" is made first and then the
    // directory itself; mkdir errors such as an existing directory are ignored, and only one level
    // of parent is made.
    const auto slash = bare.find_last_of('/');
    if (slash != std::string::npos && slash > 0) ::mkdir(bare.substr(0, slash).c_str(), 0755);
    ::mkdir(bare.c_str(), 0755);
    fd_ = ops.open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    // A failed open leaves fd_ at -1 and no file that this call created, so it returns without
    // going through failed.
    if (fd_ < 0) {
      error = "cannot open " + path + ": " + std::strerror(errno);
      return false;
    }
    number_ = number;
    path_ = path;
    size_ = 0;
    // The new name must be on disk before anything in it counts as kept;
    // when the directory cannot be synced the file is in place all the same
    // (durability unknown), and posting it twice after a restart would be
    // worse: said, and written on.
    if (ops.sync_directory(dir.c_str()) != 0) error = "cannot sync directory " + dir + ": " + std::strerror(errno);
  }
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ops.write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = "cannot write " + qvvr_journal_file_name(owner, number) + ": " + std::strerror(errno);
      return failed();
    }
    p += n;
    left -= static_cast<std::size_t>(n);
    // size_ counts the bytes this writer has put into the open file since it opened it.
    size_ += n;
  }
  if (ops.fsync(fd_) != 0) {
    error = "cannot sync " + qvvr_journal_file_name(owner, number) + ": " + std::strerror(errno);
    return failed();
  }
  return true;
}
