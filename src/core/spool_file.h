// The on-disk form of one send spool file and of its done-list, and their
// readers. Both check themselves, so damage costs only what it touches:
//
// A spool file is the line "velmora send spool 2", then records, each
//   magic (4 bytes F5 1A 7E C3) | crc32 (4, little-endian) | length (4, LE)
//   | payload of `length` bytes: index (4, LE) | topic size (4, LE) | topic | body
// The crc32 (zlib's) covers the length and the payload. A record that does
// not check (bad magic, length or checksum, or cut by the end of the file) is
// skipped: the reader looks for the next magic and reads on, counting the
// damaged stretches and the bytes skipped. 0xF5 never occurs in UTF-8, so
// JSON bodies never carry the magic; a false one still fails its checksum.
// `index` numbers the messages of one file from 0, so a record lost to
// damage never shifts the numbers of the others.
//
// The done-list "<file>.done" holds 8-byte records: index (4, LE) and the
// crc32 of those 4 bytes (4, LE). A torn tail, stray or zero bytes never
// read as a record: the reader keeps only records that check, looking at
// every offset, so a tear in the middle does not shift what follows.
//
// The previous release's files ("velmora send spool 1": a line
// "<topic bytes> <body bytes>" before each message; 4-byte done records)
// are read by read_old_spool_file and read_old_done_list, to be rewritten
// in this form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core/send_queue.h"

inline constexpr char kSpoolHeader[] = "velmora send spool 2\n";
inline constexpr char kOldSpoolHeader[] = "velmora send spool 1\n";
// A record longer than this is taken for damage (bodies are far smaller:
// the broker refuses more than a few MiB).
inline constexpr std::size_t kSpoolRecordMax = std::size_t{64} << 20;
inline constexpr std::size_t kDoneRecordBytes = 8;

// One record of a spool file, framed and checksummed.
std::string encode_spool_record(std::uint32_t index, const queue_data_t& item);

// One record of a done-list.
std::string encode_done_record(std::uint32_t index);

struct SpoolRecord {
  std::uint32_t index = 0;
  queue_data_t item;
};

// Reads one spool file record by record, never more than a record (and a
// read block) in memory.
class SpoolFileReader {
 public:
  SpoolFileReader() = default;
  ~SpoolFileReader();
  SpoolFileReader(const SpoolFileReader&) = delete;
  SpoolFileReader& operator=(const SpoolFileReader&) = delete;

  enum class Opened {
    ok,          // a spool file: records follow
    old_format,  // the previous release's header: use read_old_spool_file
    not_spool,   // readable, but no spool header (an empty file too)
    unreadable,  // cannot be opened or read (error() says why)
  };
  Opened open(const std::string& path);

  enum class Next { record, end, read_error };
  // The next record that checks; damaged ones on the way are skipped and
  // counted.
  Next next(SpoolRecord& out);

  // Damaged stretches skipped so far, and their bytes.
  std::size_t damaged() const { return damaged_; }
  std::uint64_t skipped_bytes() const { return skipped_; }
  const std::string& error() const { return error_; }

 private:
  // True once `n` bytes from pos_ are in the buffer; false at the end of
  // the file or on a read error (error_ set).
  bool want(std::size_t n);
  // Skips from pos_ to the next magic after it (or to the end).
  void skip_damage();

  int fd_ = -1;
  std::string buf_;
  std::size_t pos_ = 0;
  bool eof_ = false;
  bool in_damage_ = false;
  std::size_t damaged_ = 0;
  std::uint64_t skipped_ = 0;
  std::string error_;
};

struct DoneList {
  std::set<std::uint32_t> done;
  std::size_t records = 0;        // records that checked (repeats included)
  std::uint64_t damaged_bytes = 0;  // bytes that are no record
  bool present = false;           // the file exists
};
// Reads a done-list; a missing one is an empty list.
DoneList read_done_list(const std::string& path);

// The previous release's form. `messages` gets every message up to the
// first damage; false when the file is cut or damaged there (the messages
// before it are still handed back).
bool read_old_spool_file(const std::string& path, std::vector<queue_data_t>& messages);
std::set<std::uint32_t> read_old_done_list(const std::string& path, std::uint32_t total);
