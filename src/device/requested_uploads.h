// The upload of a file the platform asked a terminal for (its file
// command), on a worker thread of its own. The decoder saves the file's
// blocks and hands the upload here, so a slow or absent upload route holds
// up neither the decoder nor any link; the worker uploads the file and ends
// the platform's command with the upload's result (200, or 400 when the
// route refused it or did not answer), as the decoder did before.
//
// Each upload answers only the command it was made for (its guid goes with
// it): when that command was answered meanwhile by its time-out, the late
// result is said on the console and in the terminal's log, not sent, and a
// later command of the terminal stays busy until its own result.
//
// The queue is bounded. A file that finds it full, or finds no worker
// running, is not uploaded: its command is answered 400 at once, with a
// console line naming the terminal and the file (the file stays in
// download/).
//
// Stopping is bounded: an upload under way is cancelled (it ends within
// about a second, its command answered as failed); uploads still waiting are
// named in one line and get no answer (their files stay in download/). A worker thread still in
// its upload after the bound is left behind and answers nobody.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

// Most uploads that wait for the worker. Each terminal has at most one file
// command under way, so this is only reached by a route far slower than the
// commands come.
inline constexpr std::size_t kMaxWaitingRequestedUploads = 256;

inline constexpr std::chrono::milliseconds kRequestedUploadStopBound{2000};

// Any thread: queues the upload of `path`, saved for the file command
// `guid` of terminal `device_id`. False, with that command answered 400 and
// a line, when the queue is full or no worker runs.
bool queue_requested_upload(const std::string& device_id, const std::string& path, const std::string& guid);

// Ends the file command `guid` of terminal `device_id` with `code`, unless
// the terminal no longer serves it (answered by its time-out, another
// command since): then `what` and the result are said on the console and in
// the terminal's log, not sent, and a later command stays as it is.
void finish_file_command(const std::string& device_id, const std::string& guid, const std::string& what, int code);

// Starts the worker. Once; later calls do nothing until a stop. Throws
// std::runtime_error naming the worker when the thread cannot start.
void start_requested_upload_worker();

// Stops the worker within `bound`, whatever the upload route does; a later
// start begins a new one.
void stop_requested_upload_worker(std::chrono::milliseconds bound = kRequestedUploadStopBound);

// Test seam: the upload of one file (local path, out remote name, empty on
// failure); it may watch `cancel`. Empty restores the upload route.
using RequestedUploader =
    std::function<void(const std::string& path, std::string& remote, const std::atomic<bool>& cancel)>;
void set_requested_uploader_for_test(RequestedUploader uploader);
