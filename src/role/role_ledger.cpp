#include "role/role_ledger.h"

#include <cstdio>
#include <ctime>
#include <iostream>

#include <nlohmann/json.hpp>

#include "ledger/ledger_download.h"

namespace role {

namespace {

constexpr size_t kMaxPoints = 10;

const std::string& or_na(const std::string& s) {
  static const std::string na = "N/A";
  return s.empty() ? na : s;
}

// "%4d-%2d-%2d %2d:%2d:%2d" as local time; false when it does not read or
// convert.
bool local_epoch(const std::string& text, time_t& out, bool report) {
  std::tm tm{};
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec) != 6) {
    if (report) std::cerr << "Error: invalid timestamp format." << std::endl;
    return false;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  out = std::mktime(&tm);
  if (out == static_cast<time_t>(-1)) {
    if (report) std::cerr << "Error: mktime failed." << std::endl;
    return false;
  }
  return true;
}

}  // namespace

terminal_dev terminal_from_json(const nlohmann::json& item) {
  terminal_dev dev;
  dev.terminal_id = ledger_member_text(item, "id");
  dev.addr_str = ledger_member_text(item, "ip");
  dev.terminal_code = ledger_member_text(item, "name");
  dev.org_name = ledger_member_text(item, "org_name");
  dev.maint_name = ledger_member_text(item, "maint_name");
  dev.station_name = ledger_member_text(item, "stationName");
  dev.tmnl_factory = ledger_member_text(item, "manufacturer");
  dev.tmnl_status = ledger_member_text(item, "status");
  dev.dev_type = ledger_member_text(item, "devType");
  dev.dev_key = ledger_member_text(item, "devKey");
  dev.dev_series = ledger_member_text(item, "series");
  dev.port = ledger_member_text(item, "port");
  dev.timestamp = ledger_member_text(item, "updateTime");
  dev.processNo = ledger_member_text(item, "processNo");
  dev.maxProcessNum = ledger_member_text(item, "maxProcessNum");

  auto points = item.find("monitorData");
  if (points == item.end() || !points->is_array()) return dev;
  for (const nlohmann::json& p : *points) {
    if (dev.line.size() >= kMaxPoints) break;
    if (!p.is_object()) continue;  // not a point record
    ledger_monitor mon;
    mon.monitor_id = ledger_member_text(p, "id");
    mon.terminal_code = ledger_member_text(p, "terminal_code");
    mon.monitor_name = ledger_member_text(p, "name");
    mon.logical_device_seq = ledger_member_text(p, "lineNo");
    mon.voltage_level = ledger_member_text(p, "voltageLevel");
    mon.terminal_connect = ledger_member_text(p, "ptType");
    mon.timestamp = ledger_member_text(p, "updateTime");
    mon.status = ledger_member_text(p, "status");
    dev.line.push_back(std::move(mon));
  }
  return dev;
}

::terminal_dev to_working_record(const terminal_dev& dev) {
  ::terminal_dev out;
  out.guid = dev.guid;
  out.terminal_id = dev.terminal_id;
  out.terminal_code = dev.terminal_code;
  out.org_name = dev.org_name;
  out.maint_name = dev.maint_name;
  out.station_name = dev.station_name;
  out.tmnl_factory = dev.tmnl_factory;
  out.tmnl_status = dev.tmnl_status;
  out.dev_type = dev.dev_type;
  out.dev_key = dev.dev_key;
  out.dev_series = dev.dev_series;
  out.addr_str = dev.addr_str;
  out.port = dev.port;
  out.timestamp = dev.timestamp;
  out.processNo = dev.processNo;
  out.maxProcessNum = dev.maxProcessNum;
  out.line.reserve(dev.line.size());
  for (const ledger_monitor& p : dev.line) {
    ::ledger_monitor m;
    m.monitor_id = p.monitor_id;
    m.terminal_id = p.terminal_code;
    m.monitor_name = p.monitor_name;
    m.logical_device_seq = p.logical_device_seq;
    m.voltage_level = p.voltage_level;
    m.terminal_connect = p.terminal_connect;
    m.timestamp = p.timestamp;
    m.status = p.status;
    out.line.push_back(std::move(m));
  }
  return out;
}

terminal_dev from_working_record(const ::terminal_dev& dev) {
  terminal_dev out;
  out.guid = dev.guid;
  out.terminal_id = dev.terminal_id;
  out.terminal_code = dev.terminal_code;
  out.org_name = dev.org_name;
  out.maint_name = dev.maint_name;
  out.station_name = dev.station_name;
  out.tmnl_factory = dev.tmnl_factory;
  out.tmnl_status = dev.tmnl_status;
  out.dev_type = dev.dev_type;
  out.dev_key = dev.dev_key;
  out.dev_series = dev.dev_series;
  out.addr_str = dev.addr_str;
  out.port = dev.port;
  out.timestamp = dev.timestamp;
  out.processNo = dev.processNo;
  out.maxProcessNum = dev.maxProcessNum;
  out.line.reserve(dev.line.size());
  for (const ::ledger_monitor& m : dev.line) {
    out.line.push_back(ledger_monitor{m.monitor_id, m.terminal_id, m.monitor_name, m.logical_device_seq,
                                      m.voltage_level, m.terminal_connect, m.timestamp, m.status});
  }
  return out;
}

::terminal_dev read_ledger_terminal(const nlohmann::json& item) { return to_working_record(terminal_from_json(item)); }

int update_one_terminal_ledger(const terminal_dev& update, terminal_dev& target) {
  const struct {
    std::string terminal_dev::*member;
    const char* label;
  } kCopied[] = {
      {&terminal_dev::terminal_id, "terminal_id: "},   {&terminal_dev::terminal_code, "terminal_code: "},
      {&terminal_dev::tmnl_factory, "tmnl_factory: "}, {&terminal_dev::tmnl_status, "tmnl_status: "},
      {&terminal_dev::dev_type, "dev_type: "},         {&terminal_dev::processNo, "processNo: "},
      {&terminal_dev::dev_series, "dev_series: "},     {&terminal_dev::dev_key, "dev_key: "},
      {&terminal_dev::addr_str, "addr_str: "},         {&terminal_dev::port, "port: "},
  };
  for (const auto& c : kCopied) {
    const std::string& value = update.*(c.member);
    if (value.empty()) continue;
    target.*(c.member) = value;
    std::cout << c.label << value << std::endl;
  }

  if (!update.timestamp.empty()) {
    time_t t = 0;
    if (!local_epoch(update.timestamp, t, true)) return -1;
    target.timestamp = std::to_string(static_cast<long long>(t));
    std::cout << "timestamp (unix): " << target.timestamp << std::endl;
  }

  target.line.clear();
  for (const ledger_monitor& p : update.line) {
    if (p.monitor_id.empty()) break;
    ledger_monitor m = p;
    if (m.terminal_connect != "0") {
      isdelta_flag = 1;
      std::cout << "monitor_id " << m.monitor_id << " uses delta wiring." << std::endl;
    }
    time_t t = 0;
    if (local_epoch(m.timestamp, t, false)) {
      m.timestamp = std::to_string(static_cast<long long>(t));
      std::cout << "monitor time (unix): " << m.timestamp << std::endl;
    }
    target.line.push_back(std::move(m));
  }
  return 0;
}

void print_monitor(const ledger_monitor& mon) {
  std::cout << "Monitor ID: " << or_na(mon.monitor_id) << "\n"
            << "Terminal Code: " << or_na(mon.terminal_code) << "\n"
            << "Monitor Name: " << or_na(mon.monitor_name) << "\n"
            << "Logical Device Sequence: " << or_na(mon.logical_device_seq) << "\n"
            << "Voltage Level: " << or_na(mon.voltage_level) << "\n"
            << "Terminal Connect: " << or_na(mon.terminal_connect) << "\n"
            << "Timestamp: " << or_na(mon.timestamp) << "\n"
            << "Status: " << or_na(mon.status) << "\n";
}

void print_terminal(const terminal_dev& dev) {
  std::cout << "GUID: " << or_na(dev.guid) << "\n"
            << "Terminal ID: " << or_na(dev.terminal_id) << "\n"
            << "Terminal Code: " << or_na(dev.terminal_code) << "\n"
            << "Organization Name: " << or_na(dev.org_name) << "\n"
            << "Maintenance Name: " << or_na(dev.maint_name) << "\n"
            << "Station Name: " << or_na(dev.station_name) << "\n"
            << "Factory Name: " << or_na(dev.tmnl_factory) << "\n"
            << "Terminal Status: " << or_na(dev.tmnl_status) << "\n"
            << "Device Type: " << or_na(dev.dev_type) << "\n"
            << "Device Key: " << or_na(dev.dev_key) << "\n"
            << "Device Series: " << or_na(dev.dev_series) << "\n"
            << "Address: " << or_na(dev.addr_str) << "\n"
            << "Port: " << or_na(dev.port) << "\n"
            << "Timestamp: " << or_na(dev.timestamp) << "\n";
  for (size_t i = 0; i < dev.line.size() && i < kMaxPoints; ++i) {
    if (dev.line[i].monitor_id.empty()) break;
    std::cout << "  Monitor " << (i + 1) << ":\n";
    print_monitor(dev.line[i]);
  }
}

void printTerminalDevMap(const std::map<std::string, ::terminal_dev>& devs) {
  for (const auto& [key, working] : devs) {
    const terminal_dev dev = from_working_record(working);
    std::cout << "Key: " << key << ", Terminal ID: " << dev.terminal_id << ", Terminal Code: " << dev.terminal_code
              << ", Organization Name: " << dev.org_name << ", Maintenance Name: " << dev.maint_name
              << ", Station Name: " << dev.station_name << ", Factory: " << dev.tmnl_factory
              << ", Status: " << dev.tmnl_status << ", Device Type: " << dev.dev_type
              << ", Device Key: " << dev.dev_key << ", Device Series: " << dev.dev_series
              << ", ProcessNo: " << dev.processNo << ", MaxProcessNum: " << dev.maxProcessNum
              << ", Address: " << dev.addr_str << ", Port: " << dev.port << ", Timestamp: " << dev.timestamp << "\n";
    for (size_t i = 0; i < dev.line.size(); ++i) {
      const ledger_monitor& mon = dev.line[i];
      std::cout << "  Monitor [" << i << "] ID: " << mon.monitor_id << ", Code: " << mon.terminal_code
                << ", Name: " << mon.monitor_name << ", Seq: " << mon.logical_device_seq
                << ", Voltage: " << mon.voltage_level << ", Connect: " << mon.terminal_connect
                << ", Timestamp:" << mon.timestamp << ", Status: " << mon.status << "\n";
    }
  }
  std::cout.flush();
}

}  // namespace role
