/*
 * Runs the thread that takes the send queue's overflow and writes it to the spool. writer_main
 * waits up to kLook for an overflow batch and hands it to write_batch, which drops heartbeats,
 * writes the rest, counts what the spool lost and keeps the reason. start_spool_writer and
 * stop_spool_writer share the run and thread through the WorkerRun slot. The run's `writing` count
 * lets a stop that leaves the thread behind count that batch as lost.
 */
#include "core/spool_writer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "core/console_sink.h"
#include "core/mutex.h"
#include "core/send_queue.h"
#include "core/send_spool.h"
#include "core/worker_run.h"

namespace {

// A wake-up the writer may miss (a move made by the producer) is caught at
// the next look.
constexpr auto kLook = std::chrono::milliseconds(200);

struct WriterRun : WorkerRun {
  // Non-zero only while spool.write runs, so a stop that gives up on the thread counts exactly
  // that batch.
  std::atomic<std::size_t> writing{0};  // messages of the write under way
};

Mutex g_error_mu;
std::string g_error GUARDED_BY(g_error_mu);

std::size_t write_batch(SendSpool& spool, const std::string& skip_topic, std::vector<queue_data_t> items,
                        WriterRun* run) {
  if (!skip_topic.empty()) {
    items.erase(std::remove_if(items.begin(), items.end(),
                               [&](const queue_data_t& item) { return item.strTopic == skip_topic; }),
                items.end());
  }
  if (items.empty()) return 0;
  // run is null when write_overflow_batch calls this, so no stop ever reads this count.
  if (run != nullptr) run->writing = items.size();
  const SendSpool::WriteResult written = spool.write(items);
  // Both kinds of loss are counted together: 3 new plus 2 older messages give 5.
  const std::size_t lost = written.lost + written.lost_older;
  count_data_messages_lost(lost);
  if (run != nullptr) run->writing = 0;
  if (lost != 0) {
    MutexLock lock(g_error_mu);
    // An empty error from the spool still leaves a reason, so spool_writer_last_error is non-empty
    // after any loss.
    g_error = written.error.empty() ? "past the spool's budget" : written.error;
  }
  if (written.messages != 0) {
    console_line("[spool] send queue full: its " + std::to_string(written.messages) +
                 " oldest data message(s) went to the send spool " + spool.dir() + " (" +
                 std::to_string(spool.bytes()) + " bytes on disk)");
  }
  return written.messages;
}

void writer_main(std::shared_ptr<WriterRun> run, SendSpool* spool, std::string skip_topic) {
  while (!stop_asked(run.get())) {
    std::vector<queue_data_t> items = wait_for_overflow(kLook);
    if (items.empty()) continue;
    write_batch(*spool, skip_topic, std::move(items), run.get());
  }
  mark_worker_ended(*run);
}

}  // namespace

bool start_spool_writer(SendSpool& spool, std::string skip_topic, std::string* why) {
  auto& slot = WorkerSlot<WriterRun>::instance();
  MutexLock lock(slot.mu);
  // A second start while a run exists keeps the running writer, with its first spool and
  // skip_topic.
  if (slot.run) return true;
  auto run = std::make_shared<WriterRun>();
  try {
    slot.thread = std::thread(writer_main, run, &spool, std::move(skip_topic));
  } catch (const std::system_error& e) {
    if (why != nullptr) *why = e.what();
    return false;
  }
  // The slot gets the run only once the thread exists, so a refused thread leaves the slot empty.
  slot.run = std::move(run);
  return true;
}

std::size_t stop_spool_writer(std::uint64_t until_ms) {
  auto& slot = WorkerSlot<WriterRun>::instance();
  std::shared_ptr<WriterRun> run;
  std::thread thread;
  {
    MutexLock lock(slot.mu);
    // Both are moved out under the lock, emptying the slot, and the wait below runs without
    // slot.mu held.
    run = std::move(slot.run);
    thread = std::move(slot.thread);
  }
  if (!run) return 0;
  // The thread ended in time: its last batch was fully written or counted by write_batch.
  if (end_worker_run(*run, thread, until_ms)) return 0;
  const std::size_t left = run->writing.load();
  count_data_messages_lost(left);
  return left;
}

std::string spool_writer_last_error() {
  MutexLock lock(g_error_mu);
  return g_error;
}

std::size_t write_overflow_batch(SendSpool& spool, const std::string& skip_topic) {
  std::vector<queue_data_t> items;
  {
    // Only the take runs under the queue's lock; the disk write happens after it is released.
    std::lock_guard<std::mutex> lock(queue_data_list_mutex);
    items = send_backlog.take_overflow();
  }
  return write_batch(spool, skip_topic, std::move(items), nullptr);
}
