#include "app/front.h"

#include <chrono>
#include <exception>
#include <iostream>

#include "app/descriptor_limit.h"
#include "app/startup.h"
#include "app/timer_tick.h"
#include "core/config.h"
#include "core/process_globals.h"
#include "ledger/ledger_download.h"
#include "core/ledger_records.h"
#include "ledger/ledger_update.h"
#include "mq/replies.h"
#include "log/log.h"

namespace {
// Pause between two ledger-update checks; the check paces its real work to
// 3 s itself, this only keeps the loop from spinning a core.
constexpr auto kFrontThreadPause = std::chrono::milliseconds(100);
}  // namespace

Front::Front() : m_worker(this), m_threadPool(std::thread::hardware_concurrency()) {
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
  init_config();
  init_logger_process();

  char buf[256];
  format_log_msg(buf, sizeof(buf), "【WARN】前置的%d号进程 进程级日志初始化完毕", g_front_seg_index);
  log_warn("process", buf);

  parse_device_cfg_web();
  {
    size_t points = 0;
    for (const terminal_dev& dev : terminal_devlist) points += dev.line.size();
    check_descriptor_budget(terminal_devlist.size(), points);
  }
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
    const LedgerUpdateHooks hooks{send_reply_to_queue, fetch_device_model};
    while (!m_bIsFrontThreadCancle) {
      check_ledger_update(hooks);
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
    run_timer(m_IsTimerCancel, timer_work());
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
