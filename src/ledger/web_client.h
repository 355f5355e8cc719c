// Synchronous requests to the platform's web service: JSON requests
// (ledger, ICD models, model download, event report) and multipart file
// uploads (waveform files, platform-requested files, the upload test).
//
// Every function blocks its thread for at most the 10 s time-out (an upload
// given other limits, for as long as they allow), keeps no state between
// calls and may run on any thread. None of them throws for
// network, HTTP or reply-format trouble.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

// The largest reply body taken: a longer one is refused (the reply is left
// empty, as when no answer came) with one line saying so.
constexpr size_t kMaxWebReplyBytes = size_t{64} << 20;
// The most of a reply the console shows.
constexpr size_t kConsoleReplyBytes = 4096;

// A reply body while it arrives, held in pieces of at most 1 MiB: growing
// one text would hold the old and the new copy at once, twice the memory a
// refused reply needs.
class WebReplyBuffer {
 public:
  // Appends `n` bytes; false (nothing appended) once the reply would pass
  // kMaxWebReplyBytes.
  bool append(const char* data, size_t n);
  size_t size() const { return size_; }
  // The whole reply as one text; the pieces are released.
  std::string take();

 private:
  std::vector<std::string> pieces_;
  size_t size_ = 0;
};

// Body callback of the requests: appends size * count bytes to the
// WebReplyBuffer that `reply` points at; refuses (returns 0, which ends the
// transfer) once the reply would pass kMaxWebReplyBytes.
size_t req_reply_web(void* data, size_t size, size_t count, void* reply);

// A reply as the console shows it: whole up to kConsoleReplyBytes, else its
// first kConsoleReplyBytes followed by its total size.
std::string reply_for_console(const std::string& reply);

// One request to url + "?" + query: a POST of `body` with a JSON content type
// when `body` is not empty, a GET otherwise. `reply` is emptied first and
// receives the body of a complete response (also one with an error status).
// Returns the HTTP status; 0, with `reply` empty, when no complete response
// came (no answer, a transfer cut short, a reply over the bound). With a
// terminal id, the request's console lines count against that terminal's
// share (log/terminal_lines.h): a request a terminal makes the front repeat.
long SendJsonAPI_web(const std::string& url, const std::string& query,
                     const std::string& body, std::string& reply, const std::string& terminal_id = "");

// True for a status a caller may treat as an accepted answer.
inline bool http_status_ok(long status) { return status >= 200 && status < 300; }

// How long an upload may take. The default is every request's: 10 s to
// connect, 10 s in all.
struct UploadLimits {
  long connect_seconds = 10;
  long total_seconds = 10;
  // More than 0: given up when no byte moves for this long, whether the
  // file goes out, the answer is awaited after the last byte or the answer
  // comes in.
  long stall_seconds = 0;
  // Once set, the transfer ends within about a second, without a line.
  const std::atomic<bool>* cancel = nullptr;
};

// Waveform uploads: 10 s to connect, given up when no byte moves for 60 s
// (the wait for the answer included), 10 minutes in all.
UploadLimits waveform_upload_limits(const std::atomic<bool>* cancel = nullptr);

// The no-progress rule of an upload, fed with the transfer's byte counts
// as they come (the HTTP library's progress callback).
class UploadStallWatch {
 public:
  explicit UploadStallWatch(std::uint64_t stall_ms) : stall_ms_(stall_ms) {}
  // True when, at `now_ms` (monotonic), the transfer is to be given up.
  bool stalled(std::uint64_t now_ms, std::int64_t ul_now, std::int64_t dl_now);

 private:
  std::uint64_t stall_ms_;
  bool seen_ = false;
  std::uint64_t last_move_ms_ = 0;
  std::int64_t ul_ = 0;
  std::int64_t dl_ = 0;
};

// Uploads one local file as the multipart form "file", "path" (remote_path)
// and "isReserveName" ("true"). On an accepted reply `wavepath` receives the
// stored file's name without its extension; otherwise it keeps its value.
// Returns the HTTP status, 0 when nothing was sent, no response came or the
// upload was cancelled.
long SendFileWeb(const std::string& url, const std::string& local_path,
                 const std::string& remote_path, std::string& wavepath, const UploadLimits& limits = {});

// A reply member that is shown but not judged ("code", "msg"): its text when
// it is a string, "not found" when absent, a number or literal in its JSON
// form, an array or object by type and size only.
std::string reply_member_text(const nlohmann::json& obj, const char* key);

// Reads an upload reply into `wavepath` (unchanged unless the reply names
// the stored file).
void handleUploadResponse(const std::string& reply, std::string& wavepath);

// SendFileWeb to the upload endpoint WEB_FILEUPLOAD.
void SOEFileWeb(const std::string& local_path, const std::string& remote_path,
                std::string& wavepath, const UploadLimits& limits = {});

// Uploads FRONT_PATH/bin/file_test.txt and prints the returned wave path.
void Fileupload_test();

// `text` percent-encoded for use as a query value.
std::string url_encode(const std::string& text);

// The HTTP library's one-time global initialisation; safe to call from any
// thread any number of times (the request functions call it themselves).
void web_global_init();

// Test seam: when set, SendJsonAPI_web hands its request to this function
// instead of the network (same arguments, same result). Pass an empty
// function to restore the real transport. Not for use while requests run.
using JsonTransport = std::function<long(const std::string& url, const std::string& query,
                                         const std::string& body, std::string& reply)>;
void set_json_transport_for_test(JsonTransport transport);
