// Ledger records: the terminals and monitoring points this process serves,
// the process-wide ledger `terminal_devlist` under `ledgermtx`, and the
// per-device copies (DeviceInfo, PointInfo) handed to the device links.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "core/device_records.h"
#include "core/thread_annotations.h"

struct ledger_monitor {
  std::string monitor_id;
  std::string terminal_id;
  std::string monitor_name;
  std::string logical_device_seq;
  std::string voltage_level;
  std::string terminal_connect;   // "0" star, anything else delta
  std::string timestamp;
  std::string status;
  double PT1 = 0;
  double PT2 = 0;
  double CT1 = 0;
  double CT2 = 0;
  std::vector<qvvr_data> qvvr_events;
  std::vector<qvvr_file> qvvr_files;
  std::list<float> set_values;
  std::vector<DZ_TAB_STRUCT> dz_info;
};

struct terminal_dev {
  std::string guid;
  int busytype = 0;
  int busycount = 0;
  int busytime = 0;
  std::list<uint16_t> internal_values;
  std::vector<NameFixValue> dz_internal_info_list;
  std::vector<DZ_kzz_bit> control_words;
  std::string terminal_id;
  std::string terminal_code;
  std::string org_name;
  std::string maint_name;
  std::string station_name;
  std::string tmnl_factory;
  std::string tmnl_status;
  std::string dev_type;
  std::string dev_key;
  std::string dev_series;
  std::string addr_str;
  std::string port;
  std::string timestamp;
  std::string processNo;
  std::string maxProcessNum;
  std::string mac;
  std::vector<ledger_monitor> line;
};

struct PointInfo {
  std::string point_id;
  std::string name;
  std::string device_id;
  int16_t nCpuNo = 0;
  double PT1 = 0;
  double PT2 = 0;
  double CT1 = 0;
  double CT2 = 0;
  std::string scale;
  int pttype = 0;
};

struct DeviceInfo {
  std::string device_id;
  std::string name;
  std::string model;
  std::string mac;
  int status = 0;
  std::vector<PointInfo> points;
  bool righttime_enabled = false;
};

extern std::mutex ledgermtx;
extern std::vector<terminal_dev> terminal_devlist GUARDED_BY(ledgermtx);
extern int isdelta_flag;

std::string normalize_mac(const std::string& mac);
std::string get_mac_by_devid(const std::string& terminal_id);   // takes ledgermtx
std::vector<DeviceInfo> GenerateDeviceInfoFromLedger(const std::vector<terminal_dev>& ledger);  // takes ledgermtx
// The same of the working ledger, terminal_devlist (takes ledgermtx).
std::vector<DeviceInfo> GenerateDeviceInfoFromWorkingLedger() EXCLUDES(ledgermtx);
void print_terminal(const terminal_dev& dev);
void print_monitor(const ledger_monitor& mon);
void printTerminalDevMap(const std::map<std::string, terminal_dev>& devs);

// The printer lines both programs share; the role program's shorter records
// have the same member names, so these serve either record. Each program
// adds the lines of the members only it has.
const std::string& text_or_na(const std::string& s);

// "GUID: " to "Timestamp: ", one line each, "N/A" for an empty text.
template <class Terminal>
void print_terminal_identity(std::ostream& out, const Terminal& dev) {
  out << "GUID: " << text_or_na(dev.guid) << "\n"
      << "Terminal ID: " << text_or_na(dev.terminal_id) << "\n"
      << "Terminal Code: " << text_or_na(dev.terminal_code) << "\n"
      << "Organization Name: " << text_or_na(dev.org_name) << "\n"
      << "Maintenance Name: " << text_or_na(dev.maint_name) << "\n"
      << "Station Name: " << text_or_na(dev.station_name) << "\n"
      << "Factory Name: " << text_or_na(dev.tmnl_factory) << "\n"
      << "Terminal Status: " << text_or_na(dev.tmnl_status) << "\n"
      << "Device Type: " << text_or_na(dev.dev_type) << "\n"
      << "Device Key: " << text_or_na(dev.dev_key) << "\n"
      << "Device Series: " << text_or_na(dev.dev_series) << "\n"
      << "Address: " << text_or_na(dev.addr_str) << "\n"
      << "Port: " << text_or_na(dev.port) << "\n"
      << "Timestamp: " << text_or_na(dev.timestamp) << "\n";
}

// "Monitor ID: " to "Status: ", the second line the point's owner under the
// caller's label.
template <class Monitor>
void print_monitor_identity(std::ostream& out, const Monitor& mon, const char* owner_label, const std::string& owner) {
  out << "Monitor ID: " << text_or_na(mon.monitor_id) << "\n"
      << owner_label << text_or_na(owner) << "\n"
      << "Monitor Name: " << text_or_na(mon.monitor_name) << "\n"
      << "Logical Device Sequence: " << text_or_na(mon.logical_device_seq) << "\n"
      << "Voltage Level: " << text_or_na(mon.voltage_level) << "\n"
      << "Terminal Connect: " << text_or_na(mon.terminal_connect) << "\n"
      << "Timestamp: " << text_or_na(mon.timestamp) << "\n"
      << "Status: " << text_or_na(mon.status) << "\n";
}

// One terminal of the downloaded map, "Key: " to the timestamp, and one of
// its points, "  Monitor [i] ID: " to the status; no line end.
void print_map_terminal_line(std::ostream& out, const std::string& key, const terminal_dev& dev);
void print_map_point_line(std::ostream& out, size_t index, const ledger_monitor& mon);
