/*
 * Tests the ledger record helpers. Covers MAC normalisation, finding a terminal's MAC by id in
 * terminal_devlist, turning ledger terminals into DeviceInfo records, the console print of a
 * terminal, and reading packed wire records from network byte order into host order. The Ledger
 * fixture saves and restores terminal_devlist, so tests can assign it freely.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/device_records.h"
#include "core/ledger_records.h"
#include "support/fake_console.h"
#include "support/scoped_override.h"

namespace {

TEST(NormalizeMac, DropsSeparatorsAndKeepsCase) {
  // Dashes, colons and spaces are removed and letter case is kept; a dot is not treated as a
  // separator.
  EXPECT_EQ(normalize_mac("00-b7:8D a8-00-D6"), "00b78Da800D6");
  EXPECT_EQ(normalize_mac(""), "");
  EXPECT_EQ(normalize_mac("ab.cd"), "ab.cd");
}

class Ledger : public ::testing::Test {
 protected:
  ScopedOverride<std::vector<terminal_dev>> ledger_{terminal_devlist};
  static terminal_dev terminal(const std::string& id, const std::string& addr) {
    terminal_dev t;
    t.terminal_id = id;
    t.addr_str = addr;
    return t;
  }
};

TEST_F(Ledger, MacByDevIdTakesTheFirstMatch) {
  // T1 appears twice, and the first address wins. Ids compare case-sensitively, so "t1" finds
  // nothing, like an unknown id.
  terminal_devlist = {terminal("T1", "AA-BB"), terminal("T2", "11:22"), terminal("T1", "CC-DD")};
  EXPECT_EQ(get_mac_by_devid("T1"), "AABB");
  EXPECT_EQ(get_mac_by_devid("T2"), "1122");
  EXPECT_EQ(get_mac_by_devid("t1"), "");
  EXPECT_EQ(get_mac_by_devid("T9"), "");
}

TEST_F(Ledger, DeviceInfoCopiesTheLedger) {
  terminal_dev t = terminal("T1", "00:B7:8D");
  t.terminal_code = "code";
  t.dev_type = "PQ-1";
  ledger_monitor m1;
  m1.monitor_id = "M1";
  m1.monitor_name = "point one";
  m1.logical_device_seq = "3";
  m1.terminal_connect = "1";
  m1.voltage_level = "10kV";
  m1.PT1 = 10000;
  m1.PT2 = 100;
  m1.CT1 = 600;
  m1.CT2 = 5;
  ledger_monitor m2;
  m2.monitor_id = "M2";
  m2.logical_device_seq = "N/A";
  m2.terminal_connect = "N/A";
  t.line = {m1, m2};
  // T2 has no points, which gives a device with an empty point list.
  terminal_devlist = {t, terminal("T2", "")};

  auto devices = GenerateDeviceInfoFromLedger(terminal_devlist);
  ASSERT_EQ(devices.size(), 2u);
  const DeviceInfo& d = devices[0];
  EXPECT_EQ(d.device_id, "T1");
  EXPECT_EQ(d.name, "code");
  EXPECT_EQ(d.model, "PQ-1");
  EXPECT_EQ(d.mac, "00:B7:8D");  // as stored, not normalised
  EXPECT_EQ(d.status, 1);
  EXPECT_FALSE(d.righttime_enabled);
  ASSERT_EQ(d.points.size(), 2u);
  const PointInfo& p = d.points[0];
  EXPECT_EQ(p.point_id, "M1");
  EXPECT_EQ(p.name, "point one");
  EXPECT_EQ(p.device_id, "T1");
  // nCpuNo is read from logical_device_seq "3", and pttype from terminal_connect "1".
  EXPECT_EQ(p.nCpuNo, 3);
  EXPECT_EQ(p.pttype, 1);
  EXPECT_EQ(p.scale, "10kV");
  // The ratios are carried over unchanged: 10000 / 100 is 100, and 600 / 5 is 120.
  EXPECT_DOUBLE_EQ(p.PT1 / p.PT2, 100.0);
  EXPECT_DOUBLE_EQ(p.CT1 / p.CT2, 120.0);
  EXPECT_EQ(d.points[1].nCpuNo, 0);  // "N/A" does not stop the conversion
  EXPECT_EQ(d.points[1].pttype, 0);
  EXPECT_TRUE(devices[1].points.empty());
}

TEST_F(Ledger, PrintTerminalShowsAtMostTenPointsUpToTheFirstEmptyId) {
  terminal_dev t = terminal("T1", "");
  for (int i = 0; i < 12; ++i) {
    ledger_monitor m;
    m.monitor_id = "M" + std::to_string(i);
    t.line.push_back(m);
  }
  FakeConsoleSink console;
  print_terminal(t);
  std::string out = console.out();
  // Points are numbered from 1, so "Monitor 10" is the tenth point; the eleventh and twelfth are
  // not printed.
  EXPECT_NE(out.find("  Monitor 10:\n"), std::string::npos);
  EXPECT_EQ(out.find("  Monitor 11:"), std::string::npos);
  // An empty address prints as N/A.
  EXPECT_NE(out.find("Address: N/A\n"), std::string::npos);
  EXPECT_NE(out.find("Terminal ID: T1\n"), std::string::npos);

  // Clearing the third point's id stops the listing after Monitor 2.
  t.line[2].monitor_id.clear();
  console.clear();
  print_terminal(t);
  out = console.out();
  EXPECT_NE(out.find("  Monitor 2:\n"), std::string::npos);
  EXPECT_EQ(out.find("  Monitor 3:"), std::string::npos);
}

TEST(DeviceRecords, WireBytesReadBackInHostOrder) {
  // Every multi-byte field is written most significant byte first.
  unsigned char wire[96] = {};
  wire[0] = 0x00; wire[1] = 0x05;          // LN 5
  wire[2] = 0xFF; wire[3] = 0xFE;          // number -2
  // The name fills its field with no NUL, and record_text still returns exactly 66 characters, so
  // it stays within the field.
  std::memset(wire + 4, 'N', 66);          // name fills the field, no NUL
  wire[70] = 0x00; wire[71] = 0x01;        // type 1
  wire[72] = 0x3F; wire[73] = 0x80;        // minimum 1.0f
  wire[76] = 0x42; wire[77] = 0xC8;        // maximum 100.0f
  wire[80] = 0xBF; wire[81] = 0x80;        // default -1.0f
  wire[84] = 'k'; wire[85] = 'V';          // unit "kV" then NULs
  DZ_TAB_STRUCT dz;
  std::memcpy(&dz, wire, sizeof(dz));
  to_host_order(dz);
  EXPECT_EQ(dz.LN_Num, 5);
  EXPECT_EQ(dz.DZ_Num, -2);
  EXPECT_EQ(record_text(dz.DZ_Name), std::string(66, 'N'));
  EXPECT_EQ(dz.DZ_Type, 1);
  EXPECT_FLOAT_EQ(dz.DZ_Min, 1.0f);
  EXPECT_FLOAT_EQ(dz.DZ_Max, 100.0f);
  EXPECT_FLOAT_EQ(dz.DZ_Default, -1.0f);
  EXPECT_EQ(record_text(dz.DZ_UNIT), "kV");

  unsigned char nfv_wire[34] = {};
  // Bytes 0 and 21 lie on either side of the name and must not leak into it.
  nfv_wire[0] = 'X';                        // reserved, not part of the name
  std::memcpy(nfv_wire + 1, "limit", 5);
  nfv_wire[21] = 'Y';                       // reserved
  nfv_wire[22] = 0x00; nfv_wire[23] = 0x01;
  nfv_wire[24] = 0xFF; nfv_wire[25] = 0xFF;
  nfv_wire[28] = 0x01; nfv_wire[29] = 0x00;
  std::memcpy(nfv_wire + 30, "A", 1);
  NameFixValue nfv;
  std::memcpy(&nfv, nfv_wire, sizeof(nfv));
  to_host_order(nfv);
  EXPECT_EQ(record_text(nfv.name), "limit");
  EXPECT_EQ(nfv.value_type, 1);
  // The bytes 0xFFFF read as 65535, not -1.
  EXPECT_EQ(nfv.min_value, 65535);
  EXPECT_EQ(nfv.default_value, 256);
  EXPECT_EQ(record_text(nfv.unit), "A");

  unsigned char kzz_wire[41] = {};
  std::memcpy(kzz_wire, "word", 4);
  kzz_wire[40] = 0xFF;
  DZ_kzz_bit kzz;
  // No byte-order call is made here; enable is a single byte, and 0xFF reads as -1.
  std::memcpy(&kzz, kzz_wire, sizeof(kzz));
  EXPECT_EQ(static_cast<int>(kzz.enable), -1);

  unsigned char dir_wire[72] = {};
  // kind spans bytes 0 to 3, big-endian, so a 1 in byte 3 gives 1.
  dir_wire[3] = 1;
  std::memcpy(dir_wire + 4, "wave.cfg", 8);
  // Bytes 68 to 71 read most significant first give 0x00010203.
  dir_wire[68] = 0x00; dir_wire[69] = 0x01; dir_wire[70] = 0x02; dir_wire[71] = 0x03;
  tag_dir_info dir;
  std::memcpy(&dir, dir_wire, sizeof(dir));
  to_host_order(dir);
  EXPECT_EQ(dir.kind, 1u);
  EXPECT_EQ(record_text(dir.name), "wave.cfg");
  EXPECT_EQ(dir.size, 0x010203u);
}

}  // namespace
