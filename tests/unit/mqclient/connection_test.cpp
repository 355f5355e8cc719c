// The TCP connection against a scripted peer on loopback: matching by opaque,
// requests from the peer, and hostile input.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "connection.h"
#include "remoting_client.h"
#include "rocketmq/MQClientException.h"

namespace rocketmq {
namespace {

// Accepts `clients` clients one after the other and runs `script` with each
// connected socket.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::function<void(int fd)> script, int clients = 1) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 1);
    socklen_t len = sizeof a;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    addr_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    thread_ = std::thread([this, script, clients] {
      for (int i = 0; i < clients; ++i) {
        int fd = ::accept(listen_, nullptr, nullptr);
        if (fd < 0) return;
        script(fd);
        ::close(fd);
      }
    });
  }
  ~ScriptedPeer() {
    ::shutdown(listen_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
  }
  const std::string& addr() const { return addr_; }

  // Reads one whole frame (blocking) and decodes it.
  static RemotingCommand readCommand(int fd) {
    FrameDecoder d;
    RemotingCommand cmd;
    char c;
    while (!d.next(cmd)) {
      if (::recv(fd, &c, 1, 0) != 1) throw std::runtime_error("peer closed");
      d.feed(&c, 1);
    }
    return cmd;
  }
  static void write(int fd, const std::string& bytes) { ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }

 private:
  int listen_;
  std::string addr_;
  std::thread thread_;
};

TEST(Connection, MatchesResponsesByOpaqueInAnyOrder) {
  ScriptedPeer peer([](int fd) {
    auto a = ScriptedPeer::readCommand(fd);
    auto b = ScriptedPeer::readCommand(fd);
    auto rb = RemotingCommand::createResponse(b, 0, "");
    rb.body = "for b";
    auto ra = RemotingCommand::createResponse(a, 0, "");
    ra.body = "for a";
    ScriptedPeer::write(fd, encodeFrame(rb) + encodeFrame(ra));
    char c;
    ::recv(fd, &c, 1, 0);  // until the client closes
  });
  auto conn = Connection::open(peer.addr(), 1000, nullptr);
  std::string asyncBody;
  std::atomic<bool> asyncDone{false};
  auto a = RemotingCommand::createRequest(RequestCode::HEART_BEAT);
  conn->invokeAsync(a, 2000, [&](RemotingCommand* resp, const std::string& error) {
    asyncBody = resp ? resp->body : error;
    asyncDone = true;
  });
  auto b = RemotingCommand::createRequest(RequestCode::HEART_BEAT);
  EXPECT_EQ(conn->invokeSync(b, 2000).body, "for b");
  for (int i = 0; i < 200 && !asyncDone; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(asyncBody, "for a");
  conn->close("test over");
  conn->join();
}

TEST(Connection, AnswersPeerRequestsThroughTheHandler) {
  std::atomic<int> unsupportedCode{-1};
  std::string handled;
  ScriptedPeer peer([&](int fd) {
    auto notify = RemotingCommand::createRequest(RequestCode::NOTIFY_CONSUMER_IDS_CHANGED);
    notify.flag = RemotingCommand::kFlagOneway;
    auto unknown = RemotingCommand::createRequest(999);
    ScriptedPeer::write(fd, encodeFrame(notify) + encodeFrame(unknown));
    auto reply = ScriptedPeer::readCommand(fd);
    if (reply.isResponse() && reply.opaque == unknown.opaque) unsupportedCode = reply.code;
  });
  std::atomic<bool> notified{false};
  auto conn = Connection::open(peer.addr(), 1000, [&](Connection& c, RemotingCommand&& req) {
    if (req.code == RequestCode::NOTIFY_CONSUMER_IDS_CHANGED) {
      notified = true;
      return;
    }
    c.sendResponse(RemotingCommand::createResponse(req, ResponseCode::REQUEST_CODE_NOT_SUPPORTED, "no"));
  });
  for (int i = 0; i < 200 && unsupportedCode < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(notified);
  EXPECT_EQ(unsupportedCode, ResponseCode::REQUEST_CODE_NOT_SUPPORTED);
  conn->close("test over");
  conn->join();
}

TEST(Connection, HostileInputClosesTheConnectionAndFailsPendingCalls) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* expectedInError;
  };
  const Case cases[] = {
      {"absurd length", std::string("\x7f\xff\xff\xff", 4), "frame length"},
      {"malformed JSON", std::string("\x00\x00\x00\x09\x00\x00\x00\x05{bad}", 13), "not valid JSON"},
      {"truncated then closed", std::string("\x00\x00\x00\x40\x00\x00", 6), "closed by peer"},
  };
  for (const auto& c : cases) {
    ScriptedPeer peer([&](int fd) {
      ScriptedPeer::readCommand(fd);
      ScriptedPeer::write(fd, c.bytes);
      if (std::string(c.expectedInError) != "closed by peer") {
        char ch;
        ::recv(fd, &ch, 1, 0);  // the client must hang up on us
      }
    });
    auto conn = Connection::open(peer.addr(), 1000, nullptr);
    auto req = RemotingCommand::createRequest(RequestCode::HEART_BEAT);
    try {
      conn->invokeSync(req, 5000);
      ADD_FAILURE() << c.name << ": no error";
    } catch (const RemotingException& e) {
      EXPECT_NE(std::string(e.what()).find(c.expectedInError), std::string::npos) << c.name << ": " << e.what();
    }
    EXPECT_FALSE(conn->isOpen()) << c.name;
    auto again = RemotingCommand::createRequest(RequestCode::HEART_BEAT);
    EXPECT_THROW(conn->invokeSync(again, 100), RemotingException) << c.name;
    conn->join();
  }
}

TEST(Connection, TimesOutWithoutAnAnswer) {
  ScriptedPeer peer([](int fd) {
    ScriptedPeer::readCommand(fd);
    ScriptedPeer::readCommand(fd);
    char c;
    ::recv(fd, &c, 1, 0);
  });
  auto conn = Connection::open(peer.addr(), 1000, nullptr);
  auto req = RemotingCommand::createRequest(RequestCode::HEART_BEAT);
  EXPECT_THROW(conn->invokeSync(req, 50), RemotingException);
  std::string error;
  auto req2 = RemotingCommand::createRequest(RequestCode::HEART_BEAT);
  conn->invokeAsync(req2, 10, [&](RemotingCommand* resp, const std::string& e) { error = resp ? "answered" : e; });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  conn->expire(std::chrono::steady_clock::now());
  EXPECT_NE(error.find("no response"), std::string::npos);
  EXPECT_TRUE(conn->isOpen());  // a slow peer is not a broken one
  conn->close("test over");
  conn->join();
}

// The client's scanner sleeps until the earliest deadline of an
// asynchronous request: a later request with a shorter time-out still fails
// at its own time, and the longer one at its own.
TEST(Connection, ClientFailsUnansweredAsyncRequestsAtTheirDeadlines) {
  ScriptedPeer peer([](int fd) {
    ScriptedPeer::readCommand(fd);
    ScriptedPeer::readCommand(fd);
    char c;
    ::recv(fd, &c, 1, 0);
  });
  RemotingClient client(SessionCredentials(), nullptr);
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  std::promise<Clock::duration> longer, shorter;
  auto slow = RemotingCommand::createRequest(RequestCode::HEART_BEAT);
  client.invokeAsync(peer.addr(), slow, 1500, [&](RemotingCommand* resp, const std::string&) {
    longer.set_value(resp ? Clock::duration::max() : Clock::now() - t0);
  });
  auto quick = RemotingCommand::createRequest(RequestCode::HEART_BEAT);
  client.invokeAsync(peer.addr(), quick, 200, [&](RemotingCommand* resp, const std::string&) {
    shorter.set_value(resp ? Clock::duration::max() : Clock::now() - t0);
  });
  const auto quick_after = shorter.get_future().get();
  EXPECT_GE(quick_after, std::chrono::milliseconds(200));
  EXPECT_LT(quick_after, std::chrono::milliseconds(1200));
  const auto slow_after = longer.get_future().get();
  EXPECT_GE(slow_after, std::chrono::milliseconds(1500));
  EXPECT_LT(slow_after, std::chrono::milliseconds(4000));
  client.shutdown();
}

// A peer that takes the connection but reads nothing, as a frozen broker
// (SIGSTOP) does: once the socket buffers are full a write cannot go on.
// The request still ends within its time-out, the connection is closed (a
// frame was cut off), and a request queued behind the stuck write does not
// wait past its own time-out either.
TEST(Connection, WriteToAPeerThatReadsNothingEndsWithinTheTimeout) {
  std::promise<void> done;
  std::shared_future<void> over = done.get_future().share();
  // Released by the test, or after 6 s at the latest so that a client that
  // hangs in the write fails this test instead of hanging it.
  ScriptedPeer peer([over](int) { over.wait_for(std::chrono::seconds(6)); });
  auto conn = Connection::open(peer.addr(), 1000, nullptr);
  auto big = RemotingCommand::createRequest(RequestCode::SEND_MESSAGE_V2);
  big.body.assign(15 << 20, 'x');  // far more than the socket buffers hold (4 MiB at most here)
  std::string queued_error;
  std::promise<void> queued_done;
  std::thread behind;
  const auto start = std::chrono::steady_clock::now();
  std::thread writer([&] {
    try {
      conn->invokeSync(big, 800);
      ADD_FAILURE() << "the write to a peer that reads nothing succeeded";
    } catch (const RemotingException& e) {
      EXPECT_NE(std::string(e.what()).find("write"), std::string::npos) << e.what();
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  behind = std::thread([&] {
    auto small = RemotingCommand::createRequest(RequestCode::HEART_BEAT);
    try {
      conn->invokeSync(small, 300);
      queued_error = "answered";
    } catch (const RemotingException& e) {
      queued_error = e.what();
    }
    queued_done.set_value();
  });
  const bool queued_ended = queued_done.get_future().wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  writer.join();
  const auto took = std::chrono::steady_clock::now() - start;
  done.set_value();
  behind.join();
  EXPECT_TRUE(queued_ended) << "a request behind the stuck write waited past its time-out";
  EXPECT_NE(queued_error, "answered");
  EXPECT_LT(took, std::chrono::seconds(3));
  EXPECT_FALSE(conn->isOpen());
  conn->join();
}

TEST(Connection, ClientReconnectsAfterThePeerWentAway) {
  // Each connection answers one request, then the peer drops it, as a
  // restarting name server or broker does.
  ScriptedPeer peer(
      [](int fd) {
        auto req = ScriptedPeer::readCommand(fd);
        auto resp = RemotingCommand::createResponse(req, 0, "");
        resp.body = req.ext("n");
        ScriptedPeer::write(fd, encodeFrame(resp));
      },
      3);
  RemotingClient client(SessionCredentials(), nullptr);
  for (int i = 0; i < 3; ++i) {
    std::string answer;
    // The drop may not be seen before the next request goes out; that request
    // fails and the following one reconnects.
    for (int attempt = 0; attempt < 3 && answer.empty(); ++attempt) {
      auto req = RemotingCommand::createRequest(RequestCode::GET_ROUTEINFO_BY_TOPIC);
      req.extFields["n"] = std::to_string(i);
      try {
        answer = client.invokeSync(peer.addr(), req, 2000).body;
      } catch (const RemotingException&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    EXPECT_EQ(answer, std::to_string(i));
  }
  client.shutdown();
}

TEST(Connection, ReportsRefusedConnectionsAndBadAddresses) {
  // A port that was just free: nothing listens there.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  std::string addr = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  ::close(s);
  EXPECT_THROW(Connection::open(addr, 500, nullptr), RemotingException);
  for (const char* bad : {"127.0.0.1", "127.0.0.1:", ":9876", "127.0.0.1:99999", "127.0.0.1:98a"})
    EXPECT_THROW(Connection::open(bad, 500, nullptr), MQClientException) << bad;
}

// A connection is closed by a failed write while its reader is still inside a
// response callback that sends the next request (as a pull does). Another
// thread reconnecting meanwhile must not wait for that reader while holding
// what the reader needs to reach the new connection.
TEST(Connection, ReconnectWhileTheOldReaderIsInACallbackDoesNotDeadlock) {
  int clients = 0;  // touched by the peer's thread only
  ScriptedPeer peer(
      [&clients](int fd) {
        if (clients++ == 0) {
          // Answer the first request, then reset the connection.
          auto req = ScriptedPeer::readCommand(fd);
          ScriptedPeer::write(fd, encodeFrame(RemotingCommand::createResponse(req, 0, "")));
          linger l{1, 0};
          setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
          return;
        }
        try {
          for (;;) {
            auto req = ScriptedPeer::readCommand(fd);
            ScriptedPeer::write(fd, encodeFrame(RemotingCommand::createResponse(req, 0, "")));
          }
        } catch (const std::runtime_error&) {
        }
      },
      2);
  RemotingClient client(SessionCredentials(), nullptr);
  std::promise<void> inCallback;
  std::promise<void> nextSent;
  auto first = RemotingCommand::createRequest(RequestCode::PULL_MESSAGE);
  client.invokeAsync(peer.addr(), first, 5000, [&](RemotingCommand* resp, const std::string&) {
    if (resp == nullptr) return;
    inCallback.set_value();
    // Let the other thread fail its write and start reconnecting.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    auto next = RemotingCommand::createRequest(RequestCode::PULL_MESSAGE);
    try {
      client.invokeAsync(peer.addr(), next, 5000, [](RemotingCommand*, const std::string&) {});
    } catch (const RemotingException&) {
    }
    nextSent.set_value();
  });
  inCallback.get_future().wait();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the reset arrives

  auto other = std::async(std::launch::async, [&] {
    for (int attempt = 0; attempt < 3; ++attempt) {
      auto req = RemotingCommand::createRequest(RequestCode::GET_ROUTEINFO_BY_TOPIC);
      try {
        client.invokeSync(peer.addr(), req, 2000);
        return true;
      } catch (const RemotingException&) {
      }
    }
    return false;
  });
  if (other.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // The threads cannot be unwound; report and stop instead of hanging.
    std::fprintf(stderr, "deadlock: reconnecting thread and old reader wait for each other\n");
    std::_Exit(1);
  }
  EXPECT_TRUE(other.get());
  EXPECT_EQ(nextSent.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
  client.shutdown();
}

}  // namespace
}  // namespace rocketmq
