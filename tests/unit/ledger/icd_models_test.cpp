/*
 * Tests the ICD model lookup and download against a fake transport installed in SetUp. Requests to
 * the "icd" URL get icd_reply, and every other URL gets file_reply with file_status. Each request
 * is recorded in calls so tests can check URLs, queries and bodies. The fixture saves and restores
 * the web URLs, ICD_FLAG and isdelta_flag, and TearDown clears the transport and the shared
 * xmlinfo_list, xmlinfo_list2 and terminal_devlist so no test sees another's state. Downloaded
 * files land under a TempRoot and are read back with read().
 */
#include "ledger/icd_models.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "core/config.h"
#include "core/ledger_records.h"
#include "ledger/device_model.h"
#include "ledger/web_client.h"
#include "support/scoped_override.h"
#include "support/temp_root.h"

using nlohmann::json;

namespace {

// One recorded request; an empty body is how the tests recognise a GET.
struct Call {
  std::string url, query, body;
};

// A fake ICD service and file download: routes by URL.
class IcdModels : public ::testing::Test {
 protected:
  // Constructed before SetUp runs, so the globals' values are saved first and put back when the
  // fixture is destroyed.
  ScopedOverride<std::string> web_icd_{WEB_ICD};
  ScopedOverride<std::string> web_download_{WEB_FILEDOWNLOAD};
  ScopedOverride<std::string> icd_flag_{ICD_FLAG};
  ScopedOverride<int> delta_{isdelta_flag};
  void SetUp() override {
    WEB_ICD = "icd";
    WEB_FILEDOWNLOAD = "download";
    set_json_transport_for_test([this](const std::string& url, const std::string& query, const std::string& body,
                                       std::string& reply) -> long {
      calls.push_back({url, query, body});
      if (url == "icd") {
        reply = icd_reply;
        // An empty icd_reply makes the call report status 0, which the code under test treats as a
        // failed request.
        return reply.empty() ? 0 : 200;
      }
      reply = file_reply;
      return file_status;
    });
  }
  void TearDown() override {
    set_json_transport_for_test({});
    xmlinfo_list.clear();
    xmlinfo_list2.clear();
    // terminal_devlist is shared, so it is cleared under ledgermtx, the same lock the tests take
    // to fill it.
    std::lock_guard<std::mutex> lock(ledgermtx);
    terminal_devlist.clear();
  }
  std::string read(const std::string& rel) {
    std::ifstream in(root.path() + "/" + rel);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  TempRoot root;
  std::vector<Call> calls;
  std::string icd_reply;
  std::string file_reply = "<Model><IED name=\"X\"/></Model>";
  long file_status = 200;
};

// Builds one element of the ICD service's data array. filePath holds a slash and a space, so the
// download query must encode both: "icd/M1 v1.xml" becomes "filePath=icd%2FM1%20v1.xml".
json model(const std::string& id, const std::string& type, const std::string& time = "t1") {
  return {{"id", id}, {"devType", type}, {"fileName", id + ".xml"}, {"filePath", "icd/" + id + " v1.xml"},
          {"updateTime", time}};
}

TEST(ModelId, OnlyPlainFileNames) {
  for (const char* ok : {"MDL-1", "a_b.c", "X"}) EXPECT_TRUE(is_valid_model_id(ok)) << ok;
  // Rejected ids cover empty and dot names, path separators, spaces, a newline and a non-ASCII
  // letter.
  for (const char* bad : {"", ".", "..", "../x", "a/b", "a b", "x\n", "é"}) EXPECT_FALSE(is_valid_model_id(bad)) << bad;
}

TEST_F(IcdModels, ReplyParsingDropsUnusableIds) {
  // Besides A and two Bs, the array holds a path-like id, an element with no id, a numeric id and
  // a bare number; only A and B survive.
  json data = json::array({model("B", "PQ"), model("../evil", "PQ"), model("A", "PQ"), {{"devType", "PQ"}},
                           {{"id", 7}}, 5});
  // data[2] is model A; its numeric fileName is read as an empty string, not as a reason to drop
  // A.
  data[2]["fileName"] = 12;
  data.push_back(model("B", "PQ2"));
  icd_reply = json{{"code", 200}, {"data", data}}.dump();
  IcdModelMap models;
  // The stale entry checks that the map is emptied before the reply fills it.
  models["stale"] = std::make_unique<icd_model>();
  ASSERT_EQ(parse_model_web(models, "[]"), 0);
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models["A"]->file_name, "");   // not a string
  EXPECT_EQ(models["B"]->tmnl_type, "PQ2");   // later duplicate replaces

  // A reply that is an array rather than an object still returns 0 but leaves the map empty.
  icd_reply = "[1]";
  EXPECT_EQ(parse_model_web(models, "[]"), 0);
  EXPECT_TRUE(models.empty());
}

TEST_F(IcdModels, ThreeFailedAttempts) {
  // Three ways a reply fails: empty (status 0), text that does not parse, and a number out of
  // double range. Each is requested three times and then gives 1.
  for (const char* reply : {"", "not json", R"({"data":[{"id":1e400}]})"}) {
    calls.clear();
    icd_reply = reply;
    IcdModelMap models;
    EXPECT_EQ(parse_model_web(models, "[]"), 1);
    EXPECT_EQ(calls.size(), 3u);
  }
  // The last failing reply is still in place, so the single-type lookup finds no model and returns
  // an empty id.
  EXPECT_EQ(parse_model_cfg_web_one("PQ"), "");
}

TEST_F(IcdModels, OneTypeDownloadsSmallestIdThroughEncodedQuery) {
  // Two models of one type arrive with M2 first; the smaller id M1 is chosen. The quotes in the
  // type check that it is JSON-escaped in the request body.
  icd_reply = json{{"data", {model("M2", "PQ \"S\""), model("M1", "PQ \"S\"")}}}.dump();
  EXPECT_EQ(parse_model_cfg_web_one("PQ \"S\""), "M1");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].body, R"(["PQ \"S\""])");
  EXPECT_EQ(calls[1].url, "download");
  EXPECT_EQ(calls[1].query, "filePath=icd%2FM1%20v1.xml");
  EXPECT_EQ(calls[1].body, "");   // a GET
  EXPECT_EQ(read("dat/M1.xml"), file_reply);
  ASSERT_TRUE(xmlinfo_list.count("PQ \"S\""));
  EXPECT_EQ(xmlinfo_list["PQ \"S\""]->xmlbase.MODEL_ID, "M1");
  EXPECT_EQ(xmlinfo_list["PQ \"S\""]->xmlbase.updatetime, "t1");
  EXPECT_TRUE(xmlinfo_list2.empty());

  // An empty data list means no model for the type, so no id is returned.
  icd_reply = R"({"data":[]})";
  EXPECT_EQ(parse_model_cfg_web_one("PQ"), "");
}

TEST_F(IcdModels, FailedDownloadKeepsOldFileAndRetriesLater) {
  // An existing file that failed downloads must not overwrite.
  root.write("dat/M1.xml", "<Old/>");
  // With isdelta_flag set, the download also records the type in xmlinfo_list2.
  isdelta_flag = 1;
  struct Case {
    long status;
    const char* body;
  } failures[] = {{500, "<Model/>"}, {200, ""}, {200, "not xml <"}, {404, ""}};
  for (const auto& f : failures) {
    file_status = f.status;
    file_reply = f.body;
    download_xml_for_icd("M1", "PQ", "icd/M1.xml", "M1.xml", "t2");
    EXPECT_EQ(read("dat/M1.xml"), "<Old/>") << f.status << " " << f.body;
    EXPECT_EQ(xmlinfo_list["PQ"]->xmlbase.updatetime, "");
    EXPECT_TRUE(xmlinfo_list["PQ"]->updataflag);
  }
  ASSERT_TRUE(xmlinfo_list2.count("PQ"));

  file_status = 200;
  file_reply = "<New/>";
  download_xml_for_icd("M1", "PQ", "icd/M1.xml", "M1.xml", "t2");
  EXPECT_EQ(read("dat/M1.xml"), "<New/>");
  EXPECT_EQ(xmlinfo_list2["PQ"]->xmlbase.updatetime, "t2");

  // The same update time again clears updataflag; a new time sets it.
  download_xml_for_icd("M1", "PQ", "icd/M1.xml", "M1.xml", "t2");
  EXPECT_FALSE(xmlinfo_list["PQ"]->updataflag);   // unchanged update time
  download_xml_for_icd("M1", "PQ", "icd/M1.xml", "M1.xml", "t3");
  EXPECT_TRUE(xmlinfo_list["PQ"]->updataflag);

  calls.clear();
  // An empty type and an invalid id are both refused before any request is made.
  download_xml_for_icd("M1", "", "icd/M1.xml", "M1.xml", "t3");
  download_xml_for_icd("../M1", "PQ", "icd/M1.xml", "M1.xml", "t3");
  EXPECT_TRUE(calls.empty());
}

// With ICD_FLAG "1", the request body lists each distinct non-empty device type once, sorted:
// {"B","A","","B"} becomes ["A","B"]. With "0", the body is an empty list.
TEST_F(IcdModels, WholeLedgerBodyFollowsIcdFlag) {
  {
    std::lock_guard<std::mutex> lock(ledgermtx);
    for (const char* type : {"B", "A", "", "B"}) {
      terminal_dev d;
      d.dev_type = type;
      terminal_devlist.push_back(d);
    }
  }
  icd_reply = json{{"data", {model("M1", "A"), model("M2", "B")}}}.dump();
  ICD_FLAG = "1";
  EXPECT_EQ(parse_model_cfg_web(), 0);
  EXPECT_EQ(calls.at(0).body, R"(["A","B"])");
  EXPECT_EQ(xmlinfo_list.size(), 2u);
  calls.clear();
  ICD_FLAG = "0";
  EXPECT_EQ(parse_model_cfg_web(), 0);
  EXPECT_EQ(calls.at(0).body, "[]");
}

}  // namespace
