/*
 * Talks HTTP through libcurl. One function sends a JSON request and returns the status and reply
 * text. Another posts a file as a multipart form that can be cancelled or cut off on a stall, and
 * reads the remote file name from the reply. Both collect the reply through req_reply_web into a
 * WebReplyBuffer bounded by kMaxWebReplyBytes and refuse larger replies. web_global_init runs
 * curl_global_init once before any handle is made. Each request owns its handle, header list and
 * form through unique_ptr deleters, so every return path frees them. Tests can replace the JSON
 * request with a transport function.
 */
#include "ledger/web_client.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <algorithm>
#include <new>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/config.h"
#include "core/console_sink.h"
#include "core/device_text.h"
#include "core/outside_json.h"
#include "core/process_globals.h"
#include "log/log.h"
#include "log/terminal_lines.h"

namespace {

// Bound in seconds for connecting and for the whole JSON request; uploads use it only for
// connecting.
constexpr long kTimeoutSeconds = 10;

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;
using MimePtr = std::unique_ptr<curl_mime, MimeDeleter>;

// Empty by default. While it holds a function, SendJsonAPI_web hands every request to it and
// libcurl is not used.
JsonTransport& json_transport() {
  static JsonTransport transport;
  return transport;
}

// Appends one header to a list owned by `list`; the list stays valid (and
// owned) when the append fails.
bool append_header(SlistPtr& list, const char* header) {
  // curl_slist_append returns the head of the grown list, which is the old head when there was
  // one. Releasing before reset keeps reset from freeing a list that `grown` still points to.
  curl_slist* grown = curl_slist_append(list.get(), header);
  if (grown == nullptr) return false;
  list.release();
  list.reset(grown);
  return true;
}

// Gives 0 when no response line was received, for example when the connection failed.
long response_status(CURL* h) {
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// Texts with a URL or a file name take a larger buffer than most.
constexpr std::size_t kLogUrlTextBytes = 1024;

// A reply over the bound: nothing of it is kept (the pieces go with the
// request, not held through a caller's retry wait).
void refuse_large_reply(const std::string& url, const std::string& terminal_id = "") {
  warn_for_terminal(terminal_id,
       "web reply refused: larger than " + std::to_string(kMaxWebReplyBytes) + " bytes from " + url + "\n");
  log_format(log_error, "process", kLogUrlTextBytes, "【ERROR】前置收到的web应答超过64MiB,已拒收:%s", url.c_str());
}

}  // namespace

// Strings come back unquoted, an absent key gives "not found", and any other value goes through
// outside_json_summary.
std::string reply_member_text(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return "not found";
  if (it->is_string()) return it->get<std::string>();
  return outside_json_summary(*it);
}

void web_global_init() {
  static std::once_flag once;
  // call_once runs the global init only once, even when several threads start requests at the same
  // time.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Percent-encodes with libcurl, so "a b&c" becomes "a%20b%26c". An empty result means either empty
// input or a failed handle or escape, and the caller cannot tell them apart.
std::string url_encode(const std::string& text) {
  web_global_init();
  EasyPtr h(curl_easy_init());
  if (!h) return {};
  char* escaped = curl_easy_escape(h.get(), text.data(), static_cast<int>(text.size()));
  if (escaped == nullptr) return {};
  std::string out(escaped);
  curl_free(escaped);
  return out;
}

void set_json_transport_for_test(JsonTransport transport) {
  json_transport() = std::move(transport);
}

// Refuses a chunk that would take the total past kMaxWebReplyBytes and leaves the buffer
// unchanged. The check subtracts rather than adds, so size_ + n cannot overflow. Data is kept in 1
// MiB pieces: a 2.5 MiB reply ends as pieces of 1, 1 and 0.5 MiB, and no piece is reallocated or
// copied as it grows.
bool WebReplyBuffer::append(const char* data, size_t n) {
  constexpr size_t kPiece = size_t{1} << 20;
  if (n > kMaxWebReplyBytes - size_) return false;
  size_ += n;
  while (n > 0) {
    if (pieces_.empty() || pieces_.back().size() == kPiece) {
      pieces_.emplace_back();
      pieces_.back().reserve(kPiece);
    }
    const size_t step = std::min(n, kPiece - pieces_.back().size());
    pieces_.back().append(data, step);
    data += step;
    n -= step;
  }
  return true;
}

// A single piece is moved out without a copy. Otherwise the pieces are joined into one reserved
// string, and each is freed right after it is copied. The buffer is empty afterwards, and an empty
// buffer yields an empty string.
std::string WebReplyBuffer::take() {
  std::string out;
  if (pieces_.size() == 1) {
    out = std::move(pieces_.front());
  } else {
    out.reserve(size_);
    for (std::string& piece : pieces_) {
      out += piece;
      std::string().swap(piece);
    }
  }
  pieces_.clear();
  size_ = 0;
  return out;
}

// Returning anything but n makes libcurl stop the transfer with CURLE_WRITE_ERROR, which both
// callers treat as a refused large reply.
size_t req_reply_web(void* data, size_t size, size_t count, void* reply) {
  const size_t n = size * count;
  try {
    if (!static_cast<WebReplyBuffer*>(reply)->append(static_cast<const char*>(data), n)) return 0;
  } catch (const std::bad_alloc&) {
    // No exception may cross the HTTP library; the transfer ends refused.
    return 0;
  }
  return n;
}

// Short replies pass through unchanged. UTF-8 continuation bytes have the bits 10xxxxxx, so the
// cut moves back to the lead byte of the character straddling the limit, and that whole character
// is dropped.
std::string reply_for_console(const std::string& reply) {
  if (reply.size() <= kConsoleReplyBytes) return reply;
  // Cut at a character boundary so the console never gets half a character.
  size_t end = kConsoleReplyBytes;
  while (end > 0 && (static_cast<unsigned char>(reply[end]) & 0xC0) == 0x80) --end;
  return reply.substr(0, end) + " ... (" + std::to_string(reply.size()) + " bytes in all)";
}

// Returns the HTTP status, or 0 for any failure. `reply` is cleared first, so a failed call leaves
// it empty. A non-empty body makes the request a POST; an empty body leaves libcurl's default GET.
long SendJsonAPI_web(const std::string& url, const std::string& query,
                     const std::string& body, std::string& reply, const std::string& terminal_id) {
  reply.clear();
  if (json_transport()) return json_transport()(url, query, body, reply);

  web_global_init();
  EasyPtr h(curl_easy_init());
  if (!h) {
    warn_for_terminal(terminal_id, ">>> web curl init failed\n");
    return 0;
  }
  // The query is always joined with "?", so an empty query gives a URL that ends in "?".
  const std::string full_url = url + "?" + query;
  say_for_terminal(terminal_id, ">>>json " + full_url + "\n");

  SlistPtr headers;
  append_header(headers, "Content-Type: application/json");

  WebReplyBuffer received;
  curl_easy_setopt(h.get(), CURLOPT_URL, full_url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, req_reply_web);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &received);
  curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT, kTimeoutSeconds);
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, kTimeoutSeconds);
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);  // time-outs from any thread
  // A declared length over the bound is refused before any byte is read;
  // the body callback stops a reply that does not declare one.
  curl_easy_setopt(h.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxWebReplyBytes));
  if (!body.empty()) {
    curl_easy_setopt(h.get(), CURLOPT_POST, 1L);
    // libcurl keeps a pointer to the body, not a copy. The body outlives curl_easy_perform because
    // it is the caller's parameter.
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get());

  const CURLcode res = curl_easy_perform(h.get());
  const long status = response_status(h.get());
  if (res == CURLE_FILESIZE_EXCEEDED || res == CURLE_WRITE_ERROR) {
    refuse_large_reply(full_url, terminal_id);
    return 0;
  }
  if (res != CURLE_OK) {
    // A transfer cut short (time bound, connection lost) leaves part of a
    // body: nothing a caller may use, and putting up to the whole bound of
    // it together would hold it twice. It goes with the request.
    warn_for_terminal(terminal_id,
                      std::string("web failed, res code: ") + curl_easy_strerror(res) + " (" + url + ")\n");
    return 0;
  }
  // Only a complete transfer hands its reply over.
  reply = received.take();
  say_for_terminal(terminal_id, ">>> web return str: " + reply_for_console(reply) + "\n");
  // This may be a non-2xx status with its body, and the caller judges it.
  return status;
}

// Uploads must connect within 10 s and finish within 600 s, and they give up after 60 s with no
// byte moving in either direction.
UploadLimits waveform_upload_limits(const std::atomic<bool>* cancel) {
  UploadLimits limits;
  limits.connect_seconds = kTimeoutSeconds;
  limits.total_seconds = 600;
  limits.stall_seconds = 60;
  limits.cancel = cancel;
  return limits;
}

// The first call only records the counters, and any change in either counter restarts the clock.
// The watch fires once both counters stay unchanged for stall_ms_: with 60000 ms and a last change
// at 5000 ms, it returns true from 65000 ms on.
bool UploadStallWatch::stalled(std::uint64_t now_ms, std::int64_t ul_now, std::int64_t dl_now) {
  if (!seen_ || ul_now != ul_ || dl_now != dl_) {
    seen_ = true;
    ul_ = ul_now;
    dl_ = dl_now;
    last_move_ms_ = now_ms;
    return false;
  }
  // The wait for the answer after the last byte counts too: a service that
  // read the file and never answers would otherwise hold the upload for its
  // whole total time.
  return now_ms - last_move_ms_ >= stall_ms_;
}

namespace {

// What the progress callback of one upload looks at.
struct UploadProgress {
  // watching is false when stall_seconds is 0 or less. The two result flags tell SendFileWeb
  // afterwards which reason ended the transfer.
  UploadStallWatch watch;
  bool watching = false;
  const std::atomic<bool>* cancel = nullptr;
  bool stalled = false;
  bool cancelled = false;
};

// A non-zero return aborts the transfer. Cancellation is checked before the stall, so a stopping
// process counts as cancelled, not stalled.
int upload_progress(void* p, curl_off_t /*dltotal*/, curl_off_t dlnow, curl_off_t /*ultotal*/, curl_off_t ulnow) {
  auto* progress = static_cast<UploadProgress*>(p);
  if (progress->cancel != nullptr && progress->cancel->load()) {
    progress->cancelled = true;
    return 1;
  }
  if (progress->watching && progress->watch.stalled(process_clock().monotonic_ms(), ulnow, dlnow)) {
    progress->stalled = true;
    return 1;
  }
  return 0;
}

}  // namespace

// Posts local_path as a multipart form with the fields file, path and isReserveName=true. Returns
// 0 for an init failure, a missing local file, a cancel or a refused large reply. Otherwise it
// returns the HTTP status, which is 0 or a real status when the transfer failed. Only a successful
// transfer whose reply names a file sets wavepath.
long SendFileWeb(const std::string& url, const std::string& local_path,
                 const std::string& remote_path, std::string& wavepath, const UploadLimits& limits) {
  web_global_init();
  EasyPtr h(curl_easy_init());
  if (!h) {
    ConsoleErr() << ">>> curl init failed" << '\n';
    return 0;
  }
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_POST, 1L);

  struct stat st {};
  // Checked up front, so a missing file is reported by name before any connection is made.
  if (stat(local_path.c_str(), &st) != 0) {
    ConsoleErr() << "Local file does not exist: " << local_path << '\n';
    return 0;
  }

  MimePtr form(curl_mime_init(h.get()));
  if (!form) {
    ConsoleErr() << ">>> curl init failed" << '\n';
    return 0;
  }
  curl_mimepart* part = curl_mime_addpart(form.get());
  curl_mime_name(part, "file");
  curl_mime_filedata(part, local_path.c_str());
  // The stored name is the platform's: UTF-8 even when the device named
  // the file in GBK.
  const std::string shown_name = device_text_to_utf8(local_path.substr(local_path.find_last_of('/') + 1));
  curl_mime_filename(part, shown_name.c_str());
  part = curl_mime_addpart(form.get());
  curl_mime_name(part, "path");
  curl_mime_data(part, remote_path.c_str(), CURL_ZERO_TERMINATED);
  part = curl_mime_addpart(form.get());
  curl_mime_name(part, "isReserveName");
  curl_mime_data(part, "true", CURL_ZERO_TERMINATED);

  // libcurl fills in the boundary parameter of this content type itself.
  SlistPtr headers;
  append_header(headers, "Content-Type: multipart/form-data");

  WebReplyBuffer received;
  curl_easy_setopt(h.get(), CURLOPT_MIMEPOST, form.get());
  curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h.get(), CURLOPT_CONNECTTIMEOUT, limits.connect_seconds);
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, limits.total_seconds);
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, req_reply_web);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &received);
  curl_easy_setopt(h.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxWebReplyBytes));
  // A stall_seconds of 0 turns the watch off. Seconds become milliseconds here, so 60 s is 60000
  // ms.
  UploadProgress progress{UploadStallWatch(static_cast<std::uint64_t>(limits.stall_seconds) * 1000),
                          limits.stall_seconds > 0, limits.cancel};
  // The progress callback is installed only when there is something to check; otherwise libcurl's
  // progress calls stay off.
  if (progress.watching || progress.cancel != nullptr) {
    curl_easy_setopt(h.get(), CURLOPT_XFERINFOFUNCTION, upload_progress);
    curl_easy_setopt(h.get(), CURLOPT_XFERINFODATA, &progress);
    curl_easy_setopt(h.get(), CURLOPT_NOPROGRESS, 0L);
  }

  const CURLcode res = curl_easy_perform(h.get());
  // A cancelled upload ends without a word: the process is stopping.
  if (progress.cancelled || (limits.cancel != nullptr && limits.cancel->load())) return 0;
  const long status = response_status(h.get());
  if (res == CURLE_FILESIZE_EXCEEDED || res == CURLE_WRITE_ERROR) {
    refuse_large_reply(url);
    return 0;
  }
  const std::string reply = received.take();
  if (res != CURLE_OK) {
    if (progress.stalled) {
      ConsoleErr() << "http web failed: no byte moved for " << limits.stall_seconds << " s (" << url << ")" << '\n';
    } else {
      ConsoleErr() << "http web failed: " << curl_easy_strerror(res) << " (" << url << ")" << '\n';
    }
    log_format(log_error, "process", kLogUrlTextBytes, "【ERROR】前置上传暂态录波文件 %s 失败，请检查文件上传接口配置",
               local_path.c_str());
    // The status of a failed transfer is returned as read, so a server that answered before the
    // failure still shows its code.
    return status;
  }
  ConsoleOut() << "http web success, response: " << reply_for_console(reply) << '\n';
  handleUploadResponse(reply, wavepath);
  return status;
}

// Expects an object with code and data, where data holds the strings name, fileName and url. Any
// shortfall is logged and leaves wavepath as it was. wavepath becomes fileName without its last
// extension: "abc.cfg" gives "abc", "a.b.dat" gives "a.b", and a name with no dot is kept whole.
void handleUploadResponse(const std::string& reply, std::string& wavepath) {
  nlohmann::json j;
  try {
    j = parse_outside_json(reply);
  } catch (const nlohmann::json::exception& e) {  // also a number too large to hold
    ConsoleErr() << "Error parsing response: " << e.what() << '\n';
    log_error("process", "【ERROR】前置上传暂态录波文件失败,web返回的消息不是json格式");
    return;
  }
  if (!j.is_object() || !j.contains("code") || !j.contains("data")) {
    ConsoleErr() << "Error: Missing expected fields in JSON response." << '\n';
    log_error("process", "【ERROR】前置上传暂态录波文件失败,web返回的消息没有远端文件名");
    return;
  }
  ConsoleOut() << "Response Code: " << reply_member_text(j, "code") << '\n';
  ConsoleOut() << "Message: " << reply_member_text(j, "msg") << '\n';

  // j is non-const and already contains "data", so operator[] here reads the existing member and
  // adds nothing.
  const nlohmann::json& data = j["data"];
  auto is_str = [&](const char* key) { return data.contains(key) && data[key].is_string(); };
  if (!data.is_object() || !is_str("name") || !is_str("fileName") || !is_str("url")) {
    ConsoleErr() << "Error: Missing expected fields in JSON data object." << '\n';
    log_error("process", "【ERROR】前置上传暂态录波文件失败,web返回的消息没有远端文件名");
    return;
  }
  const std::string file_name = data["fileName"].get<std::string>();
  ConsoleOut() << "File Path: " << data["name"].get<std::string>() << '\n';
  ConsoleOut() << "Uploaded File Name: " << file_name << '\n';
  ConsoleOut() << "File URL: " << data["url"].get<std::string>() << '\n';
  const auto dot = file_name.rfind('.');
  wavepath = dot == std::string::npos ? file_name : file_name.substr(0, dot);
  ConsoleOut() << "wavepath: " << wavepath << '\n';
  log_format(log_info, "process", kLogUrlTextBytes, "【NORMAL】前置上传暂态录波文件成功,远端文件名:%s", wavepath.c_str());
}

void SOEFileWeb(const std::string& local_path, const std::string& remote_path,
                std::string& wavepath, const UploadLimits& limits) {
  // The upload's status is dropped, so success shows only as a set wavepath.
  SendFileWeb(WEB_FILEUPLOAD, local_path, remote_path, wavepath, limits);
}

// Uploads a fixed test file from FRONT_PATH/bin to "/fileuploadtest/" and prints the remote name,
// which is empty when the upload gave none.
void Fileupload_test() {
  std::string wavepath;
  SendFileWeb(WEB_FILEUPLOAD, FRONT_PATH + "/bin/file_test.txt", "/fileuploadtest/", wavepath);
  ConsoleOut() << "wavepath:" << wavepath << '\n';
}
