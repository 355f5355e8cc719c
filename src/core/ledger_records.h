// Ledger records: the terminals and monitoring points this process serves,
// the process-wide ledger `terminal_devlist` under `ledgermtx`, and the
// per-device copies (DeviceInfo, PointInfo) handed to the device links.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/device_records.h"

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

extern std::vector<terminal_dev> terminal_devlist;
extern std::mutex ledgermtx;
extern int isdelta_flag;

std::string normalize_mac(const std::string& mac);
std::string get_mac_by_devid(const std::string& terminal_id);   // takes ledgermtx
std::vector<DeviceInfo> GenerateDeviceInfoFromLedger(const std::vector<terminal_dev>& ledger);  // takes ledgermtx
void print_terminal(const terminal_dev& dev);
void print_monitor(const ledger_monitor& mon);
void printTerminalDevMap(const std::map<std::string, terminal_dev>& devs);
