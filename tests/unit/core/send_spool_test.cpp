// The send spool: what is written comes back in order, each message done
// once, a file gone once all of its are; damage costs only what it touches
// and never stops the opening; the budget removes the oldest and counts them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/send_queue.h"
#include "core/send_spool.h"
#include "core/spool_file.h"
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

std::vector<queue_data_t> messages(const std::string& prefix, int count) {
  std::vector<queue_data_t> out;
  for (int i = 0; i < count; ++i) out.push_back(msg("HISDATA", prefix + std::to_string(i)));
  return out;
}

struct Read {
  std::vector<std::string> texts;  // "topic|body"
  std::vector<SpoolRef> refs;
};

// Everything the spool hands out, in order.
Read read_all(SendSpool& spool) {
  Read out;
  queue_data_t item;
  SpoolRef ref;
  while (spool.next(item, ref)) {
    out.texts.push_back(item.strTopic + "|" + item.strText);
    out.refs.push_back(ref);
  }
  return out;
}

std::vector<std::string> texts(const std::vector<queue_data_t>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item.strTopic + "|" + item.strText);
  return out;
}

std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void spit(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace

TEST(SendSpool, WhatIsWrittenComesBackInOrderAndEachMessageGoesOnce) {
  TempRoot root;
  const std::string dir = root.path() + "/spool";
  // Bodies with what a line-based format would break on; more messages
  // than one file holds.
  std::vector<queue_data_t> first = messages("b", static_cast<int>(kSpoolFileMessages) + 3);
  first[1].strText = "two\nlines\n";
  first[2].strText = std::string("nul\0byte", 8);
  first[3].strTopic = "LOG_topic";
  {
    SendSpool spool(dir);
    const SendSpool::WriteResult w = spool.write(first);
    EXPECT_EQ(w.messages, first.size());
    EXPECT_EQ(w.files, 2u);
    EXPECT_EQ(w.lost, 0u);
    // A later write sorts after the earlier one.
    EXPECT_EQ(spool.write({msg("RTDATA", "later")}).files, 1u);
  }
  std::vector<std::string> want = texts(first);
  want.push_back("RTDATA|later");

  // The next run: two messages go, then it ends (kill -9: no stop).
  {
    SendSpool spool(dir);
    EXPECT_EQ(spool.open().messages, want.size());
    const Read r = read_all(spool);
    ASSERT_EQ(r.texts, want);
    spool.done(r.refs[1]);
    spool.done(r.refs.back());  // the whole last file: removed
    spool.done(r.refs.back());  // twice is once
    EXPECT_EQ(spool.pending(), want.size() - 2);
    EXPECT_EQ(names(dir).size(), 3u);  // two files, the first one's done-list
  }
  // The run after it sends only what was not done yet, and writes after it.
  SendSpool spool(dir);
  EXPECT_EQ(spool.open().messages, want.size() - 2);
  EXPECT_EQ(spool.write({msg("PST", "newest")}).files, 1u);
  const Read r = read_all(spool);
  std::vector<std::string> rest = want;
  rest.erase(rest.begin() + 1);
  rest.back() = "PST|newest";
  ASSERT_EQ(r.texts, rest);
  for (const SpoolRef& ref : r.refs) spool.done(ref);
  EXPECT_EQ(spool.pending(), 0u);
  EXPECT_EQ(spool.bytes(), 0u);
  EXPECT_TRUE(names(dir).empty()) << names(dir).size();
}

// A file is read record by record: whatever damages some records, the
// intact ones before and after it still come back, and the file is named.
TEST(SendSpool, DamagedRecordsAreSkippedAndTheIntactOnesRead) {
  const std::string header = kSpoolHeader;
  std::vector<std::string> records;
  for (std::uint32_t i = 0; i < 5; ++i) records.push_back(encode_spool_record(i, msg("HIS", "m" + std::to_string(i))));
  const auto joined = [&](std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) out += records[i];
    return out;
  };
  std::string flipped = records[2];
  flipped[flipped.size() - 2] ^= 0x01;  // a body byte: the checksum fails
  std::string long_length = records[1];
  long_length[10] = 0x7F;  // a length that runs past the end of the file
  const struct {
    const char* name;
    std::string bytes;
    std::vector<std::string> want;
  } cases[] = {
      {"cut in the middle of the last record", header + joined(0, 4) + records[4].substr(0, 15),
       {"HIS|m0", "HIS|m1", "HIS|m2", "HIS|m3"}},
      {"a flipped byte in a middle record", header + joined(0, 2) + flipped + joined(3, 5),
       {"HIS|m0", "HIS|m1", "HIS|m3", "HIS|m4"}},
      {"garbage between records", header + joined(0, 2) + std::string(300, 'x') + joined(2, 5),
       {"HIS|m0", "HIS|m1", "HIS|m2", "HIS|m3", "HIS|m4"}},
      {"a length that lies", header + records[0] + long_length + joined(2, 5),
       {"HIS|m0", "HIS|m2", "HIS|m3", "HIS|m4"}},
      {"zeros over two records", header + records[0] + std::string(records[1].size() + records[2].size(), '\0') +
                                     joined(3, 5),
       {"HIS|m0", "HIS|m3", "HIS|m4"}},
  };
  for (const auto& c : cases) {
    TempRoot root;
    const std::string dir = root.path() + "/spool";
    fs::create_directories(dir);
    spit(dir + "/spool-00000000000000000001.msgs", c.bytes);
    FakeConsoleSink console;
    SendSpool spool(dir);
    const SendSpool::OpenResult opened = spool.open();
    EXPECT_EQ(opened.messages, c.want.size()) << c.name;
    EXPECT_EQ(opened.damaged, 1u) << c.name;
    const Read r = read_all(spool);
    EXPECT_EQ(r.texts, c.want) << c.name;
    EXPECT_NE(console.err().find("spool-00000000000000000001.msgs: 1 damaged stretch(es)"), std::string::npos)
        << c.name << ": " << console.err();
    // Sending the intact ones ends the file; the damage stays for the operator.
    for (const SpoolRef& ref : r.refs) spool.done(ref);
    EXPECT_EQ(names(dir), std::vector<std::string>{"spool-00000000000000000001.msgs.bad"}) << c.name;
    EXPECT_EQ(slurp(dir + "/spool-00000000000000000001.msgs.bad"), c.bytes) << c.name;
  }
}

// Nothing in the directory stops the opening: what cannot be read at all is
// set aside and named, and every other file is read.
TEST(SendSpool, FilesThatCannotBeReadAreSetAsideAndTheOthersRead) {
  TempRoot root;
  const std::string dir = root.path() + "/spool";
  {
    SendSpool writer(dir);
    ASSERT_EQ(writer.write({msg("A", "1")}).files, 1u);
    ASSERT_EQ(writer.write({msg("B", "2")}).files, 1u);
  }
  fs::create_directory(dir + "/spool-00000000000000000005.msgs");  // a directory named like one
  spit(dir + "/spool-00000000000000000006.msgs", "");               // zero bytes
  spit(dir + "/spool-00000000000000000007.msgs", "no spool at all\n");
  spit(dir + "/spool-00000000000000000003.msgs.tmp.1.0", std::string(kSpoolHeader) + encode_spool_record(0, msg("C", "x")));
  FakeConsoleSink console;
  SendSpool spool(dir);
  const SendSpool::OpenResult opened = spool.open();
  EXPECT_EQ(opened.bad_files, 3u);
  EXPECT_EQ(read_all(spool).texts, (std::vector<std::string>{"A|1", "B|2"}));
  for (const char* number : {"5", "6", "7"}) {
    const std::string name = "spool-0000000000000000000" + std::string(number) + ".msgs";
    EXPECT_TRUE(fs::exists(dir + "/" + name + ".bad")) << name;
    EXPECT_NE(console.err().find(name + " "), std::string::npos) << name << ": " << console.err();
  }
  EXPECT_NE(console.err().find("cannot be read (Is a directory)"), std::string::npos) << console.err();
  // New files go after every name there, set aside or not.
  EXPECT_EQ(spool.write({msg("D", "3")}).files, 1u);
  EXPECT_TRUE(fs::exists(dir + "/spool-00000000000000000008.msgs"));
}

// A done-list with a torn tail, stray or zero bytes never marks a message as
// sent that was not: only records that check count, and the list is
// rewritten so that later appends stay whole.
TEST(SendSpool, DoneListKeepsOnlyRecordsThatCheck) {
  const std::string done0 = encode_done_record(0), done2 = encode_done_record(2), done3 = encode_done_record(3);
  const struct {
    const char* name;
    std::string bytes;
    std::vector<std::string> left;  // what the next run still sends
  } cases[] = {
      {"a torn tail", done0 + done2.substr(0, 3), {"m1", "m2", "m3", "m4"}},
      {"stray bytes before later records", done0 + "\x01\x02\x03" + done2 + done3, {"m1", "m4"}},
      {"zero bytes", std::string(8, '\0') + done2, {"m0", "m1", "m3", "m4"}},
      {"only zero bytes", std::string(16, '\0'), {"m0", "m1", "m2", "m3", "m4"}},
  };
  for (const auto& c : cases) {
    TempRoot root;
    const std::string dir = root.path() + "/spool";
    {
      SendSpool writer(dir);
      ASSERT_EQ(writer.write(messages("m", 5)).files, 1u);
    }
    const std::string file = dir + "/spool-00000000000000000001.msgs";
    spit(file + ".done", c.bytes);
    FakeConsoleSink console;
    std::vector<SpoolRef> refs;
    {
      SendSpool spool(dir);
      spool.open();
      const Read r = read_all(spool);
      std::vector<std::string> bodies;
      for (const std::string& t : r.texts) bodies.push_back(t.substr(t.find('|') + 1));
      EXPECT_EQ(bodies, c.left) << c.name;
      EXPECT_NE(console.err().find("spool-00000000000000000001.msgs.done: "), std::string::npos)
          << c.name << ": " << console.err();
      spool.done(r.refs.front());  // appended after whole records only
    }
    SendSpool again(dir);
    EXPECT_EQ(again.open().messages, c.left.size() - 1) << c.name;
    EXPECT_EQ(slurp(file + ".done").size() % kDoneRecordBytes, 0u) << c.name;
  }
}

// Past the budget the oldest files go, and exactly what they held unsent is
// counted; a batch larger than the budget loses its own oldest.
TEST(SendSpool, TheBudgetRemovesTheOldestAndCountsThem) {
  TempRoot root;
  const std::string dir = root.path() + "/spool";
  const std::vector<queue_data_t> batch = messages(std::string(1000, 'x'), 10);  // about 10 KiB a file
  const std::uint64_t one_file = [&] {
    SendSpool probe(root.path() + "/probe");
    probe.write(batch);
    return probe.bytes();
  }();
  SendSpool spool(dir, one_file * 3);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(spool.write(batch).lost_older, 0u);
  // One message of the oldest file went already: 9 of it are lost.
  queue_data_t item;
  SpoolRef ref;
  ASSERT_TRUE(spool.next(item, ref));
  spool.done(ref);
  const SendSpool::WriteResult w = spool.write(batch);
  EXPECT_EQ(w.messages, 10u);
  EXPECT_EQ(w.lost_older, 9u);
  EXPECT_EQ(spool.pending(), 30u);
  EXPECT_LE(spool.bytes(), one_file * 3);
  // The message handed out of the removed file is only in memory now.
  EXPECT_FALSE(spool.keeps(ref));

  SendSpool small(root.path() + "/small", one_file / 2);
  const SendSpool::WriteResult too_big = small.write(batch);
  EXPECT_EQ(too_big.messages + too_big.lost, batch.size());
  EXPECT_EQ(too_big.lost, batch.size());
  EXPECT_FALSE(too_big.error.empty());
}

// A spool the previous release wrote is still sent: its messages not yet
// done come back, in order; a cut one keeps its intact messages and a copy.
TEST(SendSpool, ThePreviousReleasesFilesAreRead) {
  TempRoot root;
  const std::string dir = root.path() + "/spool";
  fs::create_directories(dir);
  const std::string old = std::string(kOldSpoolHeader) + "3 2\nHISa1\n3 2\nHISa2\n3 2\nHISa3\n";
  spit(dir + "/spool-00000000000000000001.msgs", old);
  const std::uint32_t done_index = 1;
  spit(dir + "/spool-00000000000000000001.msgs.done", std::string(reinterpret_cast<const char*>(&done_index), 4));
  spit(dir + "/spool-00000000000000000002.msgs", std::string(kOldSpoolHeader) + "3 2\nHISb1\n3 2\nHI");
  FakeConsoleSink console;
  SendSpool spool(dir);
  EXPECT_EQ(spool.open().messages, 3u);
  EXPECT_EQ(read_all(spool).texts, (std::vector<std::string>{"HIS|a1", "HIS|a3", "HIS|b1"}));
  EXPECT_TRUE(fs::exists(dir + "/spool-00000000000000000002.msgs.bad"));
  EXPECT_FALSE(fs::exists(dir + "/spool-00000000000000000001.msgs.done"));
  EXPECT_NE(console.err().find("written by the previous release"), std::string::npos) << console.err();
}
