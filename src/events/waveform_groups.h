// Transient events recorded at the monitoring points and the COMTRADE file
// groups collected for them.
//
// A terminal reports an event (recorded here with record_qvvr_event) and
// announces the files of its recording (assign_qvvr_file_list opens a group
// at the point). Each downloaded file is entered with
// update_qvvr_file_download. A complete group is paired with an event by
// its .cfg trigger time (within 1 ms) in either order: when its last file
// comes, with the events waiting at the point; when an event comes later,
// with that event at once. A group whose names carry no point number before
// the first "_" is found by base name at any point of its terminal and pairs
// with an event of any of its points, whose number the report then carries.
// A paired event leaves the point's list: the group holds it.
//
// A paired group is uploaded by an upload worker (waveform_upload.h); a
// failed upload keeps the files and is tried again after 30 s, doubling up
// to 10 min, and at once when another group's upload succeeds (the route is
// back). After the upload the event is reported again with the wave path
// (event_report_queue.h), the local files are removed and the group leaves
// the point.
//
// Bounds, none of which ends a paired group (waiting for its upload or being
// uploaded): a point keeps at most 100 events waiting for their files (the
// oldest goes) and 100 groups waiting for their files or their event (the
// oldest goes to the backup). The ageing pass (check_and_backup_qvvr_files,
// once a minute) gives up, into FRONT_PATH/data/comtrade_bak
// (comtrade_backup.h, each with its reason): unpaired groups without a new
// file for more than ten passes; paired groups waiting for their upload
// longer than 7 days, or the oldest while waiting groups hold more than
// 1 GiB in all; received files of no group, after ten passes.
//
// Restarts: the events waiting for their files and the complete groups are
// kept in records under FRONT_PATH/dat/waveform (waveform_store.h), and
// restore_waveform_groups takes them back at start, with every file of
// bin/wave that no group claims as a file of no group, unless it pairs with
// a cached report of its event (pair_left_over_waveform_files).
//
// Locks: every operation that names a terminal takes ledgermtx itself (the
// caller must not hold it); the *_locked ones are the upload worker's and
// expect it held. Nothing under ledgermtx reads or writes a file, waits for
// the network or sleeps: files are read before it is taken, and moved,
// written and printed after it is let go.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/device_records.h"
#include "core/ledger_records.h"

// Events waiting for their files, per monitoring point; the oldest goes when
// a new one would exceed this.
inline constexpr std::size_t kMaxQvvrEventsPerPoint = 100;
// Groups waiting for their files or their event, per monitoring point; when
// a new one would exceed this, the oldest is given up.
inline constexpr std::size_t kMaxQvvrFileGroupsPerPoint = 100;
// Ageing passes a group may go without a new file.
inline constexpr int kQvvrGroupMaxPasses = 10;
// Upload retries of a paired group: the first after 30 s, doubling to 10 min.
inline constexpr uint64_t kQvvrUploadFirstRetryMs = 30000;
inline constexpr uint64_t kQvvrUploadMaxRetryMs = 600000;
// How long, and within how many bytes in all, paired groups wait for their
// upload before they go to the backup.
inline constexpr int64_t kQvvrUploadMaxPendingMs = int64_t{7} * 24 * 3600 * 1000;
inline constexpr int64_t kQvvrPendingBudgetBytes = int64_t{1} << 30;
// Received files of no group kept for ageing; one more goes to the backup
// at once.
inline constexpr std::size_t kMaxStrayWaveformFiles = 10000;

// Records one reported event at the point of dev_id whose logical device
// number is cpu_no; false when there is no such point.
bool record_qvvr_event(const std::string& dev_id, uint16_t cpu_no, const qvvr_data& event);

// Opens a group expecting `names` (reduced to base names) at the point of
// dev_id whose logical device number is cpu_no; false when there is none.
bool assign_qvvr_file_list(const std::string& dev_id, uint16_t cpu_no, const std::vector<std::string>& names);

// Enters one received file (its local path) and pairs a group that is
// complete. True when the file belonged to a group of that terminal.
bool update_qvvr_file_download(const std::string& path, const std::string& dev_id);

// One ageing pass over every group of every point.
void check_and_backup_qvvr_files();

// Takes back what an earlier process kept (once per record: a record
// already in the ledger is passed over) and makes every file under
// `wave_dir` (<MAC>/<name>, the form the decoder saves) that no group
// claims a file of no group. Call it once the ledger is loaded.
void restore_waveform_groups(const std::string& wave_dir = "wave");

// Files under the wave directory found at start without a group record
// (an earlier release kept none) are paired, by the trigger time of their
// .cfg file, with a cached event report (event_report_queue.h) of their
// terminal that carries no wave path yet; a pair becomes a paired group,
// kept and uploaded like any other (then reported with the wave path).
// restore_waveform_groups and each ageing pass call it; files that pair
// with nothing age into the backup as files of no group.
void pair_left_over_waveform_files();

// --- the upload worker's side ---------------------------------------------

// One upload attempt of a paired group, taken while the ledger lock is held,
// with what the report after it needs.
struct WaveformUpload {
  uint64_t group_id = 0;
  std::string dev_id;
  std::vector<std::string> files;  // local paths, in arrival order
  int cpu = 0;                     // the point number the report carries
  qvvr_data event;
  std::string record;              // its record's path (empty: none)
};

// The function told (on the thread that paired a group, maybe with
// ledgermtx held: it may take only leaf locks) when an upload may have
// become due: the upload workers' wake-up. None: nobody is told.
void set_waveform_upload_due_listener(void (*listener)());

// The paired group whose upload is due first at `now_ms` (monotonic), now
// marked "uploading"; none when none is due.
std::optional<WaveformUpload> take_due_waveform_upload_locked(uint64_t now_ms) REQUIRES(ledgermtx);
// Ends a successful attempt: the group leaves its point (if a ledger update
// has not taken it meanwhile); groups in back-off are due at once.
void finish_waveform_upload_locked(uint64_t group_id) REQUIRES(ledgermtx);
// Ends a failed (or abandoned) attempt: the mark is cleared and the next
// attempt set with the back-off. The failures so far and the wait (0 when
// the group left the ledger).
struct FailedUpload {
  int failures = 0;
  uint64_t wait_ms = 0;
};
FailedUpload fail_waveform_upload_locked(uint64_t group_id, uint64_t now_ms) REQUIRES(ledgermtx);

// When the earliest paired group's upload is due (monotonic ms of the
// process clock); none when no group waits for one.
std::optional<uint64_t> next_waveform_upload_ms_locked() REQUIRES(ledgermtx);
std::optional<uint64_t> next_waveform_upload_ms() EXCLUDES(ledgermtx);

// --- files and times --------------------------------------------------------

// The first event whose time is within 1 ms of the .cfg file's trigger time.
bool compare_qvvr_and_file(const std::string& cfg_path, const std::vector<qvvr_data>& events, qvvr_data& out);

// Start and trigger time (ms since the epoch) of a COMTRADE configuration
// file: the two lines before its file-type line.
bool extract_timestamp_from_cfg_file(const std::string& cfg_path, int64_t& start_ms, int64_t& trigger_ms);

// True when path is (or has just been made) a directory.
bool ensure_dir_exists(const std::string& path);

// The part after the last '/' or '\\', or the whole text.
std::string extract_filename1(const std::string& path);

// True when the name's extension is .cfg in any letter case.
bool is_cfg_file_name(const std::string& base_name);
