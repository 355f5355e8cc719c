// The send spool: what a stop writes is read back in order by the next run,
// each message done once, a file gone once all of its are; a file that is
// not one is put aside, temporaries are never read.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/send_queue.h"
#include "core/send_spool.h"
#include "support/fake_console.h"
#include "support/temp_root.h"

namespace fs = std::filesystem;

namespace {

queue_data_t msg(const std::string& topic, const std::string& text) {
  queue_data_t item;
  item.strTopic = topic;
  item.strText = text;
  return item;
}

struct Loaded {
  std::vector<queue_data_t> items;
  std::vector<SpoolRef> refs;
};

Loaded load(SendSpool& spool) {
  Loaded out;
  spool.load([&out](queue_data_t item, SpoolRef ref) {
    out.items.push_back(std::move(item));
    out.refs.push_back(ref);
  });
  return out;
}

std::vector<std::string> texts(const Loaded& l) {
  std::vector<std::string> out;
  for (const auto& item : l.items) out.push_back(item.strTopic + "|" + item.strText);
  return out;
}

std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

TEST(SendSpool, WhatAStopWritesComesBackInOrderAndEachMessageGoesOnce) {
  TempRoot root;
  const std::string dir = root.path() + "/spool";
  // Bodies with what a line-based format would break on; more messages
  // than one file holds.
  std::vector<queue_data_t> first;
  for (std::size_t i = 0; i < kSpoolFileMessages + 3; ++i) first.push_back(msg("HISDATA", "b" + std::to_string(i)));
  first[1].strText = "two\nlines\n";
  first[2].strText = std::string("nul\0byte", 8);
  first[3].strTopic = "LOG_topic";
  {
    SendSpool spool(dir);
    const SendSpool::WriteResult w = spool.write(first);
    EXPECT_EQ(w.messages, first.size());
    EXPECT_EQ(w.files, 2u);
    EXPECT_EQ(w.lost, 0u);
    // A later stop's spool sorts after the earlier one.
    EXPECT_EQ(spool.write({msg("RTDATA", "later")}).files, 1u);
  }
  std::vector<std::string> want;
  for (const auto& item : first) want.push_back(item.strTopic + "|" + item.strText);
  want.push_back("RTDATA|later");

  // The next run: two messages go, then it ends (kill -9: no stop).
  {
    SendSpool spool(dir);
    const Loaded l = load(spool);
    ASSERT_EQ(texts(l), want);
    EXPECT_EQ(spool.pending(), want.size());
    spool.done(l.refs[1]);
    spool.done(l.refs.back());  // the whole last file: removed
    spool.done(l.refs.back());  // twice is once
    EXPECT_EQ(spool.pending(), want.size() - 2);
    EXPECT_EQ(names(dir).size(), 3u);  // two files, the first one's done-list
  }
  // The run after it sends only what was not done yet.
  SendSpool spool(dir);
  const Loaded l = load(spool);
  std::vector<std::string> rest = want;
  rest.erase(rest.begin() + 1);
  rest.pop_back();
  ASSERT_EQ(texts(l), rest);
  for (const SpoolRef& ref : l.refs) spool.done(ref);
  EXPECT_EQ(spool.pending(), 0u);
  EXPECT_TRUE(names(dir).empty()) << names(dir).size();
}

TEST(SendSpool, AFileThatIsNoSpoolIsPutAsideAndTemporariesAreNotRead) {
  TempRoot root;
  const std::string dir = root.path() + "/spool";
  SendSpool writer(dir);
  ASSERT_EQ(writer.write({msg("A", "1")}).files, 1u);
  ASSERT_EQ(writer.write({msg("B", "2")}).files, 1u);
  const std::vector<std::string> files = names(dir);
  ASSERT_EQ(files.size(), 2u);
  // The first file cut short (disk trouble); a crashed writer's temporary.
  fs::resize_file(fs::path(dir) / files[0], fs::file_size(fs::path(dir) / files[0]) - 1);
  std::ofstream(fs::path(dir) / (files[1] + ".tmp.1.0")) << "velmora send spool 1\n1 1\nCX\n";
  FakeConsoleSink console;
  SendSpool spool(dir);
  const Loaded l = load(spool);
  EXPECT_EQ(texts(l), (std::vector<std::string>{"B|2"}));
  EXPECT_TRUE(fs::exists(fs::path(dir) / (files[0] + ".bad")));
  EXPECT_NE(console.err().find("is not a spool file, moved aside"), std::string::npos) << console.err();
}
