// What waveform pairing needs kept across a restart, one small JSON file
// each under FRONT_PATH/dat/waveform: the events of a monitoring point
// waiting for their waveform files (one record per point, rewritten as the
// list changes, so a burst of events costs few writes), and a complete
// group (paired and waiting for its upload, or waiting for its event).
// Incomplete groups are not kept: a restart loses the downloads queued at
// the terminal, so they could not complete.
//
// Record names are made here (kind, wall time, pid, a count), never from
// outside text. Each file is written atomically; a reader skips the writer's
// temporaries.
//
// The records are written by a writer thread of their own (core/worker_run.h), in the order
// they were handed over (for one record the last word wins), so the
// decoder never waits for a disk: storing is a hand-over under a leaf
// mutex, which callers may take while they hold ledgermtx. Without a
// running writer (tests, after a stop) settle_waveform_records() writes on
// the calling thread; call it after letting ledgermtx go.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/device_records.h"

// Hand-overs waiting for the writer; one more is left out and counted, with
// a line for the first and every thousandth (its group or events are then
// not kept across a restart).
inline constexpr std::size_t kMaxPendingWaveformRecords = 10000;

struct WaveformRecord {
  enum class Kind { Events, Group };
  Kind kind = Kind::Events;
  std::string name;    // the file's name in the directory
  std::string dev_id;  // terminal id
  int point = 0;       // logical device number of the point that holds it
  std::vector<qvvr_data> events;  // Kind::Events, oldest first
  // Kind::Group: file_name, file_download, trigger_ms, paired and, once
  // paired, event, report_cpu and paired_wall_ms.
  qvvr_file group;
};

// FRONT_PATH/dat/waveform.
std::string waveform_record_dir();

// A new record name: kind ("events", "group"), then the wall time in ms,
// the pid and a count, ".json".
std::string new_waveform_record_name(const char* kind);

std::string waveform_record_text(const WaveformRecord& rec);
// A record read back; none when the text is not one.
std::optional<WaveformRecord> parse_waveform_record(const std::string& name, const std::string& text);

// Every record of `dir` (its atomic-write temporaries skipped), oldest name
// first. A file that does not read as a record is moved aside into
// `dir` + "_bad" (never deleted) and named on the console and in the process
// log: the files it named become files of no group and go to the backup in
// time.
std::vector<WaveformRecord> load_waveform_records(const std::string& dir);

// Hands a record's new text over for writing (`path`: directory and name).
void store_waveform_record(const std::string& path, std::string text);
// The same with the record itself: its text is made by the writer, only for
// the newest content it writes.
void store_waveform_record(const std::string& path, WaveformRecord rec);
// Hands a record's removal over.
void drop_waveform_record(const std::string& path);

// Without a running writer: writes what was handed over, on this thread.
// With one: nothing (it is already woken).
void settle_waveform_records();

// Waits until the record at `path` has no hand-over left to write, at most
// `limit`; true when it has none.
bool wait_waveform_record_written(const std::string& path, std::chrono::milliseconds limit);

// Starts the writer thread (once; later calls do nothing).
void start_waveform_record_writer();
// Lets the writer write what it holds, for at most `bound`, then ends it;
// true when all was written. A writer still busy then (a hung disk) is left
// to end by itself and writes nothing more.
bool stop_waveform_record_writer(std::chrono::milliseconds bound);

// Hand-overs left out because kMaxPendingWaveformRecords were waiting.
std::uint64_t waveform_records_left_out();
