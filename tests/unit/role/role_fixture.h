// A test fixture that puts quarrin's role in for one test and velmora's
// back afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/config.h"
#include "core/process_globals.h"
#include "core/program_role.h"
#include "ledger/ledger_download.h"
#include "ledger/ledger_update.h"
#include "ledger/ledger_update_files.h"
#include "mq/commands/subscriptions.h"
#include "role/role_front.h"
#include "shell/shell_program.h"
#include "support/scoped_override.h"

// Puts quarrin's role in for one test, chosen from `dir`, and velmora's back
// afterwards.
class RoleFixture : public ::testing::Test {
 protected:
  void choose(const std::string& dir) {
    subdir = dir;
    g_node_id = 0;
    three_secs_enabled = 0;
    auto_register_report_enabled = 0;
    choose_role();
  }
  ~RoleFixture() override {
    set_program_role(nullptr);
    set_ledger_terminal_reader(nullptr);
    set_ledger_map_printer(nullptr);
    set_realtime_command_callback(nullptr);
    set_shell_program(ShellProgram{});
    set_ledger_update_form(nullptr);
    set_terminal_update_form(nullptr);
  }

  ScopedOverride<std::string> subdir_{subdir};
  ScopedOverride<uint32_t> node_{g_node_id};
  ScopedOverride<int> three_{three_secs_enabled};
  ScopedOverride<int> auto_{auto_register_report_enabled};
  ScopedOverride<int> index_{g_front_seg_index};
  ScopedOverride<int> count_{g_front_seg_num};
  ScopedOverride<int> port_{TEST_PORT};
};

