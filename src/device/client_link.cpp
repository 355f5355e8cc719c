// The libuv side of the device links (see client_link.h).
#include "device/client_link.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "core/clock.h"
#include "core/config.h"
#include "device/client_context.h"
#include "device/client_manager.h"
#include "device/frame.h"
#include "device/frame_dispatch.h"
#include "device/handover_queue.h"
#include "device/message_queue.h"
#include "log/log.h"
#include "log/terminal_lines.h"

uv_loop_t* global_loop = nullptr;

namespace {

uv_timer_t monitor_timer;
// Set on the loop thread while it decodes received frames.
thread_local bool decoding_on_loop = false;

void say(const std::string& line) { std::cout << line; }
void warn(const std::string& line) { std::cerr << line; }
// Lines the peer can make the link repeat at will (per read, per write, per
// failed callback) count against the terminal's console lines.
void say_for(const ClientContext* ctx, const std::string& line) { terminal_say(ctx->id(), line); }
void warn_for(const ClientContext* ctx, const std::string& line) { terminal_warn(ctx->id(), line); }
std::string tag(const ClientContext* ctx) { return "[Device " + ctx->id() + "] "; }

// Runs a callback body so that no exception reaches libuv: the failure is
// printed with the device id and `recover` puts the link back in order.
template <class Body, class Recover>
void guarded(ClientContext* ctx, const char* where, Body&& body, Recover&& recover) {
  try {
    body();
    return;
  } catch (const std::exception& e) {
    warn_for(ctx, tag(ctx) + where + " failed: " + e.what() + "\n");
  } catch (...) {
    warn_for(ctx, tag(ctx) + where + " failed: unknown exception\n");
  }
  try {
    recover();
  } catch (...) {
    warn_for(ctx, tag(ctx) + where + ": recovery failed\n");
  }
}

void close_tcp(ClientContext* ctx) {
  if (!uv_is_closing(reinterpret_cast<uv_handle_t*>(&ctx->tcp)))
    uv_close(reinterpret_cast<uv_handle_t*>(&ctx->tcp), on_close);
}

void on_timer(uv_timer_t* t) {
  auto* ctx = static_cast<ClientContext*>(t->data);
  guarded(ctx, "on_timer", [&] {
    ctx->report_dropped_frames();
    report_left_out_lines();
    ctx->on_timer_tick();
  }, [] {});
}

void on_timer_handle_closed(uv_handle_t* h) {
  auto* ctx = static_cast<ClientContext*>(h->data);
  if (h == reinterpret_cast<uv_handle_t*>(&ctx->timer))
    ctx->timer_closed = true;
  else
    ctx->reconnect_timer_closed = true;
  ctx->manager.release_if_closed(ctx);
}

struct WriteJob {
  uv_write_t req{};
  std::vector<unsigned char> bytes;
  ClientContext* ctx = nullptr;
};

// Loop thread: starts writing the frame when the link is connected. The
// write request owns the bytes until on_write.
void write_frame(ClientContext* ctx, std::vector<unsigned char> frame) {
  if (ctx->conn_state != 2 || frame.empty()) return;
  auto job = std::make_unique<WriteJob>();
  job->bytes = std::move(frame);
  job->ctx = ctx;
  job->req.data = job.get();
  uv_buf_t buf = uv_buf_init(reinterpret_cast<char*>(job->bytes.data()), static_cast<unsigned>(job->bytes.size()));
  const int r = uv_write(&job->req, reinterpret_cast<uv_stream_t*>(&ctx->tcp), &buf, 1, on_write);
  if (r < 0) {
    warn(tag(ctx) + "uv_write failed: " + uv_strerror(r) + "\n");
    return;  // libuv never calls on_write for a refused write: the job dies here
  }
  job.release();
}

// The hand-over between other threads and the loop. A process-wide object
// that outlives every loop, so a thread that still holds the port after the
// loop ended only finds it closed and its job dropped.
class LoopHandover final : public LinkPort {
 public:
  std::uint64_t now_ms() const override { return process_clock().monotonic_ms(); }
  void send(const std::string& device_id, std::vector<unsigned char> frame) override {
    push(HandoverJob{HandoverJob::kSend, device_id, std::move(frame)});
  }
  void restart(const std::string& device_id) override { push(HandoverJob{HandoverJob::kRestart, device_id, {}}); }
  void request_stop() { push(HandoverJob{HandoverJob::kStop, {}, {}}); }

  // Loop thread, before the loop runs.
  void attach(uv_loop_t* loop, ClientManager* mgr) {
    uv_async_init(loop, &async_, on_async);
    async_.data = this;
    // The frames read in one pass of the loop are decoded right after the
    // pass (check) when the decoder thread is idle; otherwise, and for what
    // is left, they wake the decoder once, after the pass and in any case
    // before the loop waits again (prepare).
    uv_check_init(loop, &after_reads_);
    after_reads_.data = this;
    uv_check_start(&after_reads_, [](uv_check_t* h) { static_cast<LoopHandover*>(h->data)->after_pass(); });
    uv_unref(reinterpret_cast<uv_handle_t*>(&after_reads_));
    uv_prepare_init(loop, &before_wait_);
    uv_prepare_start(&before_wait_, [](uv_prepare_t*) { wake_received_frame_taker(); });
    uv_unref(reinterpret_cast<uv_handle_t*>(&before_wait_));
    mgr_ = mgr;
    std::lock_guard lk(wake_mu_);
    jobs_.open();
    attached_ = true;
  }

 private:
  void push(HandoverJob job) {
    // The wake-up happens under wake_mu_ so that it cannot race the async
    // handle's close; only the push that finds the queue empty wakes the
    // loop (the drain takes everything queued by then). A push made while
    // the loop thread decodes needs no wake-up: the loop drains right after.
    std::lock_guard lk(wake_mu_);
    if (jobs_.push(std::move(job)) == HandoverQueue::Push::kFirst && attached_) {
      if (decoding_on_loop)
        drain_owed_ = true;
      else
        uv_async_send(&async_);
    }
  }

  // Loop thread, after each pass over the ready links: decodes the
  // statistics and real-time frames just read when the decoder thread is
  // idle, and sends the requests the decoding queued without a wake-up of
  // the loop. Anything that may wait on a peer goes to the decoder thread.
  void after_pass() {
    decoding_on_loop = true;
    try {
      decode_received_frames_here(kFramesDecodedPerPass, decodes_without_waiting);
    } catch (...) {
      // A frame is decoded under its own guard: only taking frames off the
      // queue can throw here (out of memory); the decoder thread retries.
    }
    decoding_on_loop = false;
    wake_received_frame_taker();
    bool owed = false;
    {
      std::lock_guard lk(wake_mu_);
      owed = std::exchange(drain_owed_, false);
    }
    if (owed) on_async(&async_);
  }

  static void on_async(uv_async_t* h) {
    try {
      static_cast<LoopHandover*>(h->data)->drain();
    } catch (const std::exception& e) {
      warn(std::string("[handover] jobs dropped: ") + e.what() + "\n");
    } catch (...) {
      warn("[handover] jobs dropped: unknown exception\n");
    }
  }

  void drain() {
    for (HandoverJob& job : jobs_.take_all()) {
      if (job.kind == HandoverJob::kStop) {
        stop();
        return;
      }
      ClientContext* ctx = mgr_->find_link(job.device_id);
      if (ctx == nullptr) continue;
      if (job.kind == HandoverJob::kSend)
        guarded(ctx, "send", [&] { write_frame(ctx, std::move(job.frame)); }, [] {});
      else
        guarded(ctx, "restart", [&] { restart_link(ctx); }, [&] { close_tcp(ctx); });
    }
  }

  void stop() {
    if (!uv_is_closing(reinterpret_cast<uv_handle_t*>(&monitor_timer))) {
      uv_timer_stop(&monitor_timer);
      uv_close(reinterpret_cast<uv_handle_t*>(&monitor_timer), nullptr);
    }
    mgr_->stop_all();
    {
      std::lock_guard lk(wake_mu_);
      jobs_.close();
      attached_ = false;
    }
    uv_close(reinterpret_cast<uv_handle_t*>(&async_), nullptr);
    uv_close(reinterpret_cast<uv_handle_t*>(&after_reads_), nullptr);
    uv_close(reinterpret_cast<uv_handle_t*>(&before_wait_), nullptr);
  }

  // Most frames the loop decodes after one pass; the rest wait for the
  // decoder thread, so a backlog never holds up the links' reads for long
  // (a frame takes about 10 us: some 40 ms at most). A statistics round
  // starts with every terminal answering at once, eight frames each; when
  // such a burst overflowed to the decoder thread, the two threads decoded
  // side by side and waited on each other's locks (the registry, the line
  // limiter, the console) for a tenth of the receive path's CPU.
  static constexpr std::size_t kFramesDecodedPerPass = 4096;

  HandoverQueue jobs_{kMaxHandoverJobs};
  std::mutex wake_mu_;
  bool attached_ = false;
  bool drain_owed_ = false;  // under wake_mu_
  ClientManager* mgr_ = nullptr;
  uv_async_t async_{};
  uv_check_t after_reads_{};
  uv_prepare_t before_wait_{};
};

LoopHandover& handover() {
  static LoopHandover h;
  return h;
}

class IdlePort final : public LinkPort {
 public:
  std::uint64_t now_ms() const override { return process_clock().monotonic_ms(); }
  void send(const std::string&, std::vector<unsigned char>) override {}
  void restart(const std::string&) override {}
};

}  // namespace

LinkPort& idle_link_port() {
  static IdlePort port;
  return port;
}

std::uint64_t reconnect_delay_ms(int attempts) {
  // min(2^attempts * 20000, 60000) without overflowing for large counts.
  if (attempts <= 0) return 20000;
  if (attempts == 1) return 40000;
  return 60000;
}

// --- ClientContext: link methods ---------------------------------------------

void ClientContext::init_tcp() {
  if (!tcp_closed) return;  // a handle is initialised again only once fully closed
  uv_tcp_init(loop, &tcp);
  tcp.data = this;
  tcp_closed = false;
}

void ClientContext::start_timer() {
  if (!uv_is_active(reinterpret_cast<uv_handle_t*>(&timer))) uv_timer_start(&timer, on_timer, 1000, 1000);
}

void ClientContext::start_reconnect_timer(std::uint64_t delay_ms) {
  if (!uv_is_active(reinterpret_cast<uv_handle_t*>(&reconnect_timer)))
    uv_timer_start(&reconnect_timer, try_reconnect, delay_ms, 0);
}

void ClientContext::stop_timers() {
  if (uv_is_active(reinterpret_cast<uv_handle_t*>(&timer))) uv_timer_stop(&timer);
  if (uv_is_active(reinterpret_cast<uv_handle_t*>(&reconnect_timer))) uv_timer_stop(&reconnect_timer);
}

void ClientContext::close_handles() {
  if (loop == nullptr) return;
  close_tcp(this);
  if (!uv_is_closing(reinterpret_cast<uv_handle_t*>(&timer)))
    uv_close(reinterpret_cast<uv_handle_t*>(&timer), on_timer_handle_closed);
  if (!uv_is_closing(reinterpret_cast<uv_handle_t*>(&reconnect_timer)))
    uv_close(reinterpret_cast<uv_handle_t*>(&reconnect_timer), on_timer_handle_closed);
}

void ClientContext::receive_block(char* block, std::size_t len) {
  std::unique_ptr<char, decltype(&std::free)> owned(block, &std::free);
  std::lock_guard lk(recv_mutex);
  std::shared_ptr<char> shared;  // the block, once a frame lies in it
  const auto* begin = reinterpret_cast<const unsigned char*>(block);
  const FrameCutter::FeedResult r = recv_buffer.feed(begin, len, [&](const unsigned char* f, std::size_t n) {
    if (f >= begin && f < begin + len) {
      if (!shared) shared = std::shared_ptr<char>(owned.release(), &std::free);
      recv_batch.push_back(deal_message_t{device.device_id, device.mac,
                                          const_cast<char*>(reinterpret_cast<const char*>(f)), n, {}, shared});
    } else {
      recv_batch.push_back(copy_received_frame(device.device_id, device.mac, f, n));  // spans two reads
    }
  });
  if (r.overflow) warn_for(this, tag(this) + "Buffer overflow, cleared\n");
  queue_frames_locked();
}

void ClientContext::append_and_process_data(const unsigned char* bytes, std::size_t len) {
  if (len == 0) return;
  char* block = static_cast<char*>(std::malloc(len));
  if (block == nullptr) throw std::bad_alloc();
  std::memcpy(block, bytes, len);
  receive_block(block, len);
}

void ClientContext::put_packet_into_queue(const unsigned char* frame, std::size_t len) {
  std::lock_guard lk(recv_mutex);
  recv_batch.push_back(copy_received_frame(device.device_id, device.mac, frame, len));
  queue_frames_locked();
}

void ClientContext::queue_frames_locked() {
  if (recv_batch.empty()) return;
  const std::size_t dropped = put_received_frames(recv_batch, manager.links());
  if (dropped == 0) return;
  dropped_frames += dropped;
  report_dropped_frames_locked();
}

void ClientContext::report_dropped_frames() {
  std::lock_guard lk(recv_mutex);
  report_dropped_frames_locked();
}

void ClientContext::report_dropped_frames_locked() {
  if (dropped_frames == 0) return;
  const std::uint64_t now_ms = manager.port().now_ms();
  if (drop_reported && elapsed_ms(now_ms, last_drop_line_ms) < kDropLineIntervalMs) return;
  warn(tag(this) + "Queue full, dropping packet: " + std::to_string(dropped_frames) + " frame(s) dropped\n");
  dropped_frames = 0;
  last_drop_line_ms = now_ms;
  drop_reported = true;
}

// --- callbacks -----------------------------------------------------------------

void try_reconnect(uv_timer_t* timer) {
  auto* ctx = static_cast<ClientContext*>(timer->data);
  guarded(
      ctx, "try_reconnect",
      [&] {
        if (ctx->conn_state != 0 || ctx->stopping) return;
        // A close still in progress reconnects from its own on_close.
        if (!ctx->tcp_closed && uv_is_closing(reinterpret_cast<uv_handle_t*>(&ctx->tcp))) return;
        warn(tag(ctx) + "Attempting reconnect\n");
        ctx->init_tcp();
        uv_tcp_nodelay(&ctx->tcp, 1);
        ctx->conn_state = 1;
        sockaddr_in addr{};
        int r = uv_ip4_addr(GATEWAY_IP.c_str(), GATEWAY_PORT, &addr);
        if (r == 0) {
          auto* req = new uv_connect_t{};
          r = uv_tcp_connect(req, &ctx->tcp, reinterpret_cast<const sockaddr*>(&addr), on_connect);
          if (r < 0) delete req;
        }
        if (r < 0) {
          warn(tag(ctx) + "Connect error: " + uv_strerror(r) + "\n");
          close_tcp(ctx);
        }
      },
      [&] { close_tcp(ctx); });
}

void on_connect(uv_connect_t* req, int status) {
  std::unique_ptr<uv_connect_t> owned(req);
  auto* ctx = static_cast<ClientContext*>(req->handle->data);
  guarded(
      ctx, "on_connect",
      [&] {
        if (status < 0) {
          warn(tag(ctx) + "Connect failed: " + uv_strerror(status) + "\n");
          close_tcp(ctx);
          return;
        }
        warn(tag(ctx) + "Connected to server\n");
        ctx->conn_state = 2;
        ctx->reconnect_attempts = 0;
        const std::uint64_t now = ctx->manager.port().now_ms();
        ctx->last_timequery_ms = ctx->last_realstat_ms = ctx->last_runninginfo_ms = now;
        ctx->last_righttime_ms = ctx->last_login_ms = now;
        ctx->last_message_ms = now;
        ctx->real_state_count = 0;
        say("connected: " + ctx->device.mac + " send login msg!\n");
        safe_send_binary_data(ctx, generate_frontlogin_message(ctx->device.mac));
        const int r = uv_read_start(reinterpret_cast<uv_stream_t*>(&ctx->tcp), alloc_buffer, on_read);
        if (r < 0) {
          warn(tag(ctx) + "RECV ERROR: " + uv_strerror(r) + "\n");
          close_tcp(ctx);
          return;
        }
        ctx->start_timer();
      },
      [&] { close_tcp(ctx); });
}

// libuv reads into one buffer of the loop thread (it calls alloc_buffer, reads
// and calls on_read for one link before it reads the next), and the bytes
// read are then copied into a block of exactly their size. A fresh 64 KiB
// allocation per read, trimmed afterwards, cost more than the copy: it kept
// the allocator splitting and merging large chunks on every read.
void alloc_buffer(uv_handle_t*, size_t, uv_buf_t* buf) {
  static thread_local std::unique_ptr<char[]> read_buffer;
  constexpr std::size_t kReadBuffer = 64 * 1024;
  if (!read_buffer) read_buffer.reset(new (std::nothrow) char[kReadBuffer]);
  // Without a buffer libuv is given an empty one: it reports UV_ENOBUFS.
  *buf = uv_buf_init(read_buffer.get(), read_buffer ? static_cast<unsigned>(kReadBuffer) : 0);
}

void on_read(uv_stream_t* stream, ssize_t nread, const uv_buf_t* buf) {
  auto* ctx = static_cast<ClientContext*>(stream->data);
  guarded(
      ctx, "on_read",
      [&] {
        if (nread < 0) {
          if (nread != UV_EOF) warn(tag(ctx) + "RECV ERROR: " + uv_strerror(static_cast<int>(nread)) + "\n");
          close_tcp(ctx);
        } else if (nread > 0) {
          ctx->append_and_process_data(reinterpret_cast<const unsigned char*>(buf->base),
                                       static_cast<std::size_t>(nread));
          say_for(ctx, "on_read: " + ctx->device.mac + " get " + std::to_string(nread) + " bytes\n");
        }
      },
      [&] {
        // The buffer may hold a frame already queued: start clean.
        std::lock_guard lk(ctx->recv_mutex);
        ctx->recv_buffer.clear();
      });
}

void on_write(uv_write_t* req, int status) {
  std::unique_ptr<WriteJob> job(static_cast<WriteJob*>(req->data));
  ClientContext* ctx = job->ctx;
  guarded(
      ctx, "on_write",
      [&] {
        if (status < 0) warn_for(ctx, tag(ctx) + "SEND ERROR: " + uv_strerror(status) + "\n");
        say_for(ctx, "on_write: " + ctx->device.mac + " down!\n");
      },
      [] {});
}

void on_close(uv_handle_t* handle) {
  auto* ctx = static_cast<ClientContext*>(handle->data);
  ctx->tcp_closed = true;
  guarded(
      ctx, "on_close",
      [&] {
        ctx->conn_state = 0;
        warn(tag(ctx) + "Connection closed\n");
        ctx->stop_timers();
        ctx->clear_stat_cache();
        ctx->forget_stat_rounds();  // the first round after a reconnect always runs
        ctx->clear_float_cache();
        ctx->clear_realtime_cache();
        {
          // A partial frame of this connection must not swallow the next login reply.
          std::lock_guard lk(ctx->recv_mutex);
          ctx->recv_buffer.clear();
        }
        if (ctx->stopping)
          ctx->cloud_status = 0;  // no longer registered under its id
        else
          ctx->manager.set_cloud_status(ctx->id(), 0);
        ctx->reset_requests();
        if (ctx->stopping) return;
        const std::uint64_t delay = reconnect_delay_ms(ctx->reconnect_attempts);
        say(tag(ctx) + "Reconnecting in " + std::to_string(delay) + "ms (attempt " +
            std::to_string(ctx->reconnect_attempts + 1) + ")\n");
        ++ctx->reconnect_attempts;
        ctx->start_reconnect_timer(delay);
      },
      [&] {
        if (!ctx->stopping) ctx->start_reconnect_timer(reconnect_delay_ms(ctx->reconnect_attempts));
      });
  ctx->manager.release_if_closed(ctx);
}

void monitor_connections(uv_timer_t*) {
  static int recovery_counter = 0;
  if (++recovery_counter < 5) return;
  recovery_counter = 0;
  try {
    say("Total connections: " + std::to_string(ClientManager::instance().link_count()) + "\n");
  } catch (...) {
  }
}

void close_walk_cb(uv_handle_t* handle, void*) {
  if (!uv_is_closing(handle)) uv_close(handle, nullptr);
}

void safe_send_binary_data(ClientContext* ctx, std::vector<unsigned char> frame) {
  ctx->manager.port().send(ctx->id(), std::move(frame));
}

void send_binary_data(ClientContext* ctx, const unsigned char* bytes, std::size_t len) {
  if (ctx->conn_state != 2) {
    warn(tag(ctx) + "Cannot send: not connected\n");
    return;
  }
  write_frame(ctx, std::vector<unsigned char>(bytes, bytes + len));
}

void restart_link(ClientContext* ctx) {
  if (ctx->loop == nullptr) return;
  ctx->stop_timers();
  ctx->reconnect_attempts = 0;
  if (uv_is_closing(reinterpret_cast<uv_handle_t*>(&ctx->tcp))) {
    // Already closed or closing: reconnect at once instead of after 20 s.
    ctx->conn_state = 0;
    ctx->start_reconnect_timer(0);
  } else {
    close_tcp(ctx);
  }
}

// --- running the loop ------------------------------------------------------------

void init_clients(uv_loop_t* loop, const std::vector<DeviceInfo>& devices) {
  ClientManager& mgr = ClientManager::instance();
  mgr.set_loop(loop);
  for (const DeviceInfo& d : devices) mgr.add_device(d);
}

void start_client_connect(const std::vector<DeviceInfo>& devices) {
  uv_loop_t* loop = uv_default_loop();
  ClientManager& mgr = ClientManager::instance();
  handover().attach(loop, &mgr);
  mgr.set_port(&handover());
  global_loop = loop;
  init_clients(loop, devices);
  uv_timer_init(loop, &monitor_timer);
  uv_timer_start(&monitor_timer, monitor_connections, 1000, 1000);

  defer_received_frame_wakeups(true);
  uv_run(loop, UV_RUN_DEFAULT);
  if (uv_loop_alive(loop)) uv_run(loop, UV_RUN_DEFAULT);
  defer_received_frame_wakeups(false);

  mgr.stop_all();  // nothing left when the loop was stopped on purpose
  uv_run(loop, UV_RUN_NOWAIT);
  int r = uv_loop_close(loop);
  if (r != 0) {
    warn(std::string("uv_loop_close error: ") + uv_strerror(r) + "\n");
    uv_walk(loop, close_walk_cb, nullptr);
    uv_run(loop, UV_RUN_NOWAIT);
    uv_loop_close(loop);
  }
  mgr.set_port(nullptr);
  mgr.set_loop(nullptr);
  global_loop = nullptr;
}

void stop_client_connect() { handover().request_stop(); }

void stop_all_clients() { ClientManager::instance().stop_all(); }
