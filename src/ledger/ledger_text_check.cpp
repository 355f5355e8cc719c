/*
 * Checks terminal records before they enter the ledger. overlong_ledger_text measures each text
 * against kMaxLedgerIdBytes or kMaxLedgerTextBytes and names the first one over its limit.
 * drop_control_texts refuses a whole terminal whose id or address texts hold a control byte, but
 * strips only the offending points. Both walk the members in a fixed order, terminal texts before
 * point texts, and report through console_error lines whose texts are escaped and quoted.
 */
#include "ledger/ledger_text_check.h"

#include <algorithm>
#include <utility>

#include "core/console_sink.h"
#include "core/control_bytes.h"

namespace {

void refuse(const std::string& line) { console_error("Error: " + line + " holds a control character\n"); }

std::string quoted(const std::string& text) { return "\"" + escape_control_bytes(text) + "\""; }

}  // namespace

std::string overlong_ledger_text(const terminal_dev& t) {
  // Gives an empty text when the text is within its limit, so a non-empty result means stop: a
  // 200-byte mac yields "mac (200 bytes)".
  auto over = [](const char* name, const std::string& text, std::size_t limit) {
    return text.size() > limit ? std::string(name) + " (" + std::to_string(text.size()) + " bytes)" : std::string();
  };
  const std::pair<const char*, const std::string*> ids[] = {
      {"id", &t.terminal_id}, {"ip", &t.addr_str}, {"mac", &t.mac}};
  for (const auto& [name, text] : ids) {
    if (auto what = over(name, *text, kMaxLedgerIdBytes); !what.empty()) return what;
  }
  const std::pair<const char*, const std::string*> texts[] = {
      {"name", &t.terminal_code},       {"org_name", &t.org_name},     {"maint_name", &t.maint_name},
      {"stationName", &t.station_name}, {"manufacturer", &t.tmnl_factory}, {"status", &t.tmnl_status},
      {"devType", &t.dev_type},         {"devKey", &t.dev_key},        {"series", &t.dev_series},
      {"port", &t.port},                {"updateTime", &t.timestamp},  {"processNo", &t.processNo},
      {"maxProcessNum", &t.maxProcessNum}, {"guid", &t.guid}};
  for (const auto& [name, text] : texts) {
    if (auto what = over(name, *text, kMaxLedgerTextBytes); !what.empty()) return what;
  }
  // Points are checked in their order, so the first overlong point text found is the one named,
  // even when a later point is also over.
  for (const ledger_monitor& p : t.line) {
    const std::pair<const char*, const std::string*> point_ids[] = {{"monitorData id", &p.monitor_id},
                                                                    {"monitorData terminal", &p.terminal_id}};
    for (const auto& [name, text] : point_ids) {
      if (auto what = over(name, *text, kMaxLedgerIdBytes); !what.empty()) return what;
    }
    const std::pair<const char*, const std::string*> point_texts[] = {
        {"monitorData name", &p.monitor_name},       {"monitorData lineNo", &p.logical_device_seq},
        {"monitorData voltageLevel", &p.voltage_level}, {"monitorData ptType", &p.terminal_connect},
        {"monitorData updateTime", &p.timestamp},     {"monitorData status", &p.status}};
    for (const auto& [name, text] : point_texts) {
      if (auto what = over(name, *text, kMaxLedgerTextBytes); !what.empty()) return what;
    }
  }
  return {};
}

bool drop_control_texts(terminal_dev& t, const std::string& source) {
  // Built once as the common prefix of every terminal refusal line, e.g. `<source>: terminal "T1"
  // skipped, its id`.
  const std::string terminal = source + ": terminal " + quoted(t.terminal_id) + " skipped";
  if (has_control_byte(t.terminal_id)) {
    refuse(terminal + ", its id");
    return false;
  }
  // The address text is checked alongside the MAC, and both are reported under the MAC label.
  for (const std::string* mac : {&t.addr_str, &t.mac}) {
    if (has_control_byte(*mac)) {
      refuse(terminal + ", its MAC text " + quoted(*mac));
      return false;
    }
  }
  auto bad = [&](const ledger_monitor& p) {
    if (!has_control_byte(p.monitor_id)) return false;
    refuse(source + ": point " + quoted(p.monitor_id) + " of terminal " + quoted(t.terminal_id) + " skipped, its id");
    return true;
  };
  // remove_if applies the predicate once per point, in order, so each dropped point prints its own
  // line before the vector shrinks.
  t.line.erase(std::remove_if(t.line.begin(), t.line.end(), bad), t.line.end());
  return true;
}
