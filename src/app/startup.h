// Process start-up: the installation root, the settings step of Front's
// start (init_config) with the checks velmora makes before it detaches, and
// the device list helpers of the slots. The command line is
// app/command_line.h, the detach app/detach.h; the process identity these
// steps fix lives in core/process_globals.h.
#pragma once

#include <string>
#include <vector>

struct DeviceInfo;

std::string get_parent_directory();

// The status a process ends with when its index and count do not go
// together.
inline constexpr int kRefusedIndexStatus = 241;
// The status a process ends with when front.cfg cannot be read or holds no
// setting: it is not started.
inline constexpr int kRefusedSettingsStatus = 1;

// Why a start is refused, and the status it ends with; status 0: it is not.
struct StartRefusal {
  int status = 0;
  std::string text;
};

// Reads FRONT_PATH/config/front.cfg (unless velmora's launcher already did,
// see check_settings_before_detach), prints it, names what is wrong in it
// (config.h) and checks the process index; an invalid index is logged and
// ends the process (status 241), a front.cfg that cannot be read or holds no
// setting ends it with kRefusedSettingsStatus and a line naming the file.
void init_config();

// The process-index check of init_config without its exit: true when the
// pair (g_front_seg_index, g_front_seg_num) is valid (and TEST_PORT has been
// moved by the index); otherwise false with the error text in *error.
bool check_process_index(std::string* error);

// The error text (with format_log_msg's time prefix) for a process index
// and count that do not go together; empty when they do. Prints nothing.
std::string process_index_refusal(int index, int count);

// What velmora checks in the process it was started as, before it detaches,
// so that every verdict reaches the terminal that started it: the process
// index and count, then <root>/config/front.cfg with its warnings on
// standard error. Returns the refusal, which the caller says and ends with:
// an invalid index (kRefusedIndexStatus; front.cfg is not read then), or a
// front.cfg that cannot be read or holds no setting (kRefusedSettingsStatus,
// the line names the file). The daemon keeps the settings read here: its
// init_config prints them but neither reads the file again nor repeats the
// warnings.
StartRefusal check_settings_before_detach(const std::string& root);

void PrintDevices(const std::vector<DeviceInfo>& devices);
std::vector<DeviceInfo> generate_test_devices(int count);

