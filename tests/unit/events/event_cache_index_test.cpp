// The index of held reports: the newest per event, each terminal's oldest
// first whatever order they came in, and the fair bound with its counted
// drop lines.
#include "events/event_cache_index.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

constexpr std::int64_t kMiB = 1 << 20;

QvvrEntry entry(const std::string& event, std::uint64_t seq, std::int64_t size = 10) {
  QvvrEntry e;
  e.event = event;
  e.seq = seq;
  e.size = size;
  e.state = QvvrState::Kept;
  return e;
}

std::vector<std::string> oldest_of_each(QvvrIndex& index) {
  std::set<std::string> out;
  index.for_each_oldest([&](const std::string& terminal, QvvrEntry& e) { out.insert(terminal + ":" + e.event); });
  return {out.begin(), out.end()};
}

TEST(QvvrIndex, OneReportPerEventAndEachTerminalsOldestFirstWhateverTheOrderOfComing) {
  QvvrIndex index;
  // Read back from disk in no particular order.
  ASSERT_NE(index.place(entry("T1-1-20240101-1", 30)).entry, nullptr);
  ASSERT_NE(index.place(entry("T1-2-20240101-1", 10)).entry, nullptr);
  ASSERT_NE(index.place(entry("T2-1-20240101-1", 20)).entry, nullptr);
  EXPECT_EQ(oldest_of_each(index), (std::vector<std::string>{"T1:T1-2-20240101-1", "T2:T2-1-20240101-1"}));

  // An older report of an event than the one held is refused whole.
  QvvrIndex::Placed older = index.place(entry("T1-2-20240101-1", 5, 99));
  EXPECT_EQ(older.entry, nullptr);
  ASSERT_TRUE(older.refused);
  EXPECT_EQ(older.refused->seq, 5u);
  EXPECT_EQ(index.bytes(), 30);

  // A newer one takes the older out and its place in the order: T1's oldest
  // is now the report of 30.
  QvvrIndex::Placed newer = index.place(entry("T1-2-20240101-1", 40, 25));
  ASSERT_NE(newer.entry, nullptr);
  ASSERT_TRUE(newer.replaced);
  EXPECT_EQ(newer.replaced->seq, 10u);
  EXPECT_EQ(index.size(), 3u);
  EXPECT_EQ(index.bytes(), 45);
  EXPECT_EQ(oldest_of_each(index), (std::vector<std::string>{"T1:T1-1-20240101-1", "T2:T2-1-20240101-1"}));

  ASSERT_TRUE(index.take("T1-1-20240101-1"));
  EXPECT_FALSE(index.take("T1-1-20240101-1"));
  EXPECT_EQ(oldest_of_each(index), (std::vector<std::string>{"T1:T1-2-20240101-1", "T2:T2-1-20240101-1"}));
  EXPECT_EQ(index.bytes(), 35);
}

TEST(QvvrIndex, PastTheBoundTheTerminalHoldingTheMostLosesItsOldestThatMayGo) {
  struct Case {
    const char* what;
    int a_reports;  // of terminal A, 1 MiB each, seq 1..n
    int b_reports;  // of terminal B, 1 MiB each, seq 101..
    std::set<std::string> kept_back;  // reports being posted: never dropped
    std::vector<std::string> dropped;
  } cases[] = {
      {"the larger terminal's oldest", 6, 5, {}, {"A-1-1-1"}},
      {"as many as it takes", 8, 5, {}, {"A-1-1-1", "A-1-2-1", "A-1-3-1"}},
      {"not the one being posted", 6, 5, {"A-1-1-1"}, {"A-1-2-1"}},
      {"the other terminal when none of the larger may go", 6, 5,
       {"A-1-1-1", "A-1-2-1", "A-1-3-1", "A-1-4-1", "A-1-5-1", "A-1-6-1"}, {"B-1-1-1"}},
      {"nothing within the bound", 5, 5, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QvvrIndex index;
    // Newest first, so the order is not the order of coming.
    for (int i = c.a_reports; i >= 1; --i) index.place(entry("A-1-" + std::to_string(i) + "-1", i, kMiB));
    for (int i = c.b_reports; i >= 1; --i) index.place(entry("B-1-" + std::to_string(i) + "-1", 100 + i, kMiB));
    std::vector<std::string> dropped;
    while (auto victim = index.next_over_bound([&](const QvvrEntry& e) { return c.kept_back.count(e.event) == 0; })) {
      dropped.push_back(*victim);
      index.take(*victim);
    }
    EXPECT_EQ(dropped, c.dropped);
    EXPECT_LE(index.bytes(), kQvvrCacheMaxBytes);
    EXPECT_EQ(index.dropped(), c.dropped.size());
  }
}

TEST(QvvrIndex, DropsAreSaidOneCountedLinePerTerminalAtMostEveryInterval) {
  QvvrIndex index;
  const auto add = [&](const std::string& terminal, std::uint64_t seq, std::int64_t size) {
    index.place(entry(terminal + "-1-" + std::to_string(seq) + "-1", seq, size));
    while (auto victim = index.next_over_bound([](const QvvrEntry&) { return true; })) index.take(*victim);
  };
  for (std::uint64_t seq : {1, 2, 3}) add("A", seq, 6 * kMiB);  // each pushes out the one before
  index.take("A-1-3-1");                                      // delivered
  for (std::uint64_t seq : {4, 5, 6}) add("B", seq, 6 * kMiB);
  EXPECT_TRUE(index.drop_lines_due(1000));
  const std::vector<std::string> first = index.take_drop_lines("velmoraproc_0", 1000, false);
  const std::string head = "【WARN】event-report cache of velmoraproc_0 over 10485760 bytes: ";
  EXPECT_EQ(std::set<std::string>(first.begin(), first.end()),
            (std::set<std::string>{
                head + "2 report(s) of terminal A dropped unsent, its oldest first (4 dropped in all)",
                head + "2 report(s) of terminal B dropped unsent, its oldest first (4 dropped in all)"}));
  EXPECT_EQ(first.size(), 2u);

  add("A", 7, 5 * kMiB);  // B holds the most: its last report goes
  const std::uint64_t soon = 1000 + kQvvrDropLineMs - 1;
  EXPECT_FALSE(index.drop_lines_due(soon));
  EXPECT_TRUE(index.take_drop_lines("velmoraproc_0", soon, false).empty());
  EXPECT_EQ(index.take_drop_lines("velmoraproc_0", soon, true),
            std::vector<std::string>{head +
                                     "1 report(s) of terminal B dropped unsent, its oldest first (5 dropped in all)"});
  EXPECT_FALSE(index.drops_unsaid());
  EXPECT_TRUE(index.take_drop_lines("velmoraproc_0", 1000 + 3 * kQvvrDropLineMs, true).empty());
}

}  // namespace
