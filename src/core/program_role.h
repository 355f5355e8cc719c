// What the two programs built from this code base do differently, as one
// small interface chosen once when the program starts (before any worker
// thread exists) and only read afterwards. The defaults are velmora's; the
// role program installs its own (src/role) from its role subdirectory.
#pragma once

#include <memory>
#include <string>

class ProgramRole {
 public:
  virtual ~ProgramRole() = default;

  // frontType of acknowledgements, heartbeats and shipped log records.
  virtual std::string front_type() const;
  // Name put before the process index in process-log texts
  // ("前置的%s%d号进程"); empty in velmora.
  virtual std::string log_name() const;
  // False for a front.cfg key the program neither reads nor holds.
  virtual bool knows_setting(const std::string& key) const;
  // TEST_PORT once the process index is known and valid.
  virtual int test_port(int configured, int index) const;
  // Whether the consumer subscribes the real-time and the recall command.
  virtual bool subscribes_realtime() const;
  virtual bool subscribes_recall() const;
  // Whether this process stores the accepted ledger reply in the cache and
  // compares the process count of etc/runtime.cf with the ledger's.
  virtual bool stores_ledger_cache(int index) const;
  virtual bool checks_process_count(int index) const;
  // Whether the start-up load logs the kept count against Ledger.IedCount.
  virtual bool logs_ledger_capacity() const;
  // Whether the program keeps device links: only then does it publish data
  // messages, report events and upload files, and need the settings for
  // them (front.cfg's required settings, config.h).
  virtual bool links_devices() const;
  // Whether the connection-status message is queued (otherwise built and
  // dropped).
  virtual bool sends_connect_status() const;
  // Process control: whether a "reset"/"add" for this frontType is
  // executable, and whether this process is the one that executes it.
  virtual bool accepts_process_front_type(const std::string& front_type) const;
  virtual bool controls_processes(int index) const;
  // The frontType a log command must carry to be taken; empty: not checked.
  virtual std::string log_command_front_type() const;
  // Key of a monitoring point's COM/DATA logger (suffix ".COM"/".DATA").
  virtual std::string monitor_logger_key(const std::string& terminal_id, const std::string& monitor_id,
                                         const std::string& seq, const char* suffix) const;
};

// The program's role; velmora's until set_program_role is called.
const ProgramRole& program_role();
// Installs the role (null restores velmora's). Start-up only.
void set_program_role(std::unique_ptr<ProgramRole> role);
