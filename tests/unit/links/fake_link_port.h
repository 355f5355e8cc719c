// A LinkPort for tests: a clock moved by hand and a record of every frame
// and restart handed to "the loop".
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "device/client_manager.h"
#include "device/link_port.h"

class FakeLinkPort final : public LinkPort {
 public:
  struct Sent {
    std::string device_id;
    std::vector<unsigned char> frame;
  };

  std::uint64_t now_ms() const override {
    std::lock_guard lk(mu_);
    return now_;
  }
  void send(const std::string& id, std::vector<unsigned char> frame) override {
    std::lock_guard lk(mu_);
    sent_.push_back({id, std::move(frame)});
  }
  void restart(const std::string& id) override {
    std::lock_guard lk(mu_);
    restarts_.push_back(id);
  }

  void advance(std::uint64_t ms) {
    std::lock_guard lk(mu_);
    now_ += ms;
  }
  std::vector<Sent> take_sent() {
    std::lock_guard lk(mu_);
    return std::exchange(sent_, {});
  }
  std::vector<std::string> restarts() {
    std::lock_guard lk(mu_);
    return restarts_;
  }

 private:
  mutable std::mutex mu_;
  std::uint64_t now_ = 1'000'000;
  std::vector<Sent> sent_;
  std::vector<std::string> restarts_;
};

// A registry with one detached device, connected and (optionally) logged in.
struct DetachedLink {
  FakeLinkPort port;
  ClientManager mgr;
  ClientContext* ctx = nullptr;

  explicit DetachedLink(const DeviceInfo& dev, bool logged_in = true) {
    mgr.set_port(&port);
    mgr.add_detached_device(dev);
    mgr.with_device(dev.device_id, [&](ClientContext& c) { ctx = &c; });
    // As on_connect leaves it.
    ctx->link_state = LinkState::kConnected;
    const std::uint64_t now = port.now_ms();
    ctx->last_timequery_ms = ctx->last_realstat_ms = ctx->last_runninginfo_ms = now;
    ctx->last_righttime_ms = ctx->last_login_ms = now;
    ctx->last_message_ms = now;
    ctx->cloud_status = logged_in ? 1 : 0;
  }
  ~DetachedLink() { mgr.set_port(nullptr); }

  // One timer tick `ms` after the previous one; `heard` says whether the
  // device sent a frame in between (the silence check sees no gap then).
  void tick_after(std::uint64_t ms, bool heard = true) {
    port.advance(ms);
    if (heard) ctx->last_message_ms = port.now_ms();
    ctx->on_timer_tick();
  }
  // Keeps the periodic requests from falling due, so a test sees only
  // the requests it is about.
  void hold_periodic() {
    const std::uint64_t far = port.now_ms() + 1'000'000'000;
    ctx->last_timequery_ms = ctx->last_runninginfo_ms = ctx->last_righttime_ms = far;
  }
};

inline DeviceInfo make_device(const std::string& id, const std::string& mac, std::vector<std::int16_t> cpus) {
  DeviceInfo d;
  d.device_id = id;
  d.mac = mac;
  d.name = "dev " + id;
  for (std::int16_t cpu : cpus) {
    PointInfo p;
    p.point_id = id + "-" + std::to_string(cpu);
    p.device_id = id;
    p.nCpuNo = cpu;
    d.points.push_back(p);
  }
  return d;
}

inline unsigned char code_of(const std::vector<unsigned char>& frame) { return frame.size() > 8 ? frame[8] : 0; }
