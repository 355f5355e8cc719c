/*
 * Keeps the single installed ProgramRole in a function-local static, created with the velmora
 * defaults on first use, and gives velmora's answers as the base class's method bodies.
 * program_role() returns a reference to whatever is installed at that moment. set_program_role
 * replaces it and destroys the previous object, so a reference taken earlier no longer refers to a
 * live role; installing therefore belongs to start-up.
 */
#include "core/program_role.h"

namespace {
// The static is built on the first call from either function, so the defaults exist even when no
// role is ever installed.
std::unique_ptr<ProgramRole>& installed() {
  static std::unique_ptr<ProgramRole> role = std::make_unique<ProgramRole>();
  return role;
}
}  // namespace

std::string ProgramRole::front_type() const { return "velmora"; }
std::string ProgramRole::log_name() const { return {}; }
bool ProgramRole::knows_setting(const std::string&) const { return true; }
// Each process gets its own port from the configured base: a configured 9000 at index 2 gives
// 9002.
int ProgramRole::test_port(int configured, int index) const { return configured + index; }
bool ProgramRole::subscribes_realtime() const { return true; }
bool ProgramRole::subscribes_recall() const { return true; }
// A single process (index 0) keeps a cache too, or it would never have a
// fallback; with several processes only process 1 writes it.
bool ProgramRole::stores_ledger_cache(int index) const { return index == 0 || index == 1; }
// Only process 1 compares the counts, so with several processes exactly one of them does it.
bool ProgramRole::checks_process_count(int index) const { return index == 1; }
bool ProgramRole::logs_ledger_capacity() const { return false; }
bool ProgramRole::links_devices() const { return true; }
bool ProgramRole::sends_connect_status() const { return true; }
std::string ProgramRole::monitor_logger_key(const std::string& terminal_id, const std::string&,
                                            const std::string& seq, const char* suffix) const {
  return "monitor." + terminal_id + "." + seq + suffix;
}

bool ProgramRole::accepts_process_front_type(const std::string& front_type) const {
  // A command addressed to "all" is accepted as well as one addressed to velmora itself.
  return front_type == "velmora" || front_type == "all";
}
bool ProgramRole::controls_processes(int index) const { return index == 1; }
std::string ProgramRole::log_command_front_type() const { return {}; }

const ProgramRole& program_role() { return *installed(); }

void set_program_role(std::unique_ptr<ProgramRole> role) {
  // A null role installs a fresh default instead of leaving the pointer empty, so program_role()
  // always has an object to dereference.
  installed() = role ? std::move(role) : std::make_unique<ProgramRole>();
}
