/*
 * Encodes and decodes the spool's on-disk records and reads the previous release's files. A spool
 * record is a 12-byte head (a fixed magic, a CRC-32 of everything after the checksum field, and
 * the payload length) followed by an 8-byte payload head (index, topic size), then the topic and
 * body; a done record is an index followed by the CRC-32 of those 4 bytes, with every number
 * little-endian. SpoolFileReader streams a file through buf_, with want() refilling it; next()
 * returns records one by one, and after any record failing its checks skip_damage() resynchronises
 * on the next magic while counting stretches and skipped bytes. The done-list and old-format
 * readers load their whole file at once instead.
 */
#include "core/spool_file.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

constexpr unsigned char kMagic[4] = {0xF5, 0x1A, 0x7E, 0xC3};
constexpr std::size_t kRecordHead = 12;   // magic, crc, length
constexpr std::size_t kPayloadHead = 8;   // index, topic size
constexpr std::size_t kReadBlock = std::size_t{64} << 10;

// Little-endian: 0x01020304 is stored as the bytes 04 03 02 01, and get32 reverses it.
void put32(std::string& out, std::uint32_t v) {
  const char b[4] = {static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF),
                     static_cast<char>((v >> 16) & 0xFF), static_cast<char>((v >> 24) & 0xFF)};
  out.append(b, 4);
}

std::uint32_t get32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<std::uint32_t>(u[0]) | static_cast<std::uint32_t>(u[1]) << 8 |
         static_cast<std::uint32_t>(u[2]) << 16 | static_cast<std::uint32_t>(u[3]) << 24;
}

std::uint32_t crc(const char* data, std::size_t size) {
  // zlib's crc32 seeded with 0, so the same bytes always give the same sum in encoder and reader.
  return static_cast<std::uint32_t>(::crc32(0L, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(size)));
}

bool read_whole(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // A missing file gives false; bad() catches a read failure partway through.
  return !in.bad();
}

}  // namespace

std::string encode_spool_record(std::uint32_t index, const queue_data_t& item) {
  std::string out;
  // Topic "ab" and body "xyz" give length 8 + 2 + 3 = 13, a record of 25 bytes.
  const std::size_t length = kPayloadHead + item.strTopic.size() + item.strText.size();
  out.reserve(kRecordHead + length);
  out.append(reinterpret_cast<const char*>(kMagic), 4);
  put32(out, 0);  // the checksum, filled in below
  put32(out, static_cast<std::uint32_t>(length));
  put32(out, index);
  put32(out, static_cast<std::uint32_t>(item.strTopic.size()));
  out += item.strTopic;
  out += item.strText;
  // The sum starts at offset 8, so it covers the length field as well as the payload and a damaged
  // length is caught too.
  const std::uint32_t sum = crc(out.data() + 8, out.size() - 8);
  std::string sum_bytes;
  put32(sum_bytes, sum);
  out.replace(4, 4, sum_bytes);
  return out;
}

std::string encode_done_record(std::uint32_t index) {
  std::string out;
  put32(out, index);
  put32(out, crc(out.data(), 4));
  return out;
}

SpoolFileReader::~SpoolFileReader() {
  if (fd_ >= 0) ::close(fd_);
}

SpoolFileReader::Opened SpoolFileReader::open(const std::string& path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) {
    error_ = std::strerror(errno);
    return Opened::unreadable;
  }
  const std::size_t header = sizeof(kSpoolHeader) - 1;
  // Both headers have the same size, so one read and one comparison length serve either form.
  static_assert(sizeof(kSpoolHeader) == sizeof(kOldSpoolHeader));
  if (!want(header)) {
    // error_ set means a read error; otherwise the file is shorter than the header.
    if (!error_.empty()) return Opened::unreadable;
    return Opened::not_spool;
  }
  if (buf_.compare(0, header, kSpoolHeader) == 0) {
    pos_ = header;
    return Opened::ok;
  }
  // pos_ is left at 0: take_in discards this reader and opens a new one after conversion.
  if (buf_.compare(0, header, kOldSpoolHeader) == 0) return Opened::old_format;
  return Opened::not_spool;
}

// Makes at least n unread bytes available from pos_, first discarding consumed bytes, then reading
// at least kReadBlock at a time. On end of file or error it returns false with what it has left in
// buf_.
bool SpoolFileReader::want(std::size_t n) {
  while (buf_.size() - pos_ < n) {
    if (eof_ || fd_ < 0) return false;
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    const std::size_t old = buf_.size();
    const std::size_t chunk = std::max(kReadBlock, n - old);
    buf_.resize(old + chunk);
    ssize_t got = 0;
    do {
      got = ::read(fd_, buf_.data() + old, chunk);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
      error_ = std::strerror(errno);
      buf_.resize(old);
      // eof_ is set after an error too, so later calls stop reading and return false.
      eof_ = true;
      return false;
    }
    buf_.resize(old + static_cast<std::size_t>(got));
    if (got == 0) eof_ = true;
  }
  return true;
}

void SpoolFileReader::skip_damage() {
  // in_damage_ makes consecutive bad spots one stretch; a good record in next() ends it.
  if (!in_damage_) {
    in_damage_ = true;
    ++damaged_;
  }
  // The search starts one byte past pos_, so a magic that failed its checks at pos_ is not matched
  // again.
  std::size_t from = pos_ + 1;
  for (;;) {
    const auto* begin = reinterpret_cast<const unsigned char*>(buf_.data());
    for (std::size_t i = from; i + 4 <= buf_.size(); ++i) {
      if (std::memcmp(begin + i, kMagic, 4) == 0) {
        skipped_ += i - pos_;
        pos_ = i;
        return;
      }
    }
    // None in the buffer: keep its last 3 bytes (a magic may start there).
    const std::size_t keep_from = buf_.size() >= 3 ? std::max(from, buf_.size() - 3) : from;
    const std::size_t end = std::min(keep_from, buf_.size());
    skipped_ += end - pos_;
    pos_ = end;
    // Asking for one byte more than remains forces a read; at the end of the file the remainder is
    // skipped.
    if (!want(buf_.size() - pos_ + 1)) {
      skipped_ += buf_.size() - pos_;
      pos_ = buf_.size();
      return;
    }
    from = pos_;
  }
}

SpoolFileReader::Next SpoolFileReader::next(SpoolRecord& out) {
  for (;;) {
    // Fewer than 12 bytes left.
    if (!want(kRecordHead)) {
      if (pos_ < buf_.size()) {
        // A tail too short for a record: the end of a write that was cut.
        if (!in_damage_) ++damaged_;
        in_damage_ = true;
        skipped_ += buf_.size() - pos_;
        pos_ = buf_.size();
      }
      // error_ tells a read error from a clean end of file.
      return error_.empty() ? Next::end : Next::read_error;
    }
    const char* p = buf_.data() + pos_;
    const std::uint32_t sum = get32(p + 4);
    const std::uint32_t length = get32(p + 8);
    // The length is bounded by kSpoolRecordMax before want(), so a garbage length cannot make the
    // buffer grow without limit.
    if (std::memcmp(p, kMagic, 4) != 0 || length < kPayloadHead || length > kSpoolRecordMax) {
      skip_damage();
      continue;
    }
    if (!want(kRecordHead + length)) {
      if (!error_.empty()) return Next::read_error;
      skip_damage();  // cut by the end of the file, or a length that lies
      continue;
    }
    p = buf_.data() + pos_;
    const std::uint32_t topic_size = get32(p + 16);
    // topic_size is trusted only after the checksum passes, and must fit inside the payload.
    if (crc(p + 8, 4 + length) != sum || topic_size > length - kPayloadHead) {
      skip_damage();
      continue;
    }
    out.index = get32(p + 12);
    out.item = queue_data_t{};
    out.item.strTopic.assign(p + kRecordHead + kPayloadHead, topic_size);
    out.item.strText.assign(p + kRecordHead + kPayloadHead + topic_size, length - kPayloadHead - topic_size);
    pos_ += kRecordHead + length;
    // A good record closes any damage stretch, so the next bad spot counts as a new one.
    in_damage_ = false;
    return Next::record;
  }
}

// A checksum mismatch slides one byte and counts it damaged, which resynchronises after a torn
// append; a tail too short for a record is damaged too. A missing file gives present false and an
// empty set.
DoneList read_done_list(const std::string& path) {
  DoneList list;
  std::string raw;
  if (!read_whole(path, raw)) return list;
  list.present = true;
  std::size_t pos = 0;
  while (pos + kDoneRecordBytes <= raw.size()) {
    if (crc(raw.data() + pos, 4) == get32(raw.data() + pos + 4)) {
      list.done.insert(get32(raw.data() + pos));
      ++list.records;
      pos += kDoneRecordBytes;
    } else {
      ++list.damaged_bytes;
      ++pos;
    }
  }
  list.damaged_bytes += raw.size() - pos;
  return list;
}

// The old form is the header, then per message a line "<topic length> <body length>", the topic,
// the body and a newline. The first malformed part returns false, leaving the messages parsed
// before it in messages.
bool read_old_spool_file(const std::string& path, std::vector<queue_data_t>& messages) {
  std::string text;
  if (!read_whole(path, text)) return false;
  const std::size_t header = sizeof(kOldSpoolHeader) - 1;
  if (text.compare(0, header, kOldSpoolHeader) != 0) return false;
  std::size_t pos = header;
  while (pos < text.size()) {
    const std::size_t eol = text.find('\n', pos);
    if (eol == std::string::npos || eol - pos > 41) return false;
    unsigned long long topic_len = 0, body_len = 0;
    char extra = 0;
    const std::string lengths = text.substr(pos, eol - pos);
    // %c catches anything after the two numbers: "3 5" gives 2 and is accepted, "3 5x" gives 3 and
    // is refused.
    if (std::sscanf(lengths.c_str(), "%llu %llu%c", &topic_len, &body_len, &extra) != 2) return false;
    pos = eol + 1;
    // Bounding each length by the file size first keeps topic_len + body_len + 1 from overflowing.
    if (topic_len > text.size() || body_len > text.size() || text.size() - pos < topic_len + body_len + 1) return false;
    queue_data_t item;
    item.strTopic = text.substr(pos, topic_len);
    item.strText = text.substr(pos + topic_len, body_len);
    pos += topic_len + body_len;
    // The byte after each body must be a newline, or the file is cut or damaged.
    if (text[pos] != '\n') return false;
    ++pos;
    messages.push_back(std::move(item));
  }
  return true;
}

// The old done-list is bare 4-byte little-endian indexes without checksums; indexes at or beyond
// total and a trailing partial group are ignored.
std::set<std::uint32_t> read_old_done_list(const std::string& path, std::uint32_t total) {
  std::set<std::uint32_t> done;
  std::string raw;
  if (!read_whole(path, raw)) return done;
  for (std::size_t i = 0; i + 4 <= raw.size(); i += 4) {
    const std::uint32_t index = get32(raw.data() + i);
    if (index < total) done.insert(index);
  }
  return done;
}
