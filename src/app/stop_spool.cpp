#include "app/stop_spool.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

#include "app/bounded_step.h"
#include "app/owned_dirs.h"
#include "core/config.h"
#include "core/console_sink.h"
#include "core/process_globals.h"
#include "core/program_role.h"
#include "core/send_queue.h"
#include "core/send_spool.h"
#include "core/spool_writer.h"
#include "log/log.h"

namespace {

std::uint64_t mib(int value, int fallback) {
  return static_cast<std::uint64_t>(value >= 1 ? value : fallback) << 20;
}

// The spool's lines about damage and losses: console and process.log.
void report_spool_line(const std::string& line) {
  console_error(line);
  log_format(log_warn, "process", kLogTextBytes, "【WARN】前置的%s%d号进程发送暂存:%s",
             program_role().log_name().c_str(), g_front_seg_index, line.c_str());
}

SendSpool& the_spool() {
  SendSpool& spool = process_send_spool_make(mib(G_SEND_SPOOL_LIMIT_MIB, kDefaultSendSpoolLimitMiB));
  return spool;
}

// The drops since the producer's last line, said as it says them: every
// dropped data message is in a WARN line.
void say_unreported_losses() {
  const std::uint64_t dropped = take_data_messages_lost_unreported();
  if (dropped == 0) return;
  console_error("[stop] dropped the " + std::to_string(dropped) + " oldest data message(s) since the last report");
  log_format(log_warn, "process", kLogTextBytes, "【WARN】前置的%s%d号进程发送队列已满且发送暂存无法保存,丢弃了最早的%llu条数据消息",
             program_role().log_name().c_str(), g_front_seg_index, static_cast<unsigned long long>(dropped));
}

}  // namespace

void open_send_spool() {
  for (const auto& [key, value, fallback] :
       {std::tuple{"SendQueueLimitMiB", G_SEND_QUEUE_LIMIT_MIB, kDefaultSendQueueLimitMiB},
        std::tuple{"SendSpoolLimitMiB", G_SEND_SPOOL_LIMIT_MIB, kDefaultSendSpoolLimitMiB}}) {
    if (value < 1) {
      console_error(std::string("【WARN】front.cfg: RocketMq.") + key + " = " + std::to_string(value) +
                    " is below 1; " + std::to_string(fallback) + " holds");
    }
  }
  const std::string dir = send_spool_dir();
  SendSpool& spool = the_spool();
  spool.set_reporter(report_spool_line);
  {
    std::lock_guard<std::mutex> lock(queue_data_list_mutex);
    send_backlog.set_data_limit(static_cast<size_t>(mib(G_SEND_QUEUE_LIMIT_MIB, kDefaultSendQueueLimitMiB)));
  }
  if (dir.empty()) {
    console_error("[spool] the process directory \"" + subdir + "\" is no plain name: no send spool");
    return;
  }
  create_owned_directories({dir.substr(FRONT_PATH.size() + 1)});
  const SendSpool::OpenResult opened = spool.open();
  if (std::string why; !start_spool_writer(spool, Heart_Beat_Topic, &why)) {
    // Then a full queue drops its oldest, counted, as without a spool.
    console_error("[spool] cannot start the spool writer (" + why + "): a full send queue drops its oldest");
  } else {
    // From now on a full queue moves its oldest data to the spool.
    std::lock_guard<std::mutex> lock(queue_data_list_mutex);
    send_backlog.set_overflow(true);
  }
  if (opened.messages == 0 && opened.bad_files == 0) return;
  const std::string line = "[spool] " + std::to_string(opened.messages) + " message(s) earlier runs kept in " + dir +
                           " (" + std::to_string(opened.files) + " file(s), " + std::to_string(opened.bytes) +
                           " bytes) go before anything new" +
                           (opened.bad_files != 0 ? "; " + std::to_string(opened.bad_files) + " file(s) set aside" : "");
  console_line(line);
  log_format(log_info, "process", kLogTextBytes,
             "【NORMAL】前置的%s%d号进程:之前暂存的%zu条消息(%zu个文件)将先发送,%zu个损坏文件已移开",
             program_role().log_name().c_str(), g_front_seg_index, opened.messages, opened.files, opened.bad_files);
}

SpoolStopResult keep_unsent_messages(std::uint64_t deadline_ms) { return keep_unsent_messages(deadline_ms, the_spool()); }

SpoolStopResult keep_unsent_messages(std::uint64_t deadline_ms, SendSpool& spool) {
  SpoolStopResult r;
  r.dir = spool.dir();
  // A write of the overflow under way ends first (or is left behind, its
  // messages counted lost); what it did not take is written below.
  r.lost += stop_spool_writer(deadline_ms);
  std::vector<queue_data_t> left;
  std::uint64_t dropped = 0;
  {
    std::lock_guard<std::mutex> lock(queue_data_list_mutex);
    left = send_backlog.take_for_spool(Heart_Beat_Topic, [&spool](const SpoolRef& ref) { return spool.keeps(ref); });
    dropped = send_backlog.take_dropped(SendLane::data);
  }
  // Messages read back from the spool whose files still keep them were let
  // go above: they are only on disk now, and the write below, making room
  // for the budget, must count them when it removes their files.
  spool.forget_handed();
  count_data_messages_lost(dropped);
  if (left.empty()) {
    say_unreported_losses();
    return r;
  }
  // Data first (older than any log record that waits behind it), and apart:
  // only data messages count as lost.
  const auto logs = std::stable_partition(left.begin(), left.end(), [](const queue_data_t& item) {
    return G_LOG_TOPIC.empty() || item.strTopic != G_LOG_TOPIC;
  });
  auto data = std::make_shared<const std::vector<queue_data_t>>(std::make_move_iterator(left.begin()),
                                                                 std::make_move_iterator(logs));
  auto records = std::make_shared<const std::vector<queue_data_t>>(std::make_move_iterator(logs),
                                                                    std::make_move_iterator(left.end()));
  // The write may hang on a sick disk: it runs as a step of its own, and
  // what it holds is never destroyed while it may still run.
  auto written = std::make_shared<std::array<SendSpool::WriteResult, 2>>();
  const bool ended = run_step_within(
      "the send spool's write",
      [&spool, data, records, written] {
        (*written)[0] = spool.write(*data);
        (*written)[1] = spool.write(*records, false);  // never at the cost of data
      },
      deadline_ms) == StepEnd::done;
  std::size_t lost = 0, lost_records = 0;
  std::string error;
  if (ended) {
    r.kept = (*written)[0].messages + (*written)[1].messages;
    lost = (*written)[0].lost + (*written)[0].lost_older;
    lost_records = (*written)[1].lost;
    error = !(*written)[0].error.empty() ? (*written)[0].error : (*written)[1].error;
  } else {
    lost = data->size();
    lost_records = records->size();
    error = "the write did not end in time, or failed";
  }
  count_data_messages_lost(lost);
  r.lost += lost;
  if (lost + lost_records != 0) {
    console_error("[stop] " + std::to_string(lost) + " message(s) could not be kept" +
                  (lost_records != 0 ? " (and " + std::to_string(lost_records) + " log record(s))" : std::string()) +
                  ": " + error);
    log_format(log_error, "process", kLogTextBytes, "【ERROR】前置的%s%d号进程停止时%zu条消息无法写入发送暂存:%s",
               program_role().log_name().c_str(), g_front_seg_index, lost, error.c_str());
  }
  say_unreported_losses();
  return r;
}
