// The hand-over to the loop thread (see link_handover.h).
#include "device/link_handover.h"

#include <exception>
#include <mutex>
#include <string>
#include <utility>

#include "core/clock.h"
#include "core/console_sink.h"
#include "device/client_context.h"
#include "device/client_manager.h"
#include "device/frame_dispatch.h"
#include "device/handover_queue.h"
#include "device/link_callbacks.h"
#include "device/message_queue.h"
#include "log/terminal_lines.h"

namespace {

// Set on the loop thread while it decodes received frames.
thread_local bool decoding_on_loop = false;

// Runs a job so that no exception reaches libuv; `recover` puts the link
// back in order after a failure.
template <class Body, class Recover>
void guarded(ClientContext* ctx, const char* where, Body&& body, Recover&& recover) {
  const std::string tag = "[Device " + ctx->id() + "] ";
  try {
    body();
    return;
  } catch (const std::exception& e) {
    terminal_warn(ctx->id(), tag + where + " failed: " + e.what() + "\n");
  } catch (...) {
    terminal_warn(ctx->id(), tag + where + " failed: unknown exception\n");
  }
  try {
    recover();
  } catch (...) {
    terminal_warn(ctx->id(), tag + where + ": recovery failed\n");
  }
}

class LoopHandover final : public LinkHandover {
 public:
  std::uint64_t now_ms() const override { return process_clock().monotonic_ms(); }
  void send(const std::string& device_id, std::vector<unsigned char> frame) override {
    push(HandoverJob{HandoverJob::kSend, device_id, std::move(frame)});
  }
  void restart(const std::string& device_id) override { push(HandoverJob{HandoverJob::kRestart, device_id, {}}); }
  void resume(const std::string& device_id) override { push(HandoverJob{HandoverJob::kResume, device_id, {}}); }
  void request_stop() override { push(HandoverJob{HandoverJob::kStop, {}, {}}); }

  int attach(uv_loop_t* loop, ClientManager* mgr, void (*on_stop)()) override {
    int r = uv_async_init(loop, &async_, on_async);
    if (r < 0) return r;
    async_.data = this;
    // The frames read in one pass of the loop are decoded right after the
    // pass (check) when the decoder thread is idle; otherwise, and for what
    // is left, they wake the decoder once, after the pass and in any case
    // before the loop waits again (prepare). Neither can fail on an
    // initialised loop.
    uv_check_init(loop, &after_reads_);
    after_reads_.data = this;
    uv_check_start(&after_reads_, [](uv_check_t* h) { static_cast<LoopHandover*>(h->data)->after_pass(); });
    uv_unref(reinterpret_cast<uv_handle_t*>(&after_reads_));
    uv_prepare_init(loop, &before_wait_);
    uv_prepare_start(&before_wait_, [](uv_prepare_t*) { wake_received_frame_taker(); });
    uv_unref(reinterpret_cast<uv_handle_t*>(&before_wait_));
    mgr_ = mgr;
    on_stop_ = on_stop;
    std::lock_guard lk(wake_mu_);
    jobs_.open();
    attached_ = true;
    return 0;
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
      console_error(std::string("[handover] jobs dropped: ") + e.what() + "\n");
    } catch (...) {
      console_error("[handover] jobs dropped: unknown exception\n");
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
      switch (job.kind) {
        case HandoverJob::kSend: guarded(ctx, "send", [&] { write_frame(ctx, std::move(job.frame)); }, [] {}); break;
        case HandoverJob::kRestart: guarded(ctx, "restart", [&] { restart_link(ctx); }, [&] { close_tcp(ctx); }); break;
        case HandoverJob::kResume: resume_reading(ctx); break;
        default: break;
      }
    }
  }

  void stop() {
    if (on_stop_ != nullptr) on_stop_();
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
  void (*on_stop_)() = nullptr;
  uv_async_t async_{};
  uv_check_t after_reads_{};
  uv_prepare_t before_wait_{};
};

}  // namespace

LinkHandover& link_handover() {
  static LoopHandover h;
  return h;
}
