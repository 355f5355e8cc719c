// A one-thread HTTP responder on 127.0.0.1 for the request tests: answers
// every request with a fixed status and body and records what it received.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class HttpStub {
 public:
  struct Request {
    std::string head;   // request line and headers
    std::string body;
  };

  HttpStub(int status, std::string body) : status_(status), body_(std::move(body)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(fd_, 8);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~HttpStub() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }

  std::string url(const std::string& path = "/api") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // Each answer says it holds `bytes` bytes: more than the body makes a
  // reply cut short (the connection closes after the body).
  void declare_length(size_t bytes) { declared_ = bytes; }

  std::vector<Request> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      Request r = read_request(c);
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(r);
      }
      std::string out = "HTTP/1.1 " + std::to_string(status_) + " X\r\nContent-Length: " +
                        std::to_string(declared_ ? declared_.load() : body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
      (void)!write(c, out.data(), out.size());
      close(c);
    }
  }

  static Request read_request(int c) {
    std::string data;
    char buf[4096];
    size_t head_end = std::string::npos;
    size_t want = 0;
    for (;;) {
      if (head_end != std::string::npos && data.size() >= head_end + 4 + want) break;
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
      if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
        const auto cl = data.find("Content-Length: ");
        if (cl != std::string::npos && cl < head_end) want = std::stoul(data.substr(cl + 16));
        // curl waits for "100 Continue" on large bodies; tell it to go on.
        if (data.find("Expect: 100-continue") < head_end) (void)!write(c, "HTTP/1.1 100 Continue\r\n\r\n", 25);
      }
    }
    Request r;
    if (head_end == std::string::npos) return r;
    r.head = data.substr(0, head_end);
    r.body = data.substr(head_end + 4);
    return r;
  }

  int status_;
  std::string body_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<size_t> declared_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<Request> requests_;
};
