/*
 * Holds the global terminal ledger and its mutex, and turns ledger entries into device and point
 * descriptions, MAC lookups and console listings. get_mac_by_devid scans terminal_devlist under
 * ledgermtx, and GenerateDeviceInfoFromLedger holds the same mutex while it reads whatever ledger
 * it is given. Each print function builds one terminal or monitor into a single string and hands
 * it to console_line in one call.
 */
#include "core/ledger_records.h"

#include <cctype>
#include <sstream>

#include "core/console_sink.h"

std::vector<terminal_dev> terminal_devlist;
std::mutex ledgermtx;
int isdelta_flag = 0;

namespace {

// Leading decimal number of a ledger text; 0 when it does not start with
// one ("N/A" for a member the web service left out). Never throws.
int leading_number(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    negative = text[i] == '-';
    ++i;
  }
  long long value = 0;
  bool any = false;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
    any = true;
    // Accumulation stops once value reaches 10^9, so it never overflows. For example, "3000000000"
    // reads as 3000000000 and is then clamped to 2147483647.
    if (value < 1000000000LL) value = value * 10 + (text[i] - '0');
    ++i;
  }
  // No digit at all, as in "", "N/A" or " +", gives 0. A large negative number clamps to
  // -2147483647.
  if (!any) return 0;
  if (value > 2147483647LL) value = 2147483647LL;
  return static_cast<int>(negative ? -value : value);
}

}  // namespace

const std::string& text_or_na(const std::string& s) {
  static const std::string na = "N/A";
  // When s is not empty, the reference is to s itself, so it is valid only as long as s.
  return s.empty() ? na : s;
}

std::string normalize_mac(const std::string& mac) {
  std::string out;
  out.reserve(mac.size());
  for (char c : mac) {
    // Only spaces, dashes and colons are dropped, and case is kept: "AA-bb:CC" gives "AAbbCC".
    if (c != ' ' && c != '-' && c != ':') out.push_back(c);
  }
  return out;
}

std::string get_mac_by_devid(const std::string& terminal_id) {
  // Returns the normalised MAC of the first terminal with this id, or an empty string when none
  // matches.
  std::lock_guard<std::mutex> lock(ledgermtx);
  for (const auto& dev : terminal_devlist) {
    if (dev.terminal_id == terminal_id) return normalize_mac(dev.addr_str);
  }
  return {};
}

std::vector<DeviceInfo> GenerateDeviceInfoFromLedger(const std::vector<terminal_dev>& ledger) {
  // The mutex is taken even though the ledger is a parameter. A caller must not already hold
  // ledgermtx, since std::mutex is not recursive.
  std::lock_guard<std::mutex> lock(ledgermtx);
  std::vector<DeviceInfo> devices;
  devices.reserve(ledger.size());
  for (const auto& dev : ledger) {
    DeviceInfo info;
    info.device_id = dev.terminal_id;
    info.name = dev.terminal_code;
    info.model = dev.dev_type;
    info.mac = dev.addr_str;
    // Every terminal is reported with status 1, whatever its tmnl_status holds.
    info.status = 1;
    // The ledger carries no clock-setting flag; terminals keep their own
    // clock unless a later ledger field says otherwise.
    info.righttime_enabled = false;
    info.points.reserve(dev.line.size());
    for (const auto& mon : dev.line) {
      PointInfo pt;
      pt.point_id = mon.monitor_id;
      pt.name = mon.monitor_name;
      pt.device_id = dev.terminal_id;
      // The sequence "2" gives nCpuNo 2, and text that does not start with a number gives 0. The
      // result is narrowed to int16_t.
      pt.nCpuNo = static_cast<int16_t>(leading_number(mon.logical_device_seq));
      pt.PT1 = mon.PT1;
      pt.PT2 = mon.PT2;
      pt.CT1 = mon.CT1;
      pt.CT2 = mon.CT2;
      pt.scale = mon.voltage_level;
      pt.pttype = leading_number(mon.terminal_connect);
      info.points.push_back(std::move(pt));
    }
    devices.push_back(std::move(info));
  }
  return devices;
}

namespace {

void print_monitor_to(std::ostream& out, const ledger_monitor& mon) {
  print_monitor_identity(out, mon, "Terminal ID: ", mon.terminal_id);
  out << "CT1: " << mon.CT1 << "\n"
      << "CT2: " << mon.CT2 << "\n"
      << "PT1: " << mon.PT1 << "\n"
      << "PT2: " << mon.PT2 << "\n";
}

}  // namespace

void print_monitor(const ledger_monitor& mon) {
  std::ostringstream out;
  print_monitor_to(out, mon);
  console_line(out.str());
}

void print_terminal(const terminal_dev& dev) {
  std::ostringstream out;
  print_terminal_identity(out, dev);
  out << "mac: " << text_or_na(dev.mac) << "\n";
  // Prints at most ten monitors and stops at the first one with an empty id, whereas
  // printTerminalDevMap lists every line.
  for (size_t i = 0; i < dev.line.size() && i < 10; ++i) {
    if (dev.line[i].monitor_id.empty()) break;
    out << "  Monitor " << (i + 1) << ":\n";
    print_monitor_to(out, dev.line[i]);
  }
  console_line(out.str());
}

void print_map_terminal_line(std::ostream& out, const std::string& key, const terminal_dev& dev) {
  out << "Key: " << key << ", Terminal ID: " << dev.terminal_id << ", Terminal Code: " << dev.terminal_code
      << ", Organization Name: " << dev.org_name << ", Maintenance Name: " << dev.maint_name
      << ", Station Name: " << dev.station_name << ", Factory: " << dev.tmnl_factory << ", Status: " << dev.tmnl_status
      << ", Device Type: " << dev.dev_type << ", Device Key: " << dev.dev_key << ", Device Series: " << dev.dev_series
      << ", ProcessNo: " << dev.processNo << ", MaxProcessNum: " << dev.maxProcessNum << ", Address: " << dev.addr_str
      << ", Port: " << dev.port << ", Timestamp: " << dev.timestamp;
}

void print_map_point_line(std::ostream& out, size_t index, const ledger_monitor& mon) {
  out << "  Monitor [" << index << "] ID: " << mon.monitor_id << ", Code: " << mon.terminal_id
      << ", Name: " << mon.monitor_name << ", Seq: " << mon.logical_device_seq << ", Voltage: " << mon.voltage_level
      << ", Connect: " << mon.terminal_connect << ", Timestamp:" << mon.timestamp << ", Status: " << mon.status;
}

void printTerminalDevMap(const std::map<std::string, terminal_dev>& devs) {
  for (const auto& [key, dev] : devs) {
    std::ostringstream out;
    print_map_terminal_line(out, key, dev);
    // The MAC is printed as it is, so an empty one shows as nothing here, while print_terminal
    // shows N/A.
    out << ", mac: " << dev.mac << "\n";
    for (size_t i = 0; i < dev.line.size(); ++i) {
      const ledger_monitor& mon = dev.line[i];
      print_map_point_line(out, i, mon);
      out << ", CT1: " << mon.CT1 << ", CT2: " << mon.CT2 << ", PT1: " << mon.PT1 << ", PT2: " << mon.PT2 << "\n";
    }
    console_line(out.str());
  }
}
