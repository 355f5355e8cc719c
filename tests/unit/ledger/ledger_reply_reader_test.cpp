#include "ledger/ledger_reply_reader.h"

#include <gtest/gtest.h>

#include <malloc.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ledger/ledger_download.h"
#include "ledger/ledger_text_check.h"

using nlohmann::json;

namespace {

// What a reply makes the load do, one text per entry: "id/point,point" for a
// terminal taken, "-" for an element that is no object, "x<id>" for an id
// dropped, "?<id>" for a process number that does not read, "!<id>" for a
// text past its limit.
std::vector<std::string> shown(const LedgerReply& r) {
  std::vector<std::string> out;
  for (const auto& e : r.entries) {
    switch (e.kind) {
      case LedgerEntry::not_an_object: out.push_back("-"); break;
      case LedgerEntry::drop: out.push_back("x" + e.record.terminal_id); break;
      case LedgerEntry::unreadable: out.push_back("?" + e.record.terminal_id); break;
      case LedgerEntry::too_long: out.push_back("!" + e.record.terminal_id); break;
      case LedgerEntry::terminal: {
        std::string s = e.record.terminal_id + "/";
        for (const auto& p : e.record.line) {
          s += p.monitor_id + (p.PT1 != 0 ? "(" + std::to_string(int(p.PT1)) + ")" : "") + ",";
        }
        out.push_back(s);
        break;
      }
    }
  }
  return out;
}

LedgerReply read(const std::string& text, LedgerShare share = nullptr) {
  LedgerReply r;
  std::string error;
  EXPECT_TRUE(read_ledger_reply(text, &ledger_terminal_from_json, share, r, error)) << error;
  return r;
}

TEST(LedgerReplyReader, KeepsWhatTheFrontReadsAndSkipsTheRest) {
  const struct {
    const char* name;
    std::string text;
    bool usable;
    std::string code, msg;
    std::vector<std::string> items;
  } cases[] = {
      {"plain", R"({"code":"200","msg":"ok","data":[{"id":"T1","monitorData":[{"id":"P1","pt1":10}]}]})", true,
       "200", "ok", {"T1/P1(10),"}},
      {"members outside data are skipped whatever they hold",
       R"({"extra":[{"id":"X","data":[{"id":"Y"}]},[[1]]],"data":[{"id":"T1"}],"more":{"data":[{"id":"Z"}]}})",
       true, "not found", "not found", {"T1/"}},
      {"code and msg of other types", R"({"code":200,"msg":{"a":[1,2],"b":{}},"data":[{"id":"T1"}]})", true,
       "200", "object of 2", {"T1/"}},
      {"elements that are no object stay in their place", R"({"data":[1,[{"id":"A"}],{"id":"T2"},null]})", true,
       "not found", "not found", {"-", "-", "T2/", "-"}},
      {"only scalars of data", R"({"data":[1,"x"]})", false, "not found", "not found", {"-", "-"}},
      {"a key again in another object or at another level",
       R"({"a":{"k":1,"a":[{"k":2},{"k":3}]},"b":{"k":1,"a":2},"data":[{"id":"A","data":1},)"
       R"({"id":"B","monitorData":[{"id":"p","k":1},{"id":"q","k":1}]}]})",
       true, "not found", "not found", {"A/", "B/p,q,"}},
      {"no object", R"([{"data":[{"id":"T1"}]}])", false, "not found", "not found", {}},
      {"points: objects only, ten at most",
       R"({"data":[{"id":"T","monitorData":[1,{"id":"a"},"x",{"id":"b"},{"id":"c"},
       {"id":"d"},{"id":"e"},{"id":"f"},{"id":"g"},{"id":"h"},{"id":"i"},{"id":"j"},{"id":"k"}]}]})",
       true, "not found", "not found", {"T/a,b,c,d,e,f,g,h,i,j,"}},
      {"nested members read as missing", R"({"data":[{"id":{"x":1},"monitorData":[{"id":[1],"pt1":{"v":2}}]}]})",
       true, "not found", "not found", {"N/A/N/A,"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const LedgerReply r = read(c.text);
    EXPECT_EQ(r.usable(), c.usable);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.msg, c.msg);
    EXPECT_EQ(shown(r), c.items);
  }
}

TEST(LedgerReplyReader, RefusesWhatTheWholeTreeRefuses) {
  const std::string deep = std::string(64, '[') + std::string(64, ']');
  const std::string too_deep = std::string(65, '[') + std::string(65, ']');
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {"", "parse error"},
      {R"({"data":[{"id":"T1"}])", "parse error"},
      {R"({"data":[{"id":"T1"}]} x)", "parse error"},
      {R"({"x":1e400,"data":[{"id":"T1"}]})", "406"},
      {R"({"x":)" + too_deep + R"(,"data":[{"id":"T1"}]})", "nested deeper than 64 levels"},
      // A key named twice in any object, named as the whole-tree reading
      // names it: the reply would otherwise mean whichever value came last.
      {R"({"data":[{"id":"OLD"}],"data":[{"id":"NEW"}]})", "parse error: duplicate key \"data\""},
      {R"({"data":[{"id":"OLD"}],"data":{"id":"X"}})", "duplicate key \"data\""},
      {R"({"msg":1,"msg":"m","data":[{"id":"T1"}]})", "duplicate key \"msg\""},
      {R"({"data":[{"id":"T","monitorData":[{"id":"gone"}],"monitorData":[{"id":"a"}]}]})",
       "duplicate key \"monitorData\""},
      {R"({"data":[{"id":"T","monitorData":[{"id":"a","pt1":1,"pt1":2}]}]})", "duplicate key \"pt1\""},
      {R"({"data":[{"id":"T1"}],"extra":[{"x":{"s":1,"s":2}}]})", "duplicate key \"s\""},
      {R"({"data":[{"id":"T1","id":"T2"}]})", "duplicate key \"id\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    LedgerReply r;
    std::string error;
    EXPECT_FALSE(read_ledger_reply(c.text, &ledger_terminal_from_json, nullptr, r, error));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
  }
  LedgerReply r;
  std::string error;
  EXPECT_TRUE(read_ledger_reply(R"({"x":)" + deep.substr(1, 126) + R"(,"data":[]})", &ledger_terminal_from_json,
                                nullptr, r, error))
      << error;
}

TEST(LedgerReplyReader, ElementsPastTheCapAreCountedNotKept) {
  std::string text = R"({"data":[)";
  for (size_t i = 0; i < kMaxLedgerItems + 3; ++i) text += R"({"id":"T)" + std::to_string(i) + R"("},)";
  text.back() = ']';
  text += "}";
  const LedgerReply r = read(text);
  EXPECT_EQ(r.entries.size(), kMaxLedgerItems);
  EXPECT_EQ(r.skipped, 3u);
  EXPECT_EQ(r.entries.back().record.terminal_id, "T" + std::to_string(kMaxLedgerItems - 1));
}

// The share: terminals whose "node" is odd. Taken in the order of "data".
LedgerOwner odd_nodes(const terminal_dev& t) {
  if (t.processNo == "N/A" || t.processNo.empty()) return LedgerOwner::unreadable;
  return std::stoi(t.processNo) % 2 == 1 ? LedgerOwner::this_process : LedgerOwner::other_process;
}

// The cap counts the terminals of this process's share, not every element:
// a reply of 100 000 terminals whose share lies past the first 20 000 keeps
// that share, and only it.
TEST(LedgerReplyReader, TheCapCountsThisProcesssShare) {
  std::string text = R"({"data":[)";
  for (size_t i = 0; i < 100000; ++i) {
    const int node = i < 60000 ? 2 : 1;
    text += R"({"id":"T)" + std::to_string(i) + R"(","node":)" + std::to_string(node) + "},";
  }
  text.back() = ']';
  text += "}";
  const LedgerReply r = read(text, &odd_nodes);
  EXPECT_TRUE(r.usable());
  EXPECT_EQ(r.terminal_objects, 100000u);
  EXPECT_EQ(r.entries.size(), kMaxLedgerItems);
  EXPECT_EQ(r.skipped, 20000u);
  EXPECT_EQ(r.entries.front().record.terminal_id, "T60000");
  EXPECT_EQ(r.entries.front().index, 60000u);

  // Another process's element with an id taken before drops it, as a later
  // element with the same id always did; what is not taken is said.
  const LedgerReply dup = read(R"({"data":[{"id":"A","node":1},{"id":"B","node":2},7,{"id":"A","node":2},)"
                               R"({"id":"C"},{"id":"A","node":3},{"id":"L","node":1,"name":")" +
                                   std::string(kMaxLedgerTextBytes + 1, 'n') + R"("}]})",
                               &odd_nodes);
  EXPECT_EQ(shown(dup), (std::vector<std::string>{"A/", "-", "xA", "?C", "A/", "!L"}));
  EXPECT_EQ(dup.entries[5].why, "name (1025 bytes)");
}

TEST(LedgerReplyReader, MembersOutsideDataTakeNoMemory) {
  // 40 MB of small objects outside "data": the whole tree would take
  // several hundred MiB; the pass must not grow the heap by more than a few.
  std::string text = R"({"code":"200","history":[)";
  const std::string obj = R"({"id":"H0000001","name":"history","value":12.5,"tags":["a","b"]},)";
  while (text.size() < 40'000'000) text += obj;
  text.back() = ']';
  text += R"(,"data":[{"id":"T1","monitorData":[{"id":"P1"}]}]})";
  const size_t before = mallinfo2().uordblks;
  size_t peak = 0;
  struct Probe {
    static terminal_dev read(const json& item) {
      peak_seen() = std::max(peak_seen(), mallinfo2().uordblks);
      return ledger_terminal_from_json(item);
    }
    static size_t& peak_seen() {
      static size_t p = 0;
      return p;
    }
  };
  LedgerReply r;
  std::string error;
  ASSERT_TRUE(read_ledger_reply(text, &Probe::read, nullptr, r, error)) << error;
  peak = Probe::peak_seen();
  EXPECT_EQ(shown(r), std::vector<std::string>{"T1/P1,"});
  EXPECT_LT(peak - before, 1u << 20);
}

}  // namespace
