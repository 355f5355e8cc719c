// One TCP connection to a name server or broker.
//
// A reader thread splits the stream into commands. Responses are matched to
// their request by opaque; requests the peer starts (the broker asks clients
// things too) go to the request handler, on the reader thread. Bad input from
// the peer closes the connection with the reason logged; every request still
// waiting then fails with that reason.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "remoting_command.h"

namespace rocketmq {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using RequestHandler = std::function<void(Connection&, RemotingCommand&&)>;
  // Exactly one of response / error is meaningful: error is empty on success.
  using ResponseCallback = std::function<void(RemotingCommand* response, const std::string& error)>;

  // Connects to "host:port" within timeoutMs. Throws RemotingException.
  static std::shared_ptr<Connection> open(const std::string& addr, int timeoutMs, RequestHandler handler);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Throws RemotingException on a write failure, a closed connection or when
  // the request is not written and answered within timeoutMs (a peer that
  // takes nothing holds the caller no longer than that either).
  RemotingCommand invokeSync(RemotingCommand& request, int timeoutMs);
  // The callback runs once: on the reader thread with the response, or with an
  // error from expire()/close(). Throws (without calling back) when the request
  // cannot be written.
  void invokeAsync(RemotingCommand& request, int timeoutMs, ResponseCallback callback);
  void sendOneway(RemotingCommand& request);
  void sendResponse(const RemotingCommand& response);

  // Fails the asynchronous requests whose deadline has passed; returns the
  // earliest deadline of those still waiting, if any.
  std::optional<std::chrono::steady_clock::time_point> expire(std::chrono::steady_clock::time_point now);
  void close(const std::string& reason);
  bool isOpen() const;
  const std::string& addr() const { return addr_; }
  // Waits for the reader thread to finish (after close()). Not from the reader.
  void join();

 private:
  struct Pending {
    std::chrono::steady_clock::time_point deadline;
    ResponseCallback callback;  // empty for a synchronous caller
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::optional<RemotingCommand> response;
    std::string error;
  };

  Connection(int fd, std::string addr, RequestHandler handler);
  void readLoop();
  // Writes the whole frame by `deadline`, or closes the connection (the
  // frame may be cut off) and throws.
  void writeFrame(const std::string& frame, std::chrono::steady_clock::time_point deadline);
  // Registers the request as pending and writes it: its record, to be
  // finished by the response, expire() or close(). Throws when the
  // connection is closed or the write fails, unless an asynchronous request
  // was already finished with the failure by close().
  std::shared_ptr<Pending> startRequest(RemotingCommand& request, int timeoutMs, ResponseCallback callback);
  void dispatch(RemotingCommand&& cmd);
  static void finish(const std::shared_ptr<Pending>& p, RemotingCommand* response, const std::string& error);

  const int fd_;
  const std::string addr_;
  RequestHandler handler_;
  std::thread reader_;
  // One writer at a time: a writer waits for its turn until its own
  // deadline only. A flag under a mutex rather than a timed mutex, whose
  // timed lock the thread sanitizer does not see.
  std::mutex writeTurnMutex_;
  std::condition_variable writeTurnFree_;
  bool writing_ = false;  // under writeTurnMutex_
  mutable std::mutex mutex_;
  bool closed_ = false;
  std::string closeReason_;
  std::map<int, std::shared_ptr<Pending>> pending_;
};

// "host:port" -> (host, port); throws MQClientException when malformed.
std::pair<std::string, int> splitAddress(const std::string& addr);

}  // namespace rocketmq
