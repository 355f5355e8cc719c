#include "app/startup.h"

#include <libgen.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/config.h"
#include "core/console_sink.h"
#include "core/ledger_records.h"
#include "core/process_globals.h"
#include "core/program_role.h"
#include "log/log.h"

std::string get_parent_directory() {
  char buf[4096];
  if (getcwd(buf, sizeof(buf)) == nullptr) return {};
  return std::string(dirname(buf));
}

void PrintDevices(const std::vector<DeviceInfo>& devices) {
  // One piece, so no other thread's line lands inside the list.
  ConsoleOut out;
  out << "==== Devices List (" << devices.size() << ") ====\n";
  for (const auto& dev : devices) {
    out << "Device ID   : " << dev.device_id << "\n"
        << "Name        : " << dev.name << "\n"
        << "Model       : " << dev.model << "\n"
        << "MAC         : " << dev.mac << "\n"
        << "Status      : " << dev.status << "\n"
        << "Points (" << dev.points.size() << "):\n";
    for (const auto& pt : dev.points) {
      out << "  Point ID   : " << pt.point_id << "\n"
          << "  Name       : " << pt.name << "\n"
          << "  Device ID  : " << pt.device_id << "\n"
          << "  Cpu No     : " << static_cast<uint16_t>(pt.nCpuNo) << "\n"
          << "  PT1        : " << pt.PT1 << "\n"
          << "  PT2        : " << pt.PT2 << "\n"
          << "  CT1        : " << pt.CT1 << "\n"
          << "  CT2        : " << pt.CT2 << "\n"
          << "  Scale      : " << pt.scale << "\n"
          << "  PTType     : " << pt.pttype << "\n"
          << "----------------------\n";
    }
    out << "==========================\n";
  }
}

std::vector<DeviceInfo> generate_test_devices(int count) {
  std::vector<DeviceInfo> devices;
  for (int i = 1; i <= count; ++i) {
    DeviceInfo dev;
    dev.device_id = "D" + std::to_string(i + 1000).substr(1);
    dev.name = "Device " + std::to_string(i);
    dev.model = (i % 2 == 1) ? "Model-Y" : "Model-X";
    dev.mac = "00-B7-8D-A8-00-D6";
    dev.status = 1;
    dev.righttime_enabled = false;
    const std::string digits = dev.device_id.substr(1);

    const auto point = [&](const char* kind, int16_t cpu, double ct1, double ct2) {
      PointInfo p;
      p.point_id = "P" + digits + "0" + std::to_string(cpu);
      p.name = kind + dev.name;
      p.device_id = dev.device_id;
      p.nCpuNo = cpu;
      p.CT1 = ct1;
      p.CT2 = ct2;
      return p;
    };
    dev.points = {point("Voltage ", 1, 100.0, 80.0), point("Current ", 2, 20.0, 15.0)};
    devices.push_back(std::move(dev));
  }
  return devices;
}

namespace {

// Set once velmora's launcher has read front.cfg and said what it found: the
// daemon it forks has those settings and does not read or warn again.
bool g_settings_read_before_detach = false;
// TestPort as the file gave it: the index check moves TEST_PORT, and a
// Front built again (slot 0 restarted) must start from the file's value.
int g_configured_test_port = 0;

void warn_about_settings() {
  warn_unset_command_topics();
  warn_empty_required_settings();
}

}  // namespace

std::string process_index_refusal(int index, int count) {
  const char* fmt = nullptr;
  if (index == 0 && count == 0) return {};
  if (index > 0 && count > 0) {
    if (index <= count) return {};
    fmt = "【ERROR】前置当前进程的进程号为:%d,前置的多进程最大进程号为:%d,当前进程的进程号应该为1到最大进程号范围内的整数,退出该进程";
  } else {
    fmt = "【ERROR】前置当前进程的进程号为:%d,前置的多进程最大进程号为:%d,应该为大于0的整数,退出该进程";
  }
  char buf[256];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  format_log_msg(buf, sizeof(buf), fmt, index, count);
#pragma GCC diagnostic pop
  return buf;
}

bool check_process_index(std::string* error) {
  const int index = g_front_seg_index;
  const int count = g_front_seg_num;
  if (index == 0 && count == 0) {
    ConsoleOut() << "this is single process" << '\n';
  } else if (index > 0 && count > 0) {
    ConsoleOut() << "this is multiple process of index:" << index << '\n';
  }
  const std::string refusal = process_index_refusal(index, count);
  if (!refusal.empty()) {
    if (error) *error = refusal;
    return false;
  }
  TEST_PORT = program_role().test_port(TEST_PORT, index);
  return true;
}

StartRefusal check_settings_before_detach(const std::string& root) {
  if (std::string refusal = process_index_refusal(g_front_seg_index, g_front_seg_num); !refusal.empty()) {
    return {kRefusedIndexStatus, std::move(refusal)};
  }
  const std::string path = root + "/config/front.cfg";
  if (std::string refusal = config_file_refusal(path, loadConfig(path)); !refusal.empty()) {
    return {kRefusedSettingsStatus, std::move(refusal)};
  }
  warn_about_settings();
  g_settings_read_before_detach = true;
  g_configured_test_port = TEST_PORT;
  return {};
}

namespace {

// Before any logger exists: the reason goes to standard error, then the
// process ends without running static destructors under the feet of the
// threads already alive (the thread pool, main).
[[noreturn]] void end_init_config(const std::string& error, int status) {
  ConsoleErr() << error << '\n';
  flush_console();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

void init_config() {
  if (g_settings_read_before_detach) {
    TEST_PORT = g_configured_test_port;
  } else {
    // quarrin reads its settings here, in the foreground.
    const std::string path = FRONT_PATH + "/config/front.cfg";
    if (const std::string refusal = config_file_refusal(path, loadConfig(path)); !refusal.empty()) {
      end_init_config(refusal, kRefusedSettingsStatus);
    }
  }
  printConfig();
  if (!g_settings_read_before_detach) warn_about_settings();
  std::string error;
  if (!check_process_index(&error)) {
    log_error("process", error.c_str());
    // The process logger does not exist yet at this point, so the reason
    // would otherwise be lost: say it on standard error too.
    end_init_config(error, -1039);  // seen by the parent as 241
  }
}
