#include "remoting_client.h"

#include <algorithm>
#include <exception>
#include <vector>

#include "acl_signer.h"
#include "client_log.h"
#include "thread_start.h"
#include "rocketmq/MQClientException.h"

namespace rocketmq {

namespace {
constexpr int kMaxConnectTimeoutMs = 3000;
}

RemotingClient::RemotingClient(SessionCredentials credentials, Connection::RequestHandler handler)
    : credentials_(std::move(credentials)), handler_(std::move(handler)) {
  scanner_ = startThread("request time-out thread", [this] { scanLoop(); });
}

RemotingClient::~RemotingClient() { shutdown(); }

// Asynchronous requests time out here; synchronous callers time out
// themselves. The scanner sleeps until the earliest deadline of an
// asynchronous request, and without one until a request brings one, so an
// idle client costs no wake-ups.
void RemotingClient::scanLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopped_) {
    if (!wakeAt_) {
      stopCv_.wait(lock, [this] { return stopped_ || wakeAt_.has_value(); });
      continue;
    }
    // Any notification ends the wait: a stop, or an earlier deadline.
    const auto at = *wakeAt_;
    stopCv_.wait_until(lock, at);
    if (stopped_) break;
    auto now = std::chrono::steady_clock::now();
    if (now < *wakeAt_) continue;
    // A request started from here on sets wakeAt_ again by itself; the
    // ones already started are in the scan below.
    wakeAt_.reset();
    std::vector<std::shared_ptr<Connection>> conns;
    for (auto& [addr, c] : connections_) conns.push_back(c);
    lock.unlock();
    std::optional<std::chrono::steady_clock::time_point> next;
    for (auto& c : conns) {
      const auto due = c->expire(now);
      if (due && (!next || *due < *next)) next = due;
    }
    conns.clear();
    lock.lock();
    if (next && (!wakeAt_ || *next < *wakeAt_)) wakeAt_ = next;
  }
}

void RemotingClient::expireBy(std::chrono::steady_clock::time_point deadline) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (wakeAt_ && *wakeAt_ <= deadline) return;
    wakeAt_ = deadline;
  }
  stopCv_.notify_all();
}

std::shared_ptr<Connection> RemotingClient::connection(const std::string& addr, int timeoutMs) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) throw RemotingException("client is shut down", -1);
    auto it = connections_.find(addr);
    if (it != connections_.end() && it->second->isOpen()) return it->second;
  }
  // One connect at a time, so that concurrent callers share the new connection.
  // The replaced connection's reader is joined only after the connect lock is
  // released: it may be inside a response callback that sends the next
  // request and so waits for that lock itself.
  std::shared_ptr<Connection> old;
  std::shared_ptr<Connection> conn;
  std::exception_ptr failure;
  bool stopped = false;
  {
    std::lock_guard<std::mutex> connectLock(connectMutex_);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopped_) throw RemotingException("client is shut down", -1);
      auto it = connections_.find(addr);
      if (it != connections_.end()) {
        if (it->second->isOpen()) return it->second;
        old = it->second;
        connections_.erase(it);
      }
    }
    try {
      conn = Connection::open(addr, std::clamp(timeoutMs, 1, kMaxConnectTimeoutMs), handler_);
      std::lock_guard<std::mutex> lock(mutex_);
      stopped = stopped_;
      if (!stopped) connections_[addr] = conn;
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (old) old->join();
  if (failure) std::rethrow_exception(failure);
  if (stopped) {
    // shutdown() has already joined the readers it knew of; this one must not
    // outlive the client either, since its handler refers to the owner.
    conn->close("client is shut down");
    conn->join();
    throw RemotingException("client is shut down", -1);
  }
  return conn;
}

RemotingCommand RemotingClient::invokeSync(const std::string& addr, RemotingCommand& request, int timeoutMs) {
  signRequest(request, credentials_);
  auto start = std::chrono::steady_clock::now();
  auto conn = connection(addr, timeoutMs);
  int left = timeoutMs - static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now() - start)
                                              .count());
  return conn->invokeSync(request, std::max(left, 1));
}

void RemotingClient::invokeAsync(const std::string& addr, RemotingCommand& request, int timeoutMs,
                                 Connection::ResponseCallback callback) {
  signRequest(request, credentials_);
  connection(addr, timeoutMs)->invokeAsync(request, timeoutMs, std::move(callback));
  // Taken after the request's own deadline, so the scanner finds it due.
  expireBy(std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs));
}

void RemotingClient::invokeOneway(const std::string& addr, RemotingCommand& request) {
  signRequest(request, credentials_);
  connection(addr, kMaxConnectTimeoutMs)->sendOneway(request);
}

void RemotingClient::shutdown() {
  std::map<std::string, std::shared_ptr<Connection>> conns;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    conns.swap(connections_);
  }
  stopCv_.notify_all();
  if (scanner_.joinable()) scanner_.join();
  for (auto& [addr, c] : conns) c->close("client shut down");
  for (auto& [addr, c] : conns) c->join();
}

}  // namespace rocketmq
