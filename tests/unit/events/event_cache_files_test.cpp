// The names of the event-report cache's files: what a name says (event,
// owner, order of making), names from before owners, and what is not a
// cached report at all.
#include "events/event_cache_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "core/process_globals.h"
#include "support/scoped_override.h"
#include "support/temp_root.h"

namespace {

TEST(EventCacheFiles, ANameSaysItsEventOwnerAndOrder) {
  struct Case {
    const char* name;
    bool report;
    const char* event;
    const char* owner;
    std::uint64_t seq;
  } cases[] = {
      {"T1-2-20250807193708692-1.velmoraproc_0.1754566628692000.txt", true, "T1-2-20250807193708692-1",
       "velmoraproc_0", 1754566628692000},
      // A terminal id with dots, and a role's owner tag.
      {"a.b-2-20250807193708692-1.cfg_soe_comtrade_1.5.txt", true, "a.b-2-20250807193708692-1",
       "cfg_soe_comtrade_1", 5},
      // From before owners: the whole stem is the event.
      {"T1-2-20250807193708692-1.txt", true, "T1-2-20250807193708692-1", "", 0},
      {"a.b-2-20250807193708692-1.txt", true, "a.b-2-20250807193708692-1", "", 0},
      {"T1-2-20250807193708692--3.txt", true, "T1-2-20250807193708692--3", "", 0},
      {"older.txt", true, "older", "", 0},
      // Not a report: a temporary of the atomic write, another extension,
      // nothing before the extension, a sequence number past 64 bits.
      {"T1-2-20250807193708692-1.velmoraproc_0.5.txt.tmp.123.0", false, "", "", 0},
      {"T1-2-20250807193708692-1.json", false, "", "", 0},
      {".txt", false, "", "", 0},
      {"T1.own.99999999999999999999999.txt", true, "T1.own.99999999999999999999999", "", 0},
  };
  for (const auto& c : cases) {
    const auto got = parse_qvvr_cache_file_name(c.name);
    ASSERT_EQ(got.has_value(), c.report) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->event, c.event) << c.name;
    EXPECT_EQ(got->owner, c.owner) << c.name;
    EXPECT_EQ(got->seq, c.seq) << c.name;
    if (!got->owner.empty()) {
      EXPECT_EQ(qvvr_cache_file_name(got->event, got->owner, got->seq), c.name);
    }
  }
}

TEST(EventCacheFiles, TheOwnerTagIsThePlainSubdirectoryAndIndex) {
  ScopedOverride<std::string> dir(subdir, "cfg.3s-data");
  ScopedOverride<int> index(g_front_seg_index, 2);
  EXPECT_EQ(qvvr_cache_owner(), "cfg_3s_data_2");
  const auto back = parse_qvvr_cache_file_name(qvvr_cache_file_name("P-1", qvvr_cache_owner(), 7));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->owner, "cfg_3s_data_2");
}

TEST(EventCacheFiles, AStartTakesOverEachFileFromBeforeOwnersOnceAndLeavesOthersAlone) {
  // Enough files that renaming them while the directory is read would list
  // some again under their new names.
  TempRoot root;
  const std::string dir = root.path() + "/dat/qvvr/";
  std::filesystem::create_directories(dir);
  constexpr int kOld = 3000;
  for (int i = 0; i < kOld; ++i) std::ofstream(dir + "T" + std::to_string(i) + "-1-2024-1.txt") << "{}";
  std::ofstream(dir + qvvr_cache_file_name("T9-1-2024-1", "velmoraproc_0", 42)) << "{\"own\":1}";
  std::ofstream(dir + qvvr_cache_file_name("T9-1-2024-1", "cfg_3s_data_1", 42)) << "{}";
  std::ofstream(dir + "T9-1-2024-1.txt.tmp.1.0") << "{}";
  const QvvrCacheScan scan = scan_qvvr_cache_dir(dir, "velmoraproc_0");
  EXPECT_EQ(scan.taken_over, static_cast<std::size_t>(kOld));
  EXPECT_EQ(scan.others, 1u);
  ASSERT_EQ(scan.own.size(), static_cast<std::size_t>(kOld + 1));
  std::set<std::string> files;
  for (const QvvrCachedFile& f : scan.own) {
    files.insert(f.file);
    EXPECT_TRUE(std::filesystem::exists(dir + f.file)) << f.file;
    EXPECT_EQ(f.name.owner, "velmoraproc_0");
  }
  EXPECT_EQ(files.size(), scan.own.size());   // none listed twice
  EXPECT_EQ(scan_qvvr_cache_dir(dir, "velmoraproc_0").taken_over, 0u);
}

}  // namespace
