#include "ledger/ledger_text_check.h"

#include <algorithm>

#include "core/console_sink.h"
#include "core/control_bytes.h"

namespace {

void refuse(const std::string& line) { console_error("Error: " + line + " holds a control character\n"); }

std::string quoted(const std::string& text) { return "\"" + escape_control_bytes(text) + "\""; }

}  // namespace

bool drop_control_texts(terminal_dev& t, const std::string& source) {
  const std::string terminal = source + ": terminal " + quoted(t.terminal_id) + " skipped";
  if (has_control_byte(t.terminal_id)) {
    refuse(terminal + ", its id");
    return false;
  }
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
  t.line.erase(std::remove_if(t.line.begin(), t.line.end(), bad), t.line.end());
  return true;
}
