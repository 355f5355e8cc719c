// The replies that answer a cloud-control read: acceptance by busy type and
// count, what is kept in the ledger, and the JSON answers.
#include <gtest/gtest.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/ledger_records.h"
#include "core/send_queue.h"
#include "device/device_state.h"
#include "mq/device_value_replies.h"
#include "support/fake_console.h"
#include "support/scoped_override.h"

using nlohmann::json;

namespace {

// Only the fields the reply shows are filled. The test expects DZ_Default and DZ_Min to come out
// as 0.0 from the struct's own initial values.
DZ_TAB_STRUCT description(short num, const char* name, float max) {
  DZ_TAB_STRUCT d;
  d.LN_Num = 1;
  d.DZ_Num = num;
  std::strncpy(d.DZ_Name, name, sizeof d.DZ_Name - 1);
  d.DZ_Type = 2;
  d.DZ_Max = max;
  std::strncpy(d.DZ_UNIT, "kV", sizeof d.DZ_UNIT - 1);
  return d;
}

// Callers pass names and units padded with spaces so the reply can be checked for trimming, as
// with "Ratio  " becoming "Ratio" and "A  " becoming "A".
NameFixValue internal_info(const char* name, std::uint16_t type, std::uint16_t max, std::uint16_t def) {
  NameFixValue n;
  std::strncpy(n.name, name, sizeof n.name);
  n.value_type = type;
  n.max_value = max;
  n.default_value = def;
  std::strncpy(n.unit, "A  ", sizeof n.unit);
  return n;
}

DZ_kzz_bit word(const char* name) {
  DZ_kzz_bit w;
  std::strncpy(w.name, name, sizeof w.name);
  return w;
}

class DeviceValueReplies : public testing::Test {
 protected:
  // This sets up one terminal, T1, with a single monitor line whose logical_device_seq "03" is
  // what point number 3 matches. It locks ledgermtx because the functions under test read
  // terminal_devlist under that mutex.
  void SetUp() override {
    terminal_dev t;
    t.terminal_id = "T1";
    t.addr_str = "001a2b3c4d5e";
    ledger_monitor m;
    m.logical_device_seq = "03";
    t.line.push_back(m);
    std::lock_guard lk(ledgermtx);
    terminal_devlist = {t};
  }
  // Both the ledger and the send queue are emptied so no reply or busy state carries into the next
  // test.
  void TearDown() override {
    std::lock_guard lk(ledgermtx);
    terminal_devlist.clear();
    std::lock_guard lq(queue_data_list_mutex);
    queue_data_list.clear();
  }
  // The guid "g" set here is what the reply echoes. The count is how many more parts must arrive
  // before the command is answered, as each accepted save or reply lowers it by one.
  static void busy(int type, int count) {
    std::lock_guard lk(ledgermtx);
    terminal_devlist[0].guid = "g";
    terminal_devlist[0].busytype = type;
    terminal_devlist[0].busycount = count;
  }
  static terminal_dev t1() {
    std::lock_guard lk(ledgermtx);
    return terminal_devlist[0];
  }
  // The queue is drained while it is read, so each call sees only the replies queued since the
  // previous call.
  static std::vector<json> taken() {
    std::vector<json> out;
    std::lock_guard lk(queue_data_list_mutex);
    for (const auto& q : queue_data_list) out.push_back(json::parse(q.strText));
    queue_data_list.clear();
    return out;
  }

  // Replies are queued under this topic. The tests inspect only their JSON text.
  ScopedOverride<std::string> topic_{Topic_Reply_Topic, "reply_topic"};
};

TEST_F(DeviceValueReplies, FixedValueReadStepsTwoOneZeroAndAnswersWithTheShorterList) {
  busy(READING_FIXEDVALUE, 2);
  FakeConsoleSink console;
  // With the count at 2 the values have not arrived, so the reply is refused and logged instead of
  // being sent with descriptions alone.
  EXPECT_EQ(send_set_value_reply("T1", 3, {description(1, "a", 1)}), 0);  // values not in yet
  EXPECT_NE(console.err().find("device not in READING_FIXEDVALUE state."),
            std::string::npos);
  // A wrong point number, or the unknown terminal T9, is rejected without touching busycount,
  // which stays at 2 until the next line.
  EXPECT_EQ(save_set_value("T1", 4, {1}), 0);  // no such point
  EXPECT_EQ(save_set_value("T9", 3, {1}), 0);
  EXPECT_EQ(save_set_value("T1", 3, {1.5f, 2, 3, 4, 5}), 1);  // "03" is point 3
  EXPECT_EQ(t1().busycount, 1);
  console.clear();
  // Three descriptions against five stored values: the reply emits the shorter count, 3, and warns
  // on stdout.
  EXPECT_EQ(send_set_value_reply("T1", 3, {description(1, "a", 10), description(2, "b", 20), description(3, "c", 30)}),
            1);
  EXPECT_NE(console.out().find(
                "warn: dz_info size(3) != set_values size(5), will emit 3 items."),
            std::string::npos);
  const auto r = taken();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["guid"], "g");
  EXPECT_EQ(r[0]["Dev_mac"], normalize_mac("001a2b3c4d5e"));
  const json& d = r[0]["Detail"];
  EXPECT_EQ(d["Code"], 200);
  EXPECT_EQ(d["Type"], 8454);
  EXPECT_EQ(d["Msg"]["Cldid"], 3);
  EXPECT_EQ(d["Msg"]["DataType"], 12);
  ASSERT_EQ(d["Msg"]["DataArray"].size(), 3u);
  EXPECT_EQ(d["Msg"]["DataArray"][0],
            json::parse(R"({"DZ_Default":0.0,"DZ_Max":10.0,"DZ_Min":0.0,"DZ_Name":"a","DZ_Num":1,"DZ_Type":2,
                            "DZ_UNIT":"kV","DZ_Value":1.5,"LN_Num":1})"));
  // Finishing clears busytype, busycount, guid and the consumed set_values. The dz_info
  // descriptions stay in the ledger.
  const terminal_dev t = t1();
  EXPECT_EQ(t.busycount, 0);
  EXPECT_EQ(t.busytype, 0);
  EXPECT_EQ(t.guid, "");
  EXPECT_TRUE(t.line[0].set_values.empty());
  EXPECT_EQ(t.line[0].dz_info.size(), 3u);

  // Descriptions without values: kept, nothing sent, the read stays busy.
  busy(READING_FIXEDVALUE, 1);
  EXPECT_EQ(send_set_value_reply("T1", 3, {description(1, "a", 1)}), 0);
  EXPECT_TRUE(taken().empty());
  EXPECT_EQ(t1().busycount, 1);
}

TEST_F(DeviceValueReplies, InternalValueReadBuildsElementsWithTheirControlWordBits) {
  // The count of 3 covers values, then info, then the reply. Sending info first is refused and
  // leaves the count unchanged.
  busy(READING_INTERFIXEDVALUE, 3);
  EXPECT_EQ(save_internal_info("T1", {}), 0);  // out of order
  EXPECT_EQ(save_internal_value("T1", {7, 8, 9}), 1);
  EXPECT_EQ(save_internal_info("T1", {internal_info("Ratio  ", 1, 12345, 250), internal_info("Mode", 2, 12345, 5),
                                      internal_info("Flags", 2, 3, 0xFFFF)}),
            1);
  // Element 0 has type 1 and takes no control-word bits, so words 0..15 ("W") never reach the
  // answer.
  std::vector<DZ_kzz_bit> words(20, word("W"));
  words[16] = word("A");
  words[17] = word("B");
  words[18] = word(" ");  // empty once trimmed: the list stops here
  words[19] = word("D");
  // Element 1 (default 5 = 101b) takes words 16..31: A on, B off, stop.
  EXPECT_EQ(send_internal_value_reply("T1", words), 1);
  const auto r = taken();
  ASSERT_EQ(r.size(), 1u);
  const json& d = r[0]["Detail"];
  EXPECT_FALSE(d.contains("Code"));
  EXPECT_EQ(d["Msg"]["DataType"], 13);
  const json& items = d["Msg"]["DataArray"];
  ASSERT_EQ(items.size(), 3u);
  // The expected 123 and 2 are max 12345 and default 250 with their last two digits dropped, which
  // applies to the type 1 element only. Element 1, of type 2, keeps 12345.
  EXPECT_EQ(items[0]["maxvalue"], 123);
  EXPECT_EQ(items[0]["value"], 2);
  EXPECT_EQ(items[0]["describe"], "Ratio");
  EXPECT_EQ(items[0]["unit"], "A");
  EXPECT_EQ(items[0]["property"], json::parse("[{}]"));
  EXPECT_EQ(items[0]["dev_type"], "T1");
  EXPECT_EQ(items[0]["Internal_Value"], 7.0);
  EXPECT_EQ(items[1]["maxvalue"], 12345);
  EXPECT_EQ(items[1]["sort"], 2);
  EXPECT_EQ(items[1]["property"], json::parse(R"([{"bit0":"","bit1":"","describe":"A","flag":"1","type_num":0},
                                                  {"bit0":"","bit1":"","describe":"B","flag":"0","type_num":1}])"));
  // Element 2 would start at word 32, but only 20 words exist, so its property list is the single
  // empty object.
  EXPECT_EQ(items[2]["property"], json::parse("[{}]"));  // no words left for element 2
  EXPECT_EQ(items[0]["property"].size(), 1u);
  // The values and info lists are consumed by the reply, while the control words stay stored.
  const terminal_dev t = t1();
  EXPECT_EQ(t.busycount, 0);
  EXPECT_TRUE(t.internal_values.empty());
  EXPECT_TRUE(t.dz_internal_info_list.empty());
  EXPECT_EQ(t.control_words.size(), 20u);
}

TEST_F(DeviceValueReplies, DirectoryListingAnswersOnceAndEndsTheCommand) {
  tag_dir_info dir{};
  std::strcpy(dir.name, "comtrade");
  tag_dir_info file{};
  file.kind = 2;
  std::strcpy(file.name, "a.cfg");
  // The size exceeds the signed 32-bit range and is expected unchanged in the JSON. The
  // zero-initialised kind of dir reports "dir", and kind 2 reports "file".
  file.size = 4000000000u;
  EXPECT_EQ(send_file_list("T1", {dir, file}), 0);  // not asked for
  busy(READING_FILEMENU, 1);
  // The first listing answers and ends the command, so the later empty listing finds nothing
  // pending and returns 0.
  EXPECT_EQ(send_file_list("T1", {dir, file}), 1);
  EXPECT_EQ(send_file_list("T1", {}), 0);
  const auto r = taken();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["Detail"], json::parse(R"({"Code":200,"Msg":{"DirInfo":[{"Name":"comtrade","Size":0,"Type":"dir"},
                                            {"Name":"a.cfg","Size":4000000000,"Type":"file"}]},"Type":8497})"));
  EXPECT_EQ(t1().busycount, 0);
  EXPECT_EQ(t1().guid, "");
}

}  // namespace

namespace {

// Terminals name their files and values in GBK: the answer carries the same
// names in UTF-8 and is built whatever bytes come (one that converts from
// neither is written as \xNN).
TEST_F(DeviceValueReplies, DeviceTextsReachTheAnswerAsUtf8) {
  FakeConsoleSink console;
  tag_dir_info gbk{};
  std::strcpy(gbk.name, "\xb2\xe2\xca\xd4.cfg");   // "测试.cfg" in GBK
  gbk.kind = 2;
  tag_dir_info broken{};
  std::strcpy(broken.name, "a\xff.dat");
  busy(READING_FILEMENU, 1);
  ASSERT_EQ(send_file_list("T1", {gbk, broken}), 1);
  const auto r = taken();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["Detail"]["Msg"]["DirInfo"][0]["Name"], "测试.cfg");
  EXPECT_EQ(r[0]["Detail"]["Msg"]["DirInfo"][1]["Name"], "a\\xff.dat");
  EXPECT_EQ(t1().busycount, 0);

  // The same for a fixed-value description and its unit.
  busy(READING_FIXEDVALUE, 2);
  // Values are saved first so the single description below can complete the read, with the count
  // going from 2 to 1 to 0.
  ASSERT_EQ(save_set_value("T1", 3, {1.5f}), 1);
  DZ_TAB_STRUCT d = description(1, "\xb5\xe7\xd1\xb9", 10.0f);   // "电压"
  std::strncpy(d.DZ_UNIT, "\xb0\xb2", sizeof d.DZ_UNIT - 1);     // "安"
  ASSERT_EQ(send_set_value_reply("T1", 3, {d}), 1);
  const auto v = taken();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0]["Detail"]["Msg"]["DataArray"][0]["DZ_Name"], "电压");
  EXPECT_EQ(v[0]["Detail"]["Msg"]["DataArray"][0]["DZ_UNIT"], "安");
}

}  // namespace
