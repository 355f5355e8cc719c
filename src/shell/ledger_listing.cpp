/*
 * Builds the test shell's listing of one ledger terminal in a single ostringstream: identity
 * fields, three capped lists, then one block per point that has a monitor id, each with its own
 * capped lists of set values, settings, events and file groups. write_list is the one place that
 * caps a list and counts what it leaves out, and nested lists hand it deeper indents. Fixed-width
 * character fields go through field_text so their trailing blanks are dropped.
 */
#include "shell/ledger_listing.h"

#include <sstream>

#include "core/ledger_records.h"

namespace {

// Carriage return plus the ANSI erase-to-end-of-line sequence, so each listing line overwrites
// whatever the console row already shows.
constexpr const char* kEl = "\r\033[K";
// Entries shown per list before the rest is summarised.
constexpr size_t kShown = 5;

// A fixed-width device text: up to its first NUL, without trailing blanks.
template <size_t N>
std::string field_text(const char (&field)[N]) {
  std::string s = record_text(field);
  // Only trailing spaces, tabs, CR and LF are stripped; leading blanks stay.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.pop_back();
  }
  return s;
}

// Writes the first five entries of `items` with `entry` (which ends its own
// line) and, when there are more, a "(+n more)" line at the entries' indentation.
template <typename List, typename Entry>
void write_list(std::ostringstream& os, const List& items, const char* indent, Entry entry) {
  // i counts the written entries and is handed to entry as the index it prints, so shown indexes
  // run from 0 to at most 4.
  size_t i = 0;
  for (const auto& item : items) {
    if (i == kShown) break;
    os << kEl << indent << "|-- ";
    entry(i, item);
    ++i;
  }
  // Example: 8 entries print [0] to [4] and then "(+3 more)"; exactly 5 print no summary line.
  if (items.size() > kShown) os << kEl << indent << "|.. (+" << items.size() - kShown << " more)\n";
}

void write_monitor(std::ostringstream& os, size_t k, const ledger_monitor& m) {
  // k is the position in dev.line, counting skipped empty points, so a point at position 3 after
  // an empty one prints as line[3].
  os << kEl << "|-- line[" << k << "]:\n";
  os << kEl << "    |-- monitor_id         : " << m.monitor_id << "\n";
  os << kEl << "    |-- monitor_name       : " << m.monitor_name << "\n";
  os << kEl << "    |-- logical_device_seq : " << m.logical_device_seq << "\n";
  os << kEl << "    |-- terminal_id        : " << m.terminal_id << "\n";
  os << kEl << "    |-- voltage_level      : " << m.voltage_level << "\n";
  os << kEl << "    |-- terminal_connect   : " << m.terminal_connect << "\n";
  os << kEl << "    |-- status             : " << m.status << "\n";
  os << kEl << "    |-- timestamp          : " << m.timestamp << "\n";
  os << kEl << "    |-- CT1=" << m.CT1 << ", CT2=" << m.CT2 << ", PT1=" << m.PT1 << ", PT2=" << m.PT2 << "\n";

  os << kEl << "    |-- Set Values (" << m.set_values.size() << "):\n";
  write_list(os, m.set_values, "        ", [&](size_t j, float v) { os << "[" << j << "] " << v << "\n"; });

  os << kEl << "    |-- DZ Table (" << m.dz_info.size() << "):\n";
  write_list(os, m.dz_info, "        ", [&](size_t j, const DZ_TAB_STRUCT& d) {
    os << "[" << j << "] LN=" << d.LN_Num << ", DZ=" << d.DZ_Num << ", Name=" << field_text(d.DZ_Name)
       << ", Type=" << d.DZ_Type << ", Min=" << d.DZ_Min << ", Max=" << d.DZ_Max << ", Def=" << d.DZ_Default
       << ", Unit=" << field_text(d.DZ_UNIT) << "\n";
  });

  os << kEl << "    |-- QVVR Event:\n";
  os << kEl << "        |-- Events (" << m.qvvr_events.size() << "):\n";
  write_list(os, m.qvvr_events, "            ", [&](size_t j, const qvvr_data& e) {
    // The ternaries write booleans as 1 or 0 whatever the stream's boolalpha setting is.
    os << "[" << j << "] used=" << (e.used ? 1 : 0) << ", type=" << e.type << ", time=" << e.time
       << ", per=" << e.per << ", amp=" << e.amp << ", phase=" << e.phase << "\n";
  });

  os << kEl << "        |-- File Groups (" << m.qvvr_files.size() << "):\n";
  write_list(os, m.qvvr_files, "            ", [&](size_t j, const qvvr_file& f) {
    os << "[" << j << "] used=" << (f.used ? 1 : 0) << ", tcount=" << f.tcount
       << ", downloaded=" << (f.downloaded ? 1 : 0) << ", paired=" << (f.paired ? 1 : 0) << "\n";
    // Both name lists of one file group share this helper; names print without an index, one level
    // deeper than the group's line.
    const auto names = [&](const char* label, const std::list<std::string>& list) {
      os << kEl << "               |-- " << label << " (" << list.size() << "):\n";
      write_list(os, list, "                   ", [&](size_t, const std::string& name) { os << name << "\n"; });
    };
    names("file_name", f.file_name);
    names("file_download", f.file_download);
  });
}

}  // namespace

std::string format_ledger_terminal(const terminal_dev& dev) {
  std::ostringstream os;
  os << kEl << "------------------------------------\n";
  os << kEl << "|-- terminal_id      : " << dev.terminal_id << "\n";
  // The terminal_name label shows the terminal_code field.
  os << kEl << "|-- terminal_name    : " << dev.terminal_code << "\n";
  os << kEl << "|-- dev_ip           : " << dev.addr_str << "\n";
  os << kEl << "|-- dev_port         : " << dev.port << "\n";
  os << kEl << "|-- dev_type         : " << dev.dev_type << "\n";
  os << kEl << "|-- dev_key          : " << dev.dev_key << "\n";
  os << kEl << "|-- dev_series       : " << dev.dev_series << "\n";
  os << kEl << "|-- dev_processNo    : " << dev.processNo << "\n";
  os << kEl << "|-- maxProcessNum    : " << dev.maxProcessNum << "\n";
  os << kEl << "|-- org_name         : " << dev.org_name << "\n";
  os << kEl << "|-- maint_name       : " << dev.maint_name << "\n";
  os << kEl << "|-- station_name     : " << dev.station_name << "\n";
  os << kEl << "|-- tmnl_factory     : " << dev.tmnl_factory << "\n";
  os << kEl << "|-- tmnl_status      : " << dev.tmnl_status << "\n";
  os << kEl << "|-- timestamp        : " << dev.timestamp << "\n";
  os << kEl << "|-- mac              : " << dev.mac << "\n";

  os << kEl << "|-- Internal Values (" << dev.internal_values.size() << "):\n";
  write_list(os, dev.internal_values, "    ", [&](size_t i, uint16_t v) { os << "[" << i << "] value: " << v << "\n"; });

  os << kEl << "|-- Internal Value Descriptions (" << dev.dz_internal_info_list.size() << "):\n";
  write_list(os, dev.dz_internal_info_list, "    ", [&](size_t i, const NameFixValue& d) {
    os << "[" << i << "] Name=" << field_text(d.name) << ", Type=" << d.value_type << ", Unit=" << field_text(d.unit)
       << ", Min=" << d.min_value << ", Max=" << d.max_value << ", Default=" << d.default_value << "\n";
  });

  os << kEl << "|-- Control Words (" << dev.control_words.size() << "):\n";
  write_list(os, dev.control_words, "    ", [&](size_t i, const DZ_kzz_bit& w) {
    // The cast makes enable print as a number even if its type is a character type.
    os << "[" << i << "] name=\"" << field_text(w.name) << "\", enable=" << static_cast<int>(w.enable) << "\n";
  });

  // Points with an empty monitor_id are skipped but the scan goes on, so points after a gap are
  // still listed.
  for (size_t k = 0; k < dev.line.size(); ++k) {
    if (!dev.line[k].monitor_id.empty()) write_monitor(os, k, dev.line[k]);
  }
  os << kEl << "------------------------------------\n";
  return os.str();
}
