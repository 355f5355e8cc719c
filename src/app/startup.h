// Process start-up of velmora: command line, daemon step, the settings step
// of Front's start (init_config) and the device list helpers of the slots.
// The process identity these steps fix lives in core/process_globals.h.
#pragma once

#include <string>
#include <vector>

struct DeviceInfo;

bool parse_param(int argc, char* argv[]);
void init_daemon();
std::string get_parent_directory();

// Reads FRONT_PATH/config/front.cfg, prints it and checks the process
// index; an invalid index is logged and ends the process (status 241).
void init_config();

// The process-index check of init_config without its exit: true when the
// pair (g_front_seg_index, g_front_seg_num) is valid (and TEST_PORT has been
// moved by the index); otherwise false with the error text in *error.
bool check_process_index(std::string* error);

void PrintDevices(const std::vector<DeviceInfo>& devices);
std::vector<DeviceInfo> generate_test_devices(int count);

