/*
 * Tests the parser that turns device-model XML files into an XmlConfig of settings and a list of
 * CTopic trees, plus the refresh that fills the global per-node model lists. Each test writes
 * models under a temporary root's dat/ directory, calls ParseXMLConfig2 with a delta flag and a
 * model name, and checks the settings, the expansion of name patterns such as H%1,1000% into one
 * value per number and per phase, and the rejection of bad ranges, offsets, oversized expansions
 * and unreadable files. The fixture empties xmlinfo_list, xmlinfo_list2, xmlcfg and topicList
 * after each test and holds isdelta_flag in a ScopedOverride, so no test sees another's state.
 */
#include "ledger/device_model.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/ledger_records.h"
#include "support/scoped_override.h"
#include "support/temp_root.h"

namespace {

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(FIXTURE_DIR) + "/models/" + name);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Looks only in the first DataType and its first Monitor, and throws instead of returning a null,
// so a missing name fails the test with that name; at(0) throws too when either list is empty.
const CItem& item(const CTopic& topic, const std::string& name) {
  for (const CItem& i : topic.DataTypeList.at(0).MonitorList.at(0).ItemList) {
    if (i.strItemName == name) return i;
  }
  throw std::runtime_error("no item " + name);
}

std::string model_with_value(const std::string& name, const std::string& da) {
  return "<M><Topic name=\"HISDATA\"><DataType value=\"1\"><Monitor name=\"m\"><Item name=\"I\">"
         "<Sequence value=\"7\"><Value name=\"" + name + "\" DO=\"D\" DA=\"" + da +
         "\"/></Sequence></Item></Monitor></DataType></Topic></M>";
}

class DeviceModel : public ::testing::Test {
 protected:
  // Resets the globals that Set_xml_nodeinfo and Set_xml_nodeinfo_one fill, so models parsed in
  // one test do not stay for the next.
  void TearDown() override {
    xmlinfo_list.clear();
    xmlinfo_list2.clear();
    xmlcfg = XmlConfig{};
    topicList.clear();
  }
  TempRoot root;
  ScopedOverride<int> delta_{isdelta_flag};
};

TEST_F(DeviceModel, StarModelTree) {
  root.write("dat/STAR.xml", fixture("star_model.xml"));
  XmlConfig cfg;
  std::vector<CTopic> topics;
  ASSERT_TRUE(ParseXMLConfig2(0, cfg, topics, "STAR"));

  EXPECT_EQ(cfg.WavePhasicFlag, "1");
  EXPECT_EQ(cfg.WavePhasicA + cfg.WavePhasicB + cfg.WavePhasicC, "UAUBUC");
  EXPECT_EQ(cfg.UnitOfTimeUnit, "ms");
  EXPECT_EQ(cfg.ValueOfTimeUnit, "1000");
  EXPECT_EQ(cfg.WaveTimeFlag, "1");
  EXPECT_EQ(cfg.IEDname, "PQ_STAR");
  EXPECT_EQ(cfg.LDevicePrefix, "PQS");
  ASSERT_EQ(cfg.SOEList.size(), 2u);
  EXPECT_EQ(cfg.SOEList[0].triggerFlag, "Swell");
  EXPECT_EQ(cfg.SOEList[0].strFullName, "QVVR1$ST$SwlStr$stVal");
  EXPECT_EQ(cfg.SOEList[1].strFullName, "not define");

  ASSERT_EQ(topics.size(), 4u);
  EXPECT_EQ(topics[3].strTopic, "OTHER");
  EXPECT_TRUE(topics[3].DataTypeList.empty());
  const CTopic& his = topics[0];
  const CDataType& dt = his.DataTypeList.at(0);
  EXPECT_EQ(dt.iDataType, 3);
  EXPECT_EQ(dt.BaseFlag1, 3 * (1 + 49));   // PhV and 49 harmonics per phase
  EXPECT_EQ(dt.BaseFlag0, 3 * 2 + 1);      // PPV, NoDa per phase, VUnb

  EXPECT_EQ(item(his, "FLAG").strItemValue, "9");
  EXPECT_EQ(item(his, "V").strItemValue, "");
  const auto& seqs = item(his, "V").SequenceList;
  ASSERT_EQ(seqs.size(), 3u);   // value "9" gives no sequence
  const char* phase[] = {"A", "B", "C"};
  const char* line[] = {"AB", "BC", "CA"};
  for (int n = 0; n < 3; ++n) {
    const CSequence& s = seqs[n];
    EXPECT_EQ(s.strSValue, "7");
    EXPECT_EQ(s.strSeq, phase[n]);
    // Each phase holds PhV, the line voltage, one "not define" entry and then the 49 harmonics
    // HarmV2..HarmV50; the DA index is the harmonic number minus one, so HarmV2 reads HphV[1] and
    // HarmV50 reads HphV[49].
    ASSERT_EQ(s.DataValueList.size(), 3u + 49u);
    const CDataValue& phv = s.DataValueList[0];
    EXPECT_EQ(phv.DA, std::string("phs") + phase[n] + "$cVal$mag$f");
    EXPECT_EQ(phv.strFullName, "MMXU1$MX$PhV$" + phv.DA);
    EXPECT_TRUE(phv.bPlt);
    EXPECT_FLOAT_EQ(phv.fCoefficient, 0.5f);
    EXPECT_EQ(phv.BaseFlag, "1");
    const CDataValue& ppv = s.DataValueList[1];
    EXPECT_EQ(ppv.DA, std::string("phs") + line[n] + "$cVal$mag$f");
    EXPECT_EQ(ppv.LimitUp, "1.1");
    EXPECT_EQ(ppv.LimitDown, "not define");
    EXPECT_EQ(ppv.BaseFlag, "0");
    EXPECT_FLOAT_EQ(ppv.fCoefficient, 1.0f);
    EXPECT_EQ(s.DataValueList[2].strFullName, "not define");
    const CDataValue& h2 = s.DataValueList[3];
    const CDataValue& h50 = s.DataValueList.back();
    EXPECT_EQ(h2.strName, "HarmV2");
    EXPECT_EQ(h2.DA, std::string("HphV[1]$phs") + phase[n] + "$mag$f");
    EXPECT_EQ(h50.strName, "HarmV50");
    EXPECT_EQ(h50.DA, std::string("HphV[49]$phs") + phase[n] + "$mag$f");
    EXPECT_FALSE(h2.bPlt);
  }
  const auto& total = item(his, "Unb").SequenceList;
  ASSERT_EQ(total.size(), 1u);
  EXPECT_EQ(total[0].strSeq, "T");
  EXPECT_EQ(total[0].strSValue, "8");
  ASSERT_EQ(total[0].DataValueList.size(), 1u);
  EXPECT_EQ(total[0].DataValueList[0].strFullName, "MSQI1$MX$ImbNgV$mag$f");

  const CDataType& soe = topics[1].DataTypeList.at(0);
  EXPECT_EQ(soe.iDataType, 5);
  ASSERT_EQ(soe.SOEList.size(), 1u);
  EXPECT_EQ(soe.SOEList[0].triggerFlag, "Dip");
  EXPECT_TRUE(topics[2].DataTypeList.empty());   // SOEDATA fills the settings only
}

TEST_F(DeviceModel, DeltaModelDropsPhaseVoltagesAndStartsHarmonicStateFresh) {
  root.write("dat/STAR.xml", fixture("star_model.xml"));
  root.write("dat/DELTA.xml", fixture("delta_model.xml"));
  XmlConfig cfg;
  std::vector<CTopic> star;
  ASSERT_TRUE(ParseXMLConfig2(1, cfg, star, "STAR"));   // leaves a 2..50 range behind

  // The delta model read with flag 1 has no V sequences, while flag 0 keeps all three; the current
  // item keeps its three sequences either way.
  for (int flag : {1, 0}) {
    XmlConfig dcfg;
    dcfg.WavePhasicA = "keep";
    std::vector<CTopic> topics;
    ASSERT_TRUE(ParseXMLConfig2(flag, dcfg, topics, "DELTA"));
    EXPECT_EQ(dcfg.WavePhasicFlag, "0");
    EXPECT_EQ(dcfg.WavePhasicA, "keep");   // Flag 0 leaves the phase names alone
    EXPECT_EQ(item(topics.at(0), "V").SequenceList.size(), flag == 1 ? 0u : 3u);
    const auto& current = item(topics.at(0), "I").SequenceList;
    ASSERT_EQ(current.size(), 3u);
    ASSERT_EQ(current[2].DataValueList.size(), 2u);
    EXPECT_EQ(current[2].DataValueList[1].DA, "HA[1]$phsC");
    EXPECT_EQ(current[2].DataValueList[1].iOffset, 1);
  }
  // The star model read with the delta flag has no phase voltages either.
  EXPECT_TRUE(item(star.at(0), "V").SequenceList.empty());
}

// A range must be two numbers, low not above high, and span at most 1000 names: H%1,1000% gives
// 1000 values, H%1,1001% makes the whole model invalid, and H%3,3% gives one.
TEST_F(DeviceModel, InvalidHarmonicRangesMakeTheModelInvalid) {
  struct Case {
    const char* name;
    bool valid;
    size_t values;
  } cases[] = {
      {"H%a,5%", false, 0},   {"H%5,2%", false, 0},  {"H%1,1001%", false, 0},
      {"H%1,x%", false, 0},   {"H%1,1000%", true, 1000}, {"H%3,3%", true, 1},
      // Bounds at the ends of the number range: no overflow, no endless
      // expansion.
      {"H%9223372036854775800,9223372036854775807%", false, 0},
      {"H%-9223372036854775807,9223372036854775807%", false, 0},
      {"H%-9223372036854775808,-9223372036854775000%", false, 0},
      {"H%9223372036854775807,9223372036854775807%", false, 0},
  };
  for (const auto& c : cases) {
    root.write("dat/H.xml", model_with_value(c.name, "X[%-1]"));
    XmlConfig cfg;
    cfg.IEDname = "before";
    // The list starts with one entry because the parser appends to it: a valid model leaves two
    // entries, an invalid one leaves the single entry, and IEDname keeps "before" in both cases
    // since this model sets no IED name.
    std::vector<CTopic> topics(1);
    EXPECT_EQ(ParseXMLConfig2(0, cfg, topics, "H"), c.valid) << c.name;
    EXPECT_EQ(cfg.IEDname, "before");
    if (!c.valid) {
      EXPECT_EQ(topics.size(), 1u) << c.name;   // nothing appended
      continue;
    }
    ASSERT_EQ(topics.size(), 2u);
    EXPECT_EQ(item(topics[1], "I").SequenceList.at(0).DataValueList.size(), c.values) << c.name;
  }
}

// The Offset attribute shifts the number in each expanded name: H%1,2% with Offset 1000000 starts
// at 1 + 1000000 = H1000001, and with Offset -3 at 1 - 3 = H-2. An offset above 1000000 or outside
// the int range makes the model invalid, while one too long to read as a long is skipped and the
// names start at H1.
TEST_F(DeviceModel, HarmonicOffsetsBeyondTheBoundMakeTheModelInvalid) {
  struct Case {
    const char* da;
    const char* offset;
    bool valid;
    const char* first_name;
  } cases[] = {
      {"X[%-1]", "9223372036854775807", false, ""},
      {"X[%-1]", "-2147483649", false, ""},
      {"X[%-9223372036854775807]", "0", false, ""},
      {"X[%--9223372036854775807]", "0", false, ""},
      {"X[%-1]", "1000001", false, ""},
      {"X[%-1]", "1000000", true, "H1000001"},
      {"X[%-1000000]", "-3", true, "H-2"},
      {"X[%-1]", "99999999999999999999", true, "H1"},   // not a long: no offset
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.da) + " Offset=" + c.offset);
    root.write("dat/O.xml",
               "<M><Topic name=\"HISDATA\"><DataType value=\"1\"><Monitor name=\"m\"><Item name=\"I\">"
               "<Sequence value=\"8\"/><Sequence value=\"7\"><Value name=\"H%1,2%\" DO=\"D\" DA=\"" +
                   std::string(c.da) + "\" Offset=\"" + c.offset +
                   "\"/></Sequence></Item></Monitor></DataType></Topic></M>");
    XmlConfig cfg;
    std::vector<CTopic> topics;
    ASSERT_EQ(ParseXMLConfig2(0, cfg, topics, "O"), c.valid);
    if (!c.valid) {
      EXPECT_TRUE(topics.empty());
      continue;
    }
    // The empty sequence of value 8 comes first, so the expanded values are in the second
    // sequence.
    const auto& values = item(topics.at(0), "I").SequenceList.at(1).DataValueList;
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0].strName, c.first_name);
  }
}

// Each value below expands to 1000 names on each of three phases; a small
// file of such values must not expand without bound.
TEST_F(DeviceModel, ModelExpandingToTooManyValuesIsInvalid) {
  // Each Value element expands to 1000 names on each of the phases that "phs*" stands for, so 16
  // elements give 16 × 1000 × 3 = 48000 values and pass, while 17 give 51000 and make the model
  // invalid.
  for (const auto& [value_elements, valid] : {std::pair{16, true}, std::pair{17, false}}) {
    std::string values;
    for (int i = 0; i < value_elements; ++i) values += "<Value name=\"H%1,1000%\" DO=\"D\" DA=\"phs*[%-1]\"/>";
    root.write("dat/BIG.xml",
               "<M><Topic name=\"HISDATA\"><DataType value=\"1\"><Monitor name=\"m\"><Item name=\"I\">"
               "<Sequence value=\"7\">" + values + "</Sequence></Item></Monitor></DataType></Topic></M>");
    XmlConfig cfg;
    std::vector<CTopic> topics;
    ASSERT_EQ(ParseXMLConfig2(0, cfg, topics, "BIG"), valid) << value_elements;
    if (valid) {
      // The third phase sequence alone holds 16 elements × 1000 names = 16000 values.
      EXPECT_EQ(item(topics.at(0), "I").SequenceList.at(2).DataValueList.size(), 16000u);
    } else {
      EXPECT_TRUE(topics.empty());
    }
  }
}

// A model that does not exist, a name that climbs out of dat/ with "..", and a file that is not
// well-formed XML all make the parse fail.
TEST_F(DeviceModel, MissingOrUnsafeModelFile) {
  XmlConfig cfg;
  std::vector<CTopic> topics;
  EXPECT_FALSE(ParseXMLConfig2(0, cfg, topics, "NOPE"));
  EXPECT_FALSE(ParseXMLConfig2(0, cfg, topics, "../etc/x"));
  root.write("dat/BAD.xml", "<M><unclosed></M>");
  EXPECT_FALSE(ParseXMLConfig2(0, cfg, topics, "BAD"));
}

TEST_F(DeviceModel, NodeInfoReparsesOnlyChangedModels) {
  root.write("dat/STAR.xml", fixture("star_model.xml"));
  root.write("etc/Default_Config.xml", fixture("delta_model.xml"));
  auto m = std::make_unique<Xmldata>();
  m->xmlbase.MODEL_ID = "STAR";
  xmlinfo_list["PQ"] = std::move(m);

  // Parses the default model from etc/Default_Config.xml into the global topicList and each node's
  // MODEL_ID file into that node's own topicList.
  Set_xml_nodeinfo();
  EXPECT_EQ(topicList.size(), 1u);   // the default model
  EXPECT_EQ(xmlinfo_list["PQ"]->topicList.size(), 4u);

  Set_xml_nodeinfo_one("PQ");   // cleared, then parsed again: not doubled
  EXPECT_EQ(xmlinfo_list["PQ"]->topicList.size(), 4u);
  EXPECT_EQ(xmlinfo_list["PQ"]->xmlcfg.SOEList.size(), 2u);

  // With updataflag false the node is not parsed again, so the list cleared here stays empty.
  xmlinfo_list["PQ"]->updataflag = false;
  xmlinfo_list["PQ"]->topicList.clear();
  Set_xml_nodeinfo_one("PQ");
  EXPECT_TRUE(xmlinfo_list["PQ"]->topicList.empty());
  // A node name that is not in xmlinfo_list only prints a message and changes no list.
  Set_xml_nodeinfo_one("UNKNOWN");   // only a message
}

}  // namespace
