// The libuv side of one device link (see link_callbacks.h).
#include "device/link_callbacks.h"

#include <exception>
#include <memory>
#include <new>
#include <string>
#include <utility>

#include "core/config.h"
#include "core/console_sink.h"
#include "device/client_context.h"
#include "device/frame.h"
#include "log/log.h"
#include "log/terminal_lines.h"

namespace {

// Lines the peer can make the link repeat at will (per read, per write, per
// failed callback) count against the terminal's console lines.
void say_for(const ClientContext* ctx, const std::string& line) { terminal_say(ctx->id(), line); }
void warn_for(const ClientContext* ctx, const std::string& line) { terminal_warn(ctx->id(), line); }
std::string tag(const ClientContext* ctx) { return "[Device " + ctx->id() + "] "; }
uv_handle_t* as_handle(void* h) { return static_cast<uv_handle_t*>(h); }

std::string gateway_address() { return GATEWAY_IP + ":" + std::to_string(GATEWAY_PORT); }

// A link's fall, refusal and recovery go to the terminal's log file as well
// as the console, so they are found where the operator reads first. WARN
// records are also shipped to the platform: each outage costs a terminal
// one WARN when the link falls (or its first connect is refused) and one
// when it is back; the refusals in between are INFO, so a gateway that
// stays down for hours does not fill the log topic.
void log_link(const ClientContext* ctx, bool warn, const std::string& what) {
  const std::string key = terminal_logger_key(ctx->id(), ".COM");
  log_format(warn ? log_warn : log_info, key.c_str(), kLogTextBytes, "%s%s",
             warn ? "【WARN】" : "【NORMAL】", what.c_str());
}

// The connect to the gateway failed (`error`, a libuv text): a reconnect
// follows after reconnect_delay_ms(attempts).
void log_refused(const ClientContext* ctx, const char* error) {
  const std::uint64_t next_s = reconnect_delay_ms(ctx->reconnect_attempts) / 1000;
  log_link(ctx, ctx->reconnect_attempts == 0,
           "link to gateway " + gateway_address() + " refused: " + error + "; next attempt in " +
               std::to_string(next_s) + " s");
}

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

void on_timer(uv_timer_t* t) {
  auto* ctx = static_cast<ClientContext*>(t->data);
  guarded(ctx, "on_timer", [&] {
    ctx->report_dropped_frames();
    report_left_out_lines();
    // A resume job lost to a full hand-over would leave the link paused.
    resume_reading(ctx);
    ctx->on_timer_tick();
  }, [] {});
}

void on_timer_handle_closed(uv_handle_t* h) {
  auto* ctx = static_cast<ClientContext*>(h->data);
  if (h == as_handle(&ctx->timer))
    ctx->timer_closed = true;
  else
    ctx->reconnect_timer_closed = true;
  ctx->owner.release_if_closed(ctx);
}

void start_timer(ClientContext* ctx) {
  if (!uv_is_active(as_handle(&ctx->timer))) {
    const int r = uv_timer_start(&ctx->timer, on_timer, 1000, 1000);
    if (r < 0) console_error(tag(ctx) + "link timer not started: " + uv_strerror(r) + "\n");
  }
}

void start_reconnect_timer(ClientContext* ctx, std::uint64_t delay_ms) {
  if (!uv_is_active(as_handle(&ctx->reconnect_timer))) {
    const int r = uv_timer_start(&ctx->reconnect_timer, try_reconnect, delay_ms, 0);
    if (r < 0) console_error(tag(ctx) + "reconnect timer not started: " + uv_strerror(r) + "\n");
  }
}

void stop_timers(ClientContext* ctx) {
  if (uv_is_active(as_handle(&ctx->timer))) uv_timer_stop(&ctx->timer);
  if (uv_is_active(as_handle(&ctx->reconnect_timer))) uv_timer_stop(&ctx->reconnect_timer);
}

// A handle is initialised again only once fully closed.
int init_tcp(ClientContext* ctx) {
  if (!ctx->tcp_closed) return 0;
  const int r = uv_tcp_init(ctx->loop, &ctx->tcp);
  if (r < 0) return r;
  ctx->tcp.data = ctx;
  ctx->tcp_closed = false;
  return 0;
}

struct WriteJob {
  uv_write_t req{};
  std::vector<unsigned char> bytes;
  ClientContext* ctx = nullptr;
};

class UvLinkDriver final : public LinkDriver {
 public:
  bool open(ClientContext& ctx) override {
    int r = uv_timer_init(ctx.loop, &ctx.timer);
    if (r == 0) {
      ctx.timer.data = &ctx;
      ctx.timer_closed = false;
      r = uv_timer_init(ctx.loop, &ctx.reconnect_timer);
    }
    if (r == 0) {
      ctx.reconnect_timer.data = &ctx;
      ctx.reconnect_timer_closed = false;
      r = init_tcp(&ctx);
    }
    if (r < 0) {
      console_error(tag(&ctx) + "link not opened: " + uv_strerror(r) + "\n");
      return false;
    }
    try_reconnect(&ctx.reconnect_timer);
    return true;
  }

  void close(ClientContext& ctx) override {
    if (ctx.loop == nullptr) return;
    close_tcp(&ctx);
    if (!ctx.timer_closed && !uv_is_closing(as_handle(&ctx.timer)))
      uv_close(as_handle(&ctx.timer), on_timer_handle_closed);
    if (!ctx.reconnect_timer_closed && !uv_is_closing(as_handle(&ctx.reconnect_timer)))
      uv_close(as_handle(&ctx.reconnect_timer), on_timer_handle_closed);
  }
};

}  // namespace

LinkDriver& uv_link_driver() {
  static UvLinkDriver driver;
  return driver;
}

std::uint64_t reconnect_delay_ms(int attempts) {
  // min(2^attempts * 20000, 60000) without overflowing for large counts.
  if (attempts <= 0) return 20000;
  if (attempts == 1) return 40000;
  return 60000;
}

void close_tcp(ClientContext* ctx) {
  if (!ctx->tcp_closed && !uv_is_closing(as_handle(&ctx->tcp))) uv_close(as_handle(&ctx->tcp), on_close);
}

void write_frame(ClientContext* ctx, std::vector<unsigned char> frame) {
  if (ctx->link_state != LinkState::kConnected || frame.empty()) return;
  auto job = std::make_unique<WriteJob>();
  job->bytes = std::move(frame);
  job->ctx = ctx;
  job->req.data = job.get();
  uv_buf_t buf = uv_buf_init(reinterpret_cast<char*>(job->bytes.data()), static_cast<unsigned>(job->bytes.size()));
  const int r = uv_write(&job->req, reinterpret_cast<uv_stream_t*>(&ctx->tcp), &buf, 1, on_write);
  if (r < 0) {
    console_error(tag(ctx) + "uv_write failed: " + uv_strerror(r) + "\n");
    return;  // libuv never calls on_write for a refused write: the job dies here
  }
  ctx->counters.add(ctx->counters.frames_out, 1);
  ctx->counters.add(ctx->counters.bytes_out, job->bytes.size());
  job.release();
}

void try_reconnect(uv_timer_t* timer) {
  auto* ctx = static_cast<ClientContext*>(timer->data);
  guarded(
      ctx, "try_reconnect",
      [&] {
        if (ctx->link_state != LinkState::kClosed || ctx->stopping) return;
        // A close still in progress reconnects from its own on_close.
        if (!ctx->tcp_closed && uv_is_closing(as_handle(&ctx->tcp))) return;
        console_error(tag(ctx) + "Attempting reconnect\n");
        int r = init_tcp(ctx);
        if (r < 0) {
          // No handle, no close callback: try again after the usual delay.
          console_error(tag(ctx) + "Connect error: " + uv_strerror(r) + "\n");
          start_reconnect_timer(ctx, reconnect_delay_ms(ctx->reconnect_attempts++));
          return;
        }
        uv_tcp_nodelay(&ctx->tcp, 1);
        ctx->link_state = LinkState::kConnecting;
        sockaddr_in addr{};
        r = uv_ip4_addr(GATEWAY_IP.c_str(), GATEWAY_PORT, &addr);
        if (r == 0) {
          auto* req = new uv_connect_t{};
          r = uv_tcp_connect(req, &ctx->tcp, reinterpret_cast<const sockaddr*>(&addr), on_connect);
          if (r < 0) delete req;
        }
        if (r < 0) {
          console_error(tag(ctx) + "Connect error: " + uv_strerror(r) + " (gateway " + gateway_address() + ")\n");
          log_refused(ctx, uv_strerror(r));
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
          console_error(tag(ctx) + "Connect failed: " + uv_strerror(status) + " (gateway " + gateway_address() + ")\n");
          log_refused(ctx, uv_strerror(status));
          close_tcp(ctx);
          return;
        }
        console_error(tag(ctx) + "Connected to server\n");
        // The first connect is routine; one after a fall or a refusal ends
        // an outage the platform was told about.
        log_link(ctx, ctx->reconnect_attempts > 0, "link to gateway " + gateway_address() + " up");
        ctx->close_reason = "closed by the front";
        ctx->link_state = LinkState::kConnected;
        ctx->reconnect_attempts = 0;
        const std::uint64_t now = ctx->owner.port().now_ms();
        ctx->last_timequery_ms = ctx->last_realstat_ms = ctx->last_runninginfo_ms = now;
        ctx->last_righttime_ms = ctx->last_login_ms = now;
        ctx->last_message_ms = now;
        ctx->real_state_count = 0;
        console_line("connected: " + ctx->device.mac + " send login msg!\n");
        safe_send_binary_data(ctx, generate_frontlogin_message(ctx->device.mac));
        const int r = uv_read_start(reinterpret_cast<uv_stream_t*>(&ctx->tcp), alloc_buffer, on_read);
        if (r < 0) {
          console_error(tag(ctx) + "RECV ERROR: " + uv_strerror(r) + "\n");
          close_tcp(ctx);
          return;
        }
        start_timer(ctx);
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
          if (nread != UV_EOF) console_error(tag(ctx) + "RECV ERROR: " + uv_strerror(static_cast<int>(nread)) + "\n");
          ctx->close_reason = nread == UV_EOF ? std::string("the gateway closed the connection")
                                              : std::string("receive error: ") + uv_strerror(static_cast<int>(nread));
          close_tcp(ctx);
        } else if (nread > 0) {
          ctx->append_and_process_data(reinterpret_cast<const unsigned char*>(buf->base),
                                       static_cast<std::size_t>(nread));
          say_for(ctx, "on_read: " + ctx->device.mac + " get " + std::to_string(nread) + " bytes\n");
          if (!ctx->reading_paused && ctx->frames_held()) {
            // The link's share of the received-frame queue is full: the rest
            // waits in the socket (and at the device) until the decoder has
            // made room; nothing is dropped.
            uv_read_stop(stream);
            ctx->reading_paused = true;
            ctx->counters.add(ctx->counters.read_pauses, 1);
            say_for(ctx, tag(ctx) + "Queue share full, reading paused\n");
          }
        }
      },
      [&] {
        // The buffer may hold a frame already queued: start clean.
        std::lock_guard lk(ctx->recv_mutex);
        ctx->recv_buffer.clear();
      });
}

void resume_reading(ClientContext* ctx) {
  if (!ctx->reading_paused || ctx->link_state != LinkState::kConnected) return;
  guarded(
      ctx, "resume",
      [&] {
        if (!ctx->queue_held_frames()) return;  // still no room: told again later
        const int r = uv_read_start(reinterpret_cast<uv_stream_t*>(&ctx->tcp), alloc_buffer, on_read);
        if (r < 0) {
          console_error(tag(ctx) + "RECV ERROR: " + uv_strerror(r) + "\n");
          close_tcp(ctx);
          return;
        }
        ctx->reading_paused = false;
      },
      [&] { close_tcp(ctx); });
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
        const bool was_up = ctx->link_state == LinkState::kConnected;
        ctx->link_state = LinkState::kClosed;
        console_error(tag(ctx) + "Connection closed\n");
        stop_timers(ctx);
        ctx->reset_after_close();
        if (ctx->stopping) return;
        if (was_up) log_link(ctx, true, "link to gateway " + gateway_address() + " down: " + ctx->close_reason);
        const std::uint64_t delay = reconnect_delay_ms(ctx->reconnect_attempts);
        console_line(tag(ctx) + "Reconnecting in " + std::to_string(delay) + "ms (attempt " +
                     std::to_string(ctx->reconnect_attempts + 1) + ")\n");
        ++ctx->reconnect_attempts;
        ctx->counters.add(ctx->counters.reconnects, 1);
        start_reconnect_timer(ctx, delay);
      },
      [&] {
        if (!ctx->stopping) start_reconnect_timer(ctx, reconnect_delay_ms(ctx->reconnect_attempts));
      });
  ctx->owner.release_if_closed(ctx);
}

void safe_send_binary_data(ClientContext* ctx, std::vector<unsigned char> frame) {
  ctx->owner.port().send(ctx->id(), std::move(frame));
}

void send_binary_data(ClientContext* ctx, const unsigned char* bytes, std::size_t len) {
  if (ctx->link_state != LinkState::kConnected) {
    console_error(tag(ctx) + "Cannot send: not connected\n");
    return;
  }
  write_frame(ctx, std::vector<unsigned char>(bytes, bytes + len));
}

void restart_link(ClientContext* ctx) {
  if (ctx->loop == nullptr) return;
  ctx->close_reason = "restarted by the front (the login was not accepted)";
  stop_timers(ctx);
  ctx->reconnect_attempts = 0;
  if (ctx->tcp_closed || uv_is_closing(as_handle(&ctx->tcp))) {
    // Already closed or closing: reconnect at once instead of after 20 s.
    ctx->link_state = LinkState::kClosed;
    start_reconnect_timer(ctx, 0);
  } else {
    close_tcp(ctx);
  }
}
