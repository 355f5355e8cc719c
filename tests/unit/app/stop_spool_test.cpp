// The stop's part of the spool: what the send queue holds is written to the
// process's spool (also when the stop comes during the start-up, before the
// spool was opened), and what cannot be written is counted as lost.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app/stop_spool.h"
#include "core/atomic_file.h"
#include "core/clock.h"
#include "core/config.h"
#include "core/process_globals.h"
#include "core/send_queue.h"
#include "core/send_spool.h"
#include "support/fake_console.h"
#include "support/scoped_override.h"
#include "support/temp_root.h"

TEST(StopSpool, AStopKeepsWhatTheQueueHoldsAndCountsWhatItCannot) {
  TempRoot root;
  ScopedOverride<std::string> dir_name(subdir, "velmoraproc");
  ScopedOverride<int> index(g_front_seg_index, 0);
  ScopedOverride<std::string> heartbeat(Heart_Beat_Topic, "HB");
  const struct {
    const char* name;
    const char* write_failure;
    std::size_t kept, lost;
  } cases[] = {{"a stop during the start-up", nullptr, 3, 0}, {"a disk that refuses the write", "no room", 0, 3}};
  // The process's spool is made once, where the first caller's root was
  // (another test's, maybe): learned from a stop with nothing to keep.
  {
    std::lock_guard<std::mutex> lock(queue_data_list_mutex);
    send_backlog.clear();
  }
  const std::string dir = keep_unsent_messages(process_clock().monotonic_ms() + 5000).dir;
  ASSERT_NE(dir.find("/dat/send_spool/velmoraproc-0"), std::string::npos) << dir;
  std::filesystem::remove_all(dir);
  for (const auto& c : cases) {
    {
      std::lock_guard<std::mutex> lock(queue_data_list_mutex);
      send_backlog.clear();
    }
    for (const char* body : {"s1", "s2", "s3"}) enqueue_send(queue_data_t{1, "HISDATA", body, ""});
    enqueue_send(queue_data_t{0, "HB", "beat", ""});
    enqueue_send(queue_data_t{0, "T", "load", ""}, SendLane::test);
    const std::uint64_t lost_before = data_messages_lost_total();
    set_atomic_write_failure_for_test(c.write_failure);
    FakeConsoleSink console;
    const SpoolStopResult r = keep_unsent_messages(process_clock().monotonic_ms() + 5000);
    set_atomic_write_failure_for_test(nullptr);
    EXPECT_EQ(r.kept, c.kept) << c.name;
    EXPECT_EQ(r.lost, c.lost) << c.name;
    EXPECT_EQ(data_messages_lost_total() - lost_before, c.lost) << c.name;
    EXPECT_EQ(r.dir, dir) << c.name;
    if (c.lost != 0) {
      EXPECT_NE(console.err().find(std::to_string(c.lost) + " message(s) could not be kept: cannot write "),
                std::string::npos)
          << c.name << ": " << console.err();
    }
  }
  // The next run sends what the first stop kept, in order; nothing else.
  SendSpool next(dir);
  EXPECT_EQ(next.open().messages, 3u);
  std::vector<std::string> bodies;
  queue_data_t item;
  SpoolRef ref;
  while (next.next(item, ref)) bodies.push_back(item.strText);
  EXPECT_EQ(bodies, (std::vector<std::string>{"s1", "s2", "s3"}));
  std::filesystem::remove_all(dir);
  std::lock_guard<std::mutex> lock(queue_data_list_mutex);
  send_backlog.clear();
}

// The producer holds messages it read back from the spool while the broker
// is away; the stop lets go of those whose files still keep them. When the
// stop's own write then needs their files' room, they are lost, and must be
// said: every message is on disk after the stop or among those said lost.
TEST(StopSpool, MessagesReadBackFromFilesTheStopsWritePushesOutAreCountedLost) {
  TempRoot root;
  ScopedOverride<std::string> heartbeat(Heart_Beat_Topic, "HB");
  {
    std::lock_guard<std::mutex> lock(queue_data_list_mutex);
    send_backlog.clear();
  }
  FakeConsoleSink console;
  const std::uint64_t budget = std::uint64_t{1} << 20;
  SendSpool spool(root.path() + "/spool", budget);
  // A third of the budget each: one message a file.
  const auto big = [](const std::string& tag) { return queue_data_t{1, "HISDATA", tag + std::string(300000, 'x'), ""}; };
  ASSERT_EQ(spool.write({big("old0"), big("old1"), big("old2")}).messages, 3u);
  // The producer has read the two oldest back and holds them (the broker
  // refused them); two new ones wait in the queue.
  for (int i = 0; i < 2; ++i) {
    queue_data_t item;
    SpoolRef ref;
    ASSERT_TRUE(spool.next(item, ref));
    std::lock_guard<std::mutex> lock(queue_data_list_mutex);
    send_backlog.hold("HISDATA", send_retry_item{std::move(item), {}, send_backlog.next_seq(), SendLane::data, ref},
                      false);
  }
  enqueue_send(big("new0"));
  enqueue_send(big("new1"));

  const std::uint64_t lost_before = data_messages_lost_total();
  const SpoolStopResult r = keep_unsent_messages(process_clock().monotonic_ms() + 5000, spool);
  const std::uint64_t lost = data_messages_lost_total() - lost_before;

  SendSpool after(spool.dir());
  const SendSpool::OpenResult on_disk = after.open();
  EXPECT_EQ(r.kept, 2u);
  EXPECT_LE(on_disk.bytes, budget);
  EXPECT_EQ(on_disk.messages + lost, 5u) << on_disk.messages << " on disk, " << lost << " said lost";
  EXPECT_EQ(r.lost, lost);
  std::lock_guard<std::mutex> lock(queue_data_list_mutex);
  send_backlog.clear();
}
