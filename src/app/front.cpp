#include "app/front.h"

#include <chrono>
#include <exception>
#include <iostream>

#include "app/config.h"
#include "app/startup.h"
#include "events/waveform_groups.h"
#include "ledger/ledger_download.h"
#include "ledger/ledger_update.h"
#include "log/debug_upload.h"
#include "log/log.h"
#include "mq/busy_state.h"
#include "mq/cloud_command.h"
#include "mq/replies.h"

namespace {
// Pause between two ledger-update checks; the check paces its real work to
// 3 s itself, this only keeps the loop from spinning a core.
constexpr auto kFrontThreadPause = std::chrono::milliseconds(100);
constexpr int kHeartbeatTicks = 30;
constexpr int kWaveformAgeingTicks = 60;
}  // namespace

bool sleep_unless_cancelled(const std::atomic<bool>& cancel, int ms, int step_ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!cancel.load()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= end) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
    std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(step_ms)));
  }
  return true;
}

Front::Front() : m_worker(this), m_threadPool(std::thread::hardware_concurrency()) {
  init_config();
  install_cloud_reply_sink();
  init_logger_process();

  char buf[256];
  format_log_msg(buf, sizeof(buf), "【WARN】前置的%d号进程 进程级日志初始化完毕", g_front_seg_index);
  log_warn("process", buf);

  parse_device_cfg_web();
  init_loggers();

  StartFrontThread();
  StartMQConsumerThread();
  StartMQProducerThread();
  StartTimerThread();

  if (G_TEST_FLAG != 0) {
    if (!m_worker.startServer(TEST_PORT)) std::cerr << "[testshell] startServer failed.\n";
  }

  std::this_thread::sleep_for(std::chrono::seconds(3));
  INITFLAG = 1;
}

Front::~Front() { FormClosing(); }

void Front::FormClosing() {
  m_worker.stopServer();
  if (m_FrontThread.joinable()) {
    m_bIsFrontThreadCancle = true;
    m_FrontThread.join();
  }
  if (m_TimerThread.joinable()) {
    m_IsTimerCancel = true;
    m_TimerThread.join();
  }
  if (m_MQProducerThread.joinable()) {
    m_IsMQProducerCancel = true;
    m_MQProducerThread.join();
  }
  // The consumer thread creates, configures and starts the consumer and sets
  // the listener; it ends by itself once start() returns. Joined first, so
  // the consumer is neither shut down nor destroyed while it is being set up.
  m_IsMQConsumerCancel = true;
  if (m_MQConsumerThread.joinable()) m_MQConsumerThread.join();
  if (m_mqConsumer) ShutdownMQConsumer();
  m_listener.reset();
}

void Front::StartWorker(std::thread& slot, std::atomic<bool>& cancel, void (Front::*body)()) {
  cancel = false;
  if (slot.joinable()) slot.join();
  slot = std::thread(body, this);
}

void Front::StartFrontThread() { StartWorker(m_FrontThread, m_bIsFrontThreadCancle, &Front::FrontThread); }
void Front::StartMQConsumerThread() {
  StartWorker(m_MQConsumerThread, m_IsMQConsumerCancel, &Front::mqconsumerThread);
}
void Front::StartMQProducerThread() {
  StartWorker(m_MQProducerThread, m_IsMQProducerCancel, &Front::mqproducerThread);
}
void Front::StartTimerThread() { StartWorker(m_TimerThread, m_IsTimerCancel, &Front::OnTimerThread); }

void Front::FrontThread() {
  std::cout << "FrontThread::run() is called ...... \n" << std::flush;
  try {
    while (!m_bIsFrontThreadCancle) {
      check_ledger_update();
      std::this_thread::sleep_for(kFrontThreadPause);
    }
  } catch (const std::exception& e) {
    std::cerr << "[FrontThread] Caught exception: " << e.what() << std::endl;
  } catch (...) {
    std::cerr << "[FrontThread] Caught unknown exception" << std::endl;
  }
  {
    std::lock_guard<std::mutex> lock(m_threadCheckMutex);
    m_needRestartFrontThread = true;
  }
  std::cout << "[FrontThread] exited, will be restarted by monitor\n" << std::flush;
}

void Front::OnTimerThread() {
  try {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::cout << "OnTimerThread::run() is called ...... \n" << std::flush;
    send_heartbeat_to_queue("1");
    int heartbeat_counter = 0;
    int minute_counter = 0;
    while (!m_IsTimerCancel) {
      update_log_entries_countdown();
      check_device_busy_timeout();
      if (heartbeat_counter >= kHeartbeatTicks) {
        send_heartbeat_to_queue("1");
        heartbeat_counter = 0;
      }
      if (minute_counter >= kWaveformAgeingTicks) {
        check_and_backup_qvvr_files();
        minute_counter = 1;
      } else {
        ++minute_counter;
      }
      ++heartbeat_counter;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  } catch (const std::exception& e) {
    std::cerr << "[OnTimerThread] Caught exception: " << e.what() << std::endl;
  } catch (...) {
    std::cerr << "[OnTimerThread] Caught unknown exception" << std::endl;
  }
  {
    std::lock_guard<std::mutex> lock(m_threadCheckMutex);
    m_needRestartTimerThread = true;
  }
  std::cout << "[OnTimerThread] exited, will be restarted by monitor\n" << std::flush;
}
