// Transient events recorded at the monitoring points and the COMTRADE file
// groups collected for them.
//
// A terminal reports an event (recorded here with record_qvvr_event) and
// announces the files of its recording (assign_qvvr_file_list opens a group
// at the point). Each downloaded file is entered with
// update_qvvr_file_download. A complete group is paired with an event by
// its .cfg trigger time (within 1 ms) in either order: when its last file
// comes, with the events already recorded; when an event comes later, with
// that event at once. A group whose names carry no point number before the
// first "_" is found by base name at any point of its terminal and pairs
// with an event of any of its points, whose number the report then carries.
//
// A paired group is uploaded by the upload worker (or, before that is
// started, at once on the caller's thread); a failed upload keeps the files
// and is tried again after 30 s, doubling up to 10 min. After the upload
// the event is reported again with the wave path (event_report_queue.h),
// the local files are removed and the group and its event leave the point.
//
// The ageing pass (check_and_backup_qvvr_files, once a minute) moves to
// FRONT_PATH/data/comtrade_bak, each with a line: the files of unpaired
// groups without a new file for more than ten passes; of paired groups
// whose upload is pending longer than 7 days, or the oldest while pending
// groups hold more than 1 GiB; received files that belong to no group,
// after ten passes. Nothing stays in the wave directory for ever.
//
// Locks: every operation that names a terminal takes ledgermtx itself (the
// caller must not hold it). Uploads run without it, except the one tried on
// the caller's thread before the upload worker is started.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/device_records.h"

// Events kept per monitoring point; the oldest goes when a new one would
// exceed this.
inline constexpr std::size_t kMaxQvvrEventsPerPoint = 100;
// File groups kept per monitoring point; when a new one would exceed this,
// the oldest ends as the ageing pass ends a stale group.
inline constexpr std::size_t kMaxQvvrFileGroupsPerPoint = 100;
// Ageing passes a group may go without a new file.
inline constexpr int kQvvrGroupMaxPasses = 10;
// Upload retries of a paired group: the first after 30 s, doubling to 10 min.
inline constexpr uint64_t kQvvrUploadFirstRetryMs = 30000;
inline constexpr uint64_t kQvvrUploadMaxRetryMs = 600000;
// How long, and within how many bytes in all, paired groups wait for their
// upload before they go to the backup.
inline constexpr uint64_t kQvvrUploadMaxPendingMs = uint64_t{7} * 24 * 3600 * 1000;
inline constexpr int64_t kQvvrPendingBudgetBytes = int64_t{1} << 30;

// Records one reported event at the point of dev_id whose logical device
// number is cpu_no; false when there is no such point.
bool record_qvvr_event(const std::string& dev_id, uint16_t cpu_no, const qvvr_data& event);

// Opens a group expecting `names` (reduced to base names) at the point of
// dev_id whose logical device number is cpu_no; false when there is none.
bool assign_qvvr_file_list(const std::string& dev_id, uint16_t cpu_no, const std::vector<std::string>& names);

// Enters one received file (its local path); pairs, uploads, reports and
// cleans up a group that is complete. True when the file belonged to a group
// of that terminal.
bool update_qvvr_file_download(const std::string& path, const std::string& dev_id);

// One ageing pass over every group of every point.
void check_and_backup_qvvr_files();

// When the earliest paired group's upload is due (monotonic ms of the
// process clock); none when no group waits for one.
std::optional<uint64_t> next_waveform_upload_ms();

// One due upload attempt of a paired group (the ledger lock let go while it
// runs); false when none was due. The upload worker's step.
bool run_due_waveform_upload();

// Starts the upload worker (once; later calls do nothing).
void start_waveform_upload_worker();
// Stops it and waits until it has ended (an upload under way is finished
// first); a later start begins a new one.
void stop_waveform_upload_worker();

// The backup directory, FRONT_PATH/data/comtrade_bak.
std::string qvvr_backup_dir();

// The first event whose time is within 1 ms of the .cfg file's trigger time.
bool compare_qvvr_and_file(const std::string& cfg_path, const std::vector<qvvr_data>& events, qvvr_data& out);

// Start and trigger time (ms since the epoch) of a COMTRADE configuration
// file: the two lines before its file-type line.
bool extract_timestamp_from_cfg_file(const std::string& cfg_path, int64_t& start_ms, int64_t& trigger_ms);

// Uploads every received file of the group (one retry each), each under
// "comtrade/" + its local path in UTF-8; on success `wavepath` is their
// common remote name.
bool SendAllQvvrFiles(qvvr_file& group, std::string& wavepath);

// True when path is (or has just been made) a directory.
bool ensure_dir_exists(const std::string& path);

// The part after the last '/' or '\\', or the whole text.
std::string extract_filename1(const std::string& path);

// True when the name's extension is .cfg in any letter case.
bool is_cfg_file_name(const std::string& base_name);

// Test seam: the upload of one file (local path, remote path, out wave path;
// the wave path stays empty on failure). Empty restores SOEFileWeb.
using QvvrUploader = std::function<void(const std::string&, const std::string&, std::string&)>;
void set_qvvr_uploader_for_test(QvvrUploader uploader);
