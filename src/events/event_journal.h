// The durable journal of the event-report cache: the reports the device
// links make, appended many at a time to a journal file of FRONT_PATH/dat/qvvr
// with one fsync per batch (group commit), so a burst of thousands of
// reports is on disk in a fraction of a second.
//
// A journal file is named "<owner>.<number>.journal" (owner as in
// event_cache_files.h; numbers grow, a process never appends to a file of an
// earlier run). It is a run of records, each checking itself:
//     magic  u32 LE  0x51564A31
//     length u32 LE  bytes of the body
//     crc    u32 LE  crc32 (zlib) of the body
//     body:  kind u8 (1 = put, 2 = gone), seq u64 LE,
//            event (u16 LE length + bytes), terminal (u16 + bytes),
//            text (u32 + bytes; empty for gone)
// A put is a report as made; a gone says that the report of that event with
// that sequence number, and every older one of the event, has left the cache
// (delivered, dropped or set aside). A torn or damaged record costs only
// itself: the reader skips it with a count and looks for the next magic.
//
// Nothing here locks: the writer thread (event_report_queue.cpp) is the only
// one that appends, and the files are read before it starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::uint32_t kQvvrJournalMagic = 0x51564A31;
// A record larger than this is not one of ours (reports are a few hundred
// bytes): read as damage.
inline constexpr std::size_t kQvvrJournalMaxBody = std::size_t{1} << 20;

struct QvvrJournalRecord {
  enum Kind : std::uint8_t { Put = 1, Gone = 2 };
  Kind kind = Put;
  std::uint64_t seq = 0;
  std::string event;
  std::string terminal;
  std::string text;
};

// Appends the record, header and all, to `out`.
void append_qvvr_journal_record(std::string& out, const QvvrJournalRecord& record);

struct QvvrJournalContent {
  std::vector<QvvrJournalRecord> records;
  std::size_t damaged = 0;        // stretches of bytes skipped (a torn tail counts one)
  std::size_t damaged_bytes = 0;
};

// Decodes a journal file's bytes.
QvvrJournalContent decode_qvvr_journal(std::string_view bytes);

// "<owner>.<number>.journal".
std::string qvvr_journal_file_name(const std::string& owner, std::uint64_t number);

// The number of a journal file of `owner`, nullopt for any other name.
std::optional<std::uint64_t> parse_qvvr_journal_file_name(std::string_view name, const std::string& owner);

// One journal file found at start.
struct QvvrJournalFile {
  std::uint64_t number = 0;
  std::string file;
  std::int64_t bytes = 0;
  QvvrJournalContent content;
};

// Reads every journal file of `owner` in `dir` (ending in "/"), oldest
// first; `problems` receives a line for each that cannot be read.
std::vector<QvvrJournalFile> read_qvvr_journals(const std::string& dir, const std::string& owner,
                                                std::vector<std::string>& problems);

// The appending end of the journal: one file open at a time, through the
// file seam (core/file_ops.h).
class QvvrJournalWriter {
 public:
  QvvrJournalWriter() = default;
  ~QvvrJournalWriter();
  QvvrJournalWriter(const QvvrJournalWriter&) = delete;
  QvvrJournalWriter& operator=(const QvvrJournalWriter&) = delete;

  // Appends `bytes` to file `number` of `owner` in `dir` (made, and the
  // directory synced, when it is new) and fsyncs it. On success the bytes
  // are durable; `error` is then empty, or says that the new file's
  // directory could not be synced (in place, durability unknown). On
  // failure `error` says why, and the file is closed: bytes written in part
  // are a torn tail that the reader skips, and the caller goes on in a new
  // file.
  bool append(const std::string& dir, const std::string& owner, std::uint64_t number, std::string_view bytes,
              std::string& error);
  // Closes the open file (the next append opens its own).
  void close();
  // Bytes in the open file (0 when none is open).
  std::int64_t size() const { return size_; }
  std::uint64_t number() const { return number_; }

 private:
  int fd_ = -1;
  std::string path_;
  std::uint64_t number_ = 0;
  std::int64_t size_ = 0;
};
