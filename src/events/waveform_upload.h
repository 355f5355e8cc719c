// The upload of paired waveform groups (waveform_groups.h), on a worker
// thread of its own, so a slow or absent upload route holds up nothing but
// the uploads.
//
// The worker takes the paired group whose upload is due first, marks it
// "uploading", uploads its files with the ledger lock let go, and ends the
// attempt: on success the event is reported again with the wave path, the
// group's record dropped and its local files removed; on a failure the
// group waits out its back-off. The mark is cleared on every way out of an
// attempt, an exception included. An exception that escapes a step is
// written to the console and the process log, and the worker goes on.
//
// An upload is given up when no byte moves for 60 s while the files go out,
// and after 10 minutes in all; the answer may take its time within that
// (web_client.h, waveform_upload_limits).
//
// Stopping is bounded: an upload under way is cancelled (it ends within
// about a second) or, if the thread still has not ended by the bound, left
// behind; a thread left behind touches nothing the process may destroy
// after the stop (the ledger, the report queue, the loggers). What a
// restart needs is on disk before an upload is tried (waveform_store.h).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

inline constexpr std::chrono::milliseconds kWaveformStopBound{5000};

// Uploads every file (one retry each), each under "comtrade/" + its local
// path in UTF-8; on success `wavepath` is their common remote name.
bool SendAllQvvrFiles(const std::vector<std::string>& files, std::string& wavepath);

// One due upload attempt, on the caller's thread (tests, tools); false when
// none was due. An exception of the upload goes to the caller, the group's
// mark cleared.
bool run_due_waveform_upload();

// Takes back the groups and events an earlier process kept, starts the
// writer of their records, then the upload worker. Once; later calls do
// nothing until a stop.
void start_waveform_upload_worker();

// Stops the worker and the record writer within `bound` (half of it for an
// upload under way), whatever the upload route does; a later start begins
// new ones.
void stop_waveform_upload_worker(std::chrono::milliseconds bound = kWaveformStopBound);

// A group paired, or something else to look at: the worker looks now.
void wake_waveform_upload_worker();

// Test seam: the upload of one file (local path, remote path, out wave path;
// the wave path stays empty on failure). Empty restores the upload route.
using QvvrUploader = std::function<void(const std::string&, const std::string&, std::string&)>;
void set_qvvr_uploader_for_test(QvvrUploader uploader);
