// Connections by address, request signing, and time-outs of asynchronous calls.
//
// A connection is opened on first use and again after it was closed, so a
// restarted broker or name server is reached again by the next request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "connection.h"
#include "rocketmq/SessionCredentials.h"

namespace rocketmq {

class RemotingClient {
 public:
  RemotingClient(SessionCredentials credentials, Connection::RequestHandler handler);
  ~RemotingClient();
  RemotingClient(const RemotingClient&) = delete;
  RemotingClient& operator=(const RemotingClient&) = delete;

  // All throw RemotingException when the peer cannot be reached in time.
  RemotingCommand invokeSync(const std::string& addr, RemotingCommand& request, int timeoutMs);
  void invokeAsync(const std::string& addr, RemotingCommand& request, int timeoutMs,
                   Connection::ResponseCallback callback);
  void invokeOneway(const std::string& addr, RemotingCommand& request);

  // Closes every connection and fails what is pending. Idempotent.
  void shutdown();

 private:
  std::shared_ptr<Connection> connection(const std::string& addr, int timeoutMs);
  void scanLoop();
  // Makes the scanner wake by `deadline` for an asynchronous request.
  void expireBy(std::chrono::steady_clock::time_point deadline);

  const SessionCredentials credentials_;
  const Connection::RequestHandler handler_;
  std::mutex mutex_;
  std::mutex connectMutex_;
  std::map<std::string, std::shared_ptr<Connection>> connections_;
  bool stopped_ = false;
  // The scanner's next wake-up: the earliest deadline of an asynchronous
  // request it knows of; none while no such request waits.
  std::optional<std::chrono::steady_clock::time_point> wakeAt_;
  std::condition_variable stopCv_;
  std::thread scanner_;
};

}  // namespace rocketmq
