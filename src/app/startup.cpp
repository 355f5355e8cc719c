#include "app/startup.h"

#include <fcntl.h>
#include <libgen.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "ledger/ledger_records.h"

int g_front_seg_index = 0;
int g_front_seg_num = 0;
std::string subdir = "velmoraproc";
std::string FRONT_PATH;
std::atomic<int> INITFLAG{0};
std::atomic<bool> running{true};
uint32_t g_node_id = 0;
int three_secs_enabled = 0;
int auto_register_report_enabled = 0;

namespace {

constexpr const char* kDaemonWorkdir = "/StationApp/bin/";

// Standard string-to-int: leading blanks and a sign allowed, trailing text
// ignored; false when there is no number or it does not fit.
bool to_int(const std::string& text, int& out) {
  try {
    out = std::stoi(text);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void apply_seg_value(const std::string& value) {
  size_t us = value.find('_');
  if (us == std::string::npos) return;
  int v = 0;
  if (!to_int(value.substr(0, us), v)) {
    std::cerr << "Invalid -s format." << std::endl;
    return;
  }
  g_front_seg_index = v;
  if (!to_int(value.substr(us + 1), v)) {
    std::cerr << "Invalid -s format." << std::endl;
    return;
  }
  g_front_seg_num = v;
}

}  // namespace

bool parse_param(int argc, char* argv[]) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i] == nullptr) continue;
    const std::string arg = argv[i];
    if (arg == "-s") {
      if (i + 1 < argc && argv[i + 1] != nullptr) apply_seg_value(argv[++i]);
    } else if (arg.size() > 2 && arg.compare(0, 2, "-s") == 0) {
      apply_seg_value(arg.substr(2));
    } else if (arg == "-d" || arg == "-D") {
      if (i + 1 < argc && argv[i + 1] != nullptr) subdir = argv[++i];
    } else if (arg.size() > 2 && (arg.compare(0, 2, "-d") == 0 || arg.compare(0, 2, "-D") == 0)) {
      subdir = arg.substr(2);
    }
  }
  std::cout << "g_front_seg_index: " << g_front_seg_index << "\n"
            << "g_front_seg_num  : " << g_front_seg_num << "\n"
            << "subdir           : " << subdir << "\n"
            << std::flush;
  return true;
}

void init_daemon() {
  pid_t pid = fork();
  if (pid < 0) {
    std::perror("fork");
    return;
  }
  if (pid > 0) _exit(0);
  setsid();
  pid = fork();
  if (pid < 0) {
    std::perror("fork");
    return;
  }
  if (pid > 0) _exit(0);
  // Where the installation is missing the process stays where it was started;
  // its parent directory is then the installation root.
  if (chdir(kDaemonWorkdir) != 0) {
    // ignored on purpose
  }
  // Files and directories the front hands over to other programs (ledger
  // updates, trigger and event caches) must not be world-writable.
  umask(022);
}

std::string get_parent_directory() {
  char buf[4096];
  if (getcwd(buf, sizeof(buf)) == nullptr) return {};
  return std::string(dirname(buf));
}

void onSignal(int) { running = false; }

bool is_valid_process_command(const std::string& fun, int num, const std::string& target) {
  return (fun == "reset" || fun == "add") && num >= 1 && num <= 9 && (target == "velmora" || target == "all");
}

bool execute_bash(std::string fun, int num, std::string target) {
  if (!is_valid_process_command(fun, num, target)) {
    std::cerr << "[execute_bash] refused: action \"" << fun << "\", number " << num << ", target \"" << target
              << "\"" << std::endl;
    return false;
  }
  const std::string script = FRONT_PATH + "/bin/set_process.sh";
  const std::string number = std::to_string(num);
  char line[256];
  std::snprintf(line, sizeof(line), "%s %s %s %s &", script.c_str(), fun.c_str(), number.c_str(), target.c_str());
  std::cout << "command:" << line << std::endl;

  // The script is read by the shell, so it needs no "#!" line and no
  // execute bit; a script the shell cannot read is reported here instead
  // of by a child nobody waits for.
  if (access(script.c_str(), R_OK) != 0) {
    std::cerr << "[execute_bash] cannot start " << script << ": " << std::strerror(errno) << std::endl;
    return false;
  }
  // Everything the child needs is built before fork: after it, only
  // async-signal-safe calls.
  static const char kShell[] = "/bin/sh";
  char* const args[] = {const_cast<char*>(kShell), const_cast<char*>(script.c_str()),
                        const_cast<char*>(fun.c_str()), const_cast<char*>(number.c_str()),
                        const_cast<char*>(target.c_str()), nullptr};
  // The grandchild reports a failed exec through this pipe; a successful
  // exec closes it empty.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    std::cerr << "[execute_bash] cannot start " << script << ": pipe: " << std::strerror(errno) << std::endl;
    return false;
  }
  pid_t child = fork();
  if (child < 0) {
    const int err = errno;
    close(report[0]);
    close(report[1]);
    std::cerr << "[execute_bash] cannot start " << script << ": fork: " << std::strerror(err) << std::endl;
    return false;
  }
  if (child == 0) {
    // The intermediate child ends at once; the script runs in a grandchild
    // that init (or the sub-reaper) reaps, so the front never waits for it
    // and leaves no zombie.
    close(report[0]);
    pid_t grandchild = fork();
    if (grandchild == 0) {
      execv(kShell, args);
      const int err = errno;
      (void)!write(report[1], &err, sizeof err);
      _exit(127);
    }
    if (grandchild < 0) {
      const int err = errno;
      (void)!write(report[1], &err, sizeof err);
    }
    _exit(grandchild < 0 ? 1 : 0);
  }
  close(report[1]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n;
  while ((n = read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  if (n > 0) {
    std::cerr << "[execute_bash] cannot start " << kShell << " " << script << ": " << std::strerror(err)
              << std::endl;
    return false;
  }
  return true;
}

void PrintDevices(const std::vector<DeviceInfo>& devices) {
  std::cout << "==== Devices List (" << devices.size() << ") ====\n";
  for (const auto& dev : devices) {
    std::cout << "Device ID   : " << dev.device_id << "\n"
              << "Name        : " << dev.name << "\n"
              << "Model       : " << dev.model << "\n"
              << "MAC         : " << dev.mac << "\n"
              << "Status      : " << dev.status << "\n"
              << "Points (" << dev.points.size() << "):\n";
    for (const auto& pt : dev.points) {
      std::cout << "  Point ID   : " << pt.point_id << "\n"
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
    std::cout << "==========================\n";
  }
  std::cout.flush();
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

    PointInfo p1;
    p1.point_id = "P" + digits + "01";
    p1.name = "Voltage " + dev.name;
    p1.device_id = dev.device_id;
    p1.nCpuNo = 1;
    p1.CT1 = 100.0;
    p1.CT2 = 80.0;
    PointInfo p2;
    p2.point_id = "P" + digits + "02";
    p2.name = "Current " + dev.name;
    p2.device_id = dev.device_id;
    p2.nCpuNo = 2;
    p2.CT1 = 20.0;
    p2.CT2 = 15.0;
    dev.points = {p1, p2};
    devices.push_back(std::move(dev));
  }
  return devices;
}
