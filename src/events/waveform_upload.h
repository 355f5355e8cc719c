// The upload of paired waveform groups (waveform_groups.h), on worker
// threads of their own (Http.UploadWorkers of front.cfg, 4 by default), so a
// slow or absent upload route holds up nothing but the uploads, and one
// slow upload holds up no other.
//
// A worker takes the paired group whose upload is due first, marks it
// "uploading" (no other worker takes it then), uploads its files with the
// ledger lock let go, and ends the attempt: on success the event is
// reported again with the wave path, the group's record dropped and its
// local files removed; on a failure the group waits out its back-off. The
// mark is cleared on every way out of an attempt, an exception included.
// An exception that escapes a step is written to the console and the
// process log, and the worker goes on.
//
// An upload is given up when no byte moves for 60 s, the wait for the
// answer after the last byte included, and after 10 minutes in all
// (web_client.h, waveform_upload_limits).
//
// Stopping is bounded: the uploads under way are cancelled (they end within
// about a second) or, if a thread still has not ended by the bound, left
// behind; a thread left behind touches nothing the process may destroy
// after the stop (the ledger, the report queue, the loggers). What a
// restart needs is on disk before an upload is tried (waveform_store.h).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

inline constexpr std::chrono::milliseconds kWaveformStopBound{5000};
// Most upload workers Http.UploadWorkers may ask for.
inline constexpr int kMaxWaveformUploadWorkers = 32;

// The upload workers a start runs: Http.UploadWorkers within 1..32.
int waveform_upload_worker_count();

// Uploads every file (one retry each), each under "comtrade/" + its local
// path in UTF-8; on success `wavepath` is their common remote name.
bool SendAllQvvrFiles(const std::vector<std::string>& files, std::string& wavepath);

// One due upload attempt, on the caller's thread (tests, tools); false when
// none was due. An exception of the upload goes to the caller, the group's
// mark cleared.
bool run_due_waveform_upload();

// Takes back the groups and events an earlier process kept, starts the
// writer of their records, then the upload workers. Once; later calls do
// nothing until a stop.
void start_waveform_upload_worker();

// Stops the workers and the record writer within `bound` (half of it for
// the uploads under way), whatever the upload route does; a later start
// begins new ones.
void stop_waveform_upload_worker(std::chrono::milliseconds bound = kWaveformStopBound);

// A group paired, or something else to look at: the workers look now.
void wake_waveform_upload_worker();

// Test seam: the upload of one file (local path, remote path, out wave path;
// the wave path stays empty on failure). Empty restores the upload route.
using QvvrUploader = std::function<void(const std::string&, const std::string&, std::string&)>;
void set_qvvr_uploader_for_test(QvvrUploader uploader);
