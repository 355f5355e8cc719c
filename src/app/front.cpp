#include "app/front.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>

#include <unistd.h>

#include "app/bounded_step.h"
#include "app/descriptor_limit.h"
#include "app/orderly_stop.h"
#include "app/owned_dirs.h"
#include "app/startup.h"
#include "app/stop_spool.h"
#include "app/timer_tick.h"
#include "core/clock.h"
#include "core/console_sink.h"
#include "core/spool_writer.h"
#include "events/event_report_queue.h"
#include "device/requested_uploads.h"
#include "events/waveform_groups.h"
#include "events/waveform_upload.h"
#include "core/config.h"
#include "core/process_globals.h"
#include "core/program_role.h"
#include "core/send_queue.h"
#include "core/stop_request.h"
#include "ledger/ledger_download.h"
#include "core/ledger_records.h"
#include "ledger/ledger_update.h"
#include "ledger/ledger_update_files.h"
#include "mq/replies.h"
#include "log/log.h"
#include "mq/commands/cloud_control.h"
#include "mq/rocketmq_producer.h"

namespace {
constexpr auto kRestartCheckInterval = std::chrono::seconds(60);
// Pause between two passes. The checks pace their real work to 3 s
// themselves; a pass a second keeps that pace within a second while the
// thread stays asleep in between.
constexpr auto kFrontThreadPause = std::chrono::seconds(1);
// What each of velmora's workers is given at most to stop, within the
// stop's deadline; what they still owe is on disk already.
constexpr std::chrono::milliseconds kWorkerStopBound = std::chrono::seconds(2);
// The program's workers' time when Front is closed outside a stop.
constexpr std::uint64_t kCloseWorkersMs = 6000;
}  // namespace

std::function<void()> ledger_update_pass() {
  LedgerUpdateHooks hooks;
  hooks.reply = send_reply_to_queue;
  return [hooks] { check_ledger_update(hooks); };
}

FrontWork front_work() {
  FrontWork work;
  work.front_pass = {while_directory_opens(ledger_update_dir, ledger_update_pass())};
  work.timer = timer_work;
  work.owned_dirs = velmora_owned_directories;
  // The links' event reports and waveform uploads go out on workers of
  // their own, so a slow web service never holds up the links.
  work.after_loggers = [] {
    // Waveform groups are taken back first: files an earlier release left
    // are paired with their cached reports before the poster delivers them.
    restore_waveform_groups();
    start_qvvr_report_worker();
    start_waveform_upload_worker();
    start_requested_upload_worker();
  };
  // Each worker is given a bound of its own, never past the stop's
  // deadline; what they still owe is on disk already, so a stop never waits
  // on the web service.
  work.on_close = [](std::uint64_t deadline_ms) {
    const auto bound = [deadline_ms] { return std::min(kWorkerStopBound, time_left_until(deadline_ms)); };
    stop_requested_upload_worker(bound());
    stop_waveform_upload_worker(bound());
    stop_qvvr_report_worker(bound());
  };
  return work;
}

Front::Front(FrontWork work)
    : m_worker(this), m_threadPool(std::thread::hardware_concurrency()), m_work(std::move(work)) {
  try {
    Initialise();
  } catch (...) {
    // Worker threads started before the failure are stopped and joined;
    // a running thread object must not be destroyed.
    FormClosing();
    throw;
  }
}

void Front::Initialise() {
  if (m_work.choose_role) m_work.choose_role();
  init_config();
  if (m_work.owned_dirs) create_owned_directories(m_work.owned_dirs());
  install_cloud_reply_sink();
  init_logger_process();
  // What earlier runs kept goes first: taken in before the producer runs,
  // after the process log is there to say it.
  open_send_spool();

  char buf[256];
  format_log_msg(buf, sizeof(buf), "【WARN】前置的%s%d号进程 进程级日志初始化完毕", program_role().log_name().c_str(),
                 g_front_seg_index);
  log_warn("process", buf);

  parse_device_cfg_web();
  {
    size_t points = 0;
    std::size_t terminals = 0;
    {
      std::lock_guard lk(ledgermtx);
      terminals = terminal_devlist.size();
      for (const terminal_dev& dev : terminal_devlist) points += dev.line.size();
    }
    plan_descriptors(terminals, points);
  }
  {
    std::lock_guard lk(ledgermtx);
    init_loggers();
  }
  if (m_work.after_loggers) m_work.after_loggers();

  StartFrontThread();
  StartMQConsumerThread();
  StartMQProducerThread();
  StartTimerThread();

  if (G_TEST_FLAG != 0) {
    // A port outside 1..65535 is refused, not wrapped into another one.
    const bool port_ok = TEST_PORT >= 1 && TEST_PORT <= 65535;
    if (!port_ok || !m_worker.startServer(TEST_PORT)) console_error("[testshell] startServer failed.\n");
  }

  process_clock().sleep_for(std::chrono::seconds(3), nullptr);
  INITFLAG = 1;
  // Messages queued during the start-up may go now.
  wake_send_queue();
}

Front::~Front() { FormClosing(); }

namespace {
// A start that fails (the system refuses a new thread) leaves the flag set
// so the next pass tries again.
void restart_if_flagged(Front& front, std::atomic<bool>& flag, const char* line, void (Front::*start)()) {
  if (!flag) return;
  ConsoleOut() << line << '\n';
  try {
    (front.*start)();
    flag = false;
  } catch (const std::exception& e) {
    ConsoleErr() << "[Monitor] restart failed: " << e.what() << '\n';
  }
}
}  // namespace

void Front::RestartFlaggedThreads() {
  std::lock_guard<std::mutex> lock(m_threadCheckMutex);
  if (m_stopping) return;
  restart_if_flagged(*this, m_needRestartFrontThread, "[Monitor] Restarting FrontThread...", &Front::StartFrontThread);
  restart_if_flagged(*this, m_needRestartConsumerThread, "[Monitor] Restarting MQConsumerThread...",
                     &Front::StartMQConsumerThread);
  restart_if_flagged(*this, m_needRestartProducerThread, "[Monitor] Restarting MQProducerThread...",
                     &Front::StartMQProducerThread);
  restart_if_flagged(*this, m_needRestartTimerThread, "[Monitor] Restarting TimerThread...", &Front::StartTimerThread);
}

void Front::FormClosing() {
  m_worker.stopServer();
  if (m_FrontThread.joinable()) {
    m_bIsFrontThreadCancle = true;
    wake_sleepers();
    m_FrontThread.join();
  }
  if (m_TimerThread.joinable()) {
    m_IsTimerCancel = true;
    wake_sleepers();
    m_TimerThread.join();
  }
  if (m_MQProducerThread.joinable()) {
    m_IsMQProducerCancel = true;
    wake_sleepers();
    wake_send_queue();
    m_MQProducerThread.join();
  }
  // The consumer thread creates, configures and starts the consumer and sets
  // the listener; it ends by itself once start() returns. Joined first, so
  // the consumer is neither shut down nor destroyed while it is being set up.
  m_IsMQConsumerCancel = true;
  if (m_MQConsumerThread.joinable()) m_MQConsumerThread.join();
  if (m_mqConsumer) ShutdownMQConsumer();
  m_listener.reset();
  if (m_work.on_close) m_work.on_close(process_clock().monotonic_ms() + kCloseWorkersMs);
  // The spool writer waits on the send queue's globals: it ends before they
  // can (what the overflow still holds stays in the queue).
  stop_spool_writer(process_clock().monotonic_ms() + kCloseWorkersMs);
}

void Front::StopBeforeDrain(std::uint64_t deadline_ms) {
  {
    std::lock_guard<std::mutex> lock(m_threadCheckMutex);
    m_stopping = true;
  }
  run_step_within("the test shell", [this] { m_worker.stopServer(); }, deadline_ms);
  m_bIsFrontThreadCancle = true;
  m_IsTimerCancel = true;
  wake_sleepers();
  if (m_FrontThread.joinable()) run_step_within("FrontThread", [this] { m_FrontThread.join(); }, deadline_ms);
  if (m_TimerThread.joinable()) run_step_within("OnTimerThread", [this] { m_TimerThread.join(); }, deadline_ms);
  m_IsMQConsumerCancel = true;
  const bool set_up =
      !m_MQConsumerThread.joinable() ||
      run_step_within("the command consumer's set-up", [this] { m_MQConsumerThread.join(); }, deadline_ms) ==
          StepEnd::done;
  if (set_up && m_mqConsumer) {
    run_step_within("the command consumer's shutdown", [this] { ShutdownMQConsumer(); }, deadline_ms);
  }
  if (m_work.on_close) {
    run_step_within("the event workers", [this, deadline_ms] { m_work.on_close(deadline_ms); }, deadline_ms);
  }
}

bool Front::StopProducer(std::uint64_t deadline_ms) {
  m_IsMQProducerCancel = true;
  wake_sleepers();
  wake_send_queue();
  // A send waiting on a broker that does not answer would hold the thread
  // up to the client's retries; shutting the producer down fails it now.
  if (rocketmq::RocketMQProducer* producer = m_producer.load()) {
    run_step_within("the producer's shutdown", [producer] { producer->shutdown(); }, deadline_ms);
  }
  if (!m_MQProducerThread.joinable()) return true;
  return run_step_within("mqproducerThread", [this] { m_MQProducerThread.join(); }, deadline_ms) == StepEnd::done;
}

void Front::StartWorker(std::thread& slot, std::atomic<bool>& cancel, void (Front::*body)(), const char* name) {
  cancel = false;
  if (slot.joinable()) slot.join();
  try {
    slot = std::thread(body, this);
  } catch (const std::system_error& e) {
    // The system refuses a thread (thread or memory limit): said with the
    // thread's name; at start-up the process then ends, later the monitor
    // tries again.
    throw std::runtime_error(std::string("cannot start thread ") + name + ": " + e.what());
  }
}

void Front::StartFrontThread() {
  StartWorker(m_FrontThread, m_bIsFrontThreadCancle, &Front::FrontThread, "FrontThread");
}
void Front::StartMQConsumerThread() {
  StartWorker(m_MQConsumerThread, m_IsMQConsumerCancel, &Front::mqconsumerThread, "mqconsumerThread");
}
void Front::StartMQProducerThread() {
  StartWorker(m_MQProducerThread, m_IsMQProducerCancel, &Front::mqproducerThread, "mqproducerThread");
}
void Front::StartTimerThread() { StartWorker(m_TimerThread, m_IsTimerCancel, &Front::OnTimerThread, "OnTimerThread"); }

void Front::FrontThread() {
  console_line("FrontThread::run() is called ...... \n");
  try {
    while (!m_bIsFrontThreadCancle) {
      for (const auto& step : m_work.front_pass) step();
      process_clock().sleep_for(kFrontThreadPause, &m_bIsFrontThreadCancle);
    }
  } catch (const std::exception& e) {
    ConsoleErr() << "[FrontThread] Caught exception: " << e.what() << '\n';
  } catch (...) {
    ConsoleErr() << "[FrontThread] Caught unknown exception" << '\n';
  }
  {
    std::lock_guard<std::mutex> lock(m_threadCheckMutex);
    m_needRestartFrontThread = true;
  }
  console_line("[FrontThread] exited, will be restarted by monitor\n");
}

void Front::OnTimerThread() {
  try {
    run_timer(m_IsTimerCancel, m_work.timer ? m_work.timer() : timer_work());
  } catch (const std::exception& e) {
    ConsoleErr() << "[OnTimerThread] Caught exception: " << e.what() << '\n';
  } catch (...) {
    ConsoleErr() << "[OnTimerThread] Caught unknown exception" << '\n';
  }
  {
    std::lock_guard<std::mutex> lock(m_threadCheckMutex);
    m_needRestartTimerThread = true;
  }
  console_line("[OnTimerThread] exited, will be restarted by monitor\n");
}

void run_front(FrontWork work, std::atomic<Front*>& built, const std::function<void()>& each_pass) {
  std::unique_ptr<Front> front;
  try {
    front = std::make_unique<Front>(std::move(work));
  } catch (const std::exception& e) {
    end_after_failed_start(e.what());
  } catch (...) {
    end_after_failed_start("unknown exception");
  }
  built.store(front.get());
  console_line("[Main] Program running in background.\n");
  while (running && !stop_requested()) {
    front->RestartFlaggedThreads();
    process_clock().sleep_for(kRestartCheckInterval, &stop_flag());
    if (each_pass) each_pass();
  }
  if (stop_requested()) {
    // The orderly stop works on Front and ends the process.
    front.release();
    return;
  }
  built.store(nullptr);
}

StopPlan front_stop_plan(Front* front) {
  StopPlan plan;
  if (front == nullptr) return plan;
  plan.stop_workers = [front](std::uint64_t deadline_ms) { front->StopBeforeDrain(deadline_ms); };
  plan.stop_producer = [front](std::uint64_t deadline_ms) { return front->StopProducer(deadline_ms); };
  return plan;
}

void end_after_failed_start(const std::string& what) {
  ConsoleErr() << "[velmorathread] initialisation failed, the process ends: " << what << '\n';
  char buf[512];
  format_log_msg(buf, sizeof buf, "【ERROR】前置的%s%d号进程初始化失败,进程退出:%s", program_role().log_name().c_str(),
                 g_front_seg_index, what.c_str());
  log_error("process", buf);
  flush_console();
  std::fflush(nullptr);
  // Without Front the process would live on doing nothing; a supervisor or
  // the process script starts it again. No destructors: other threads may
  // still be running.
  _exit(EXIT_FAILURE);
}
