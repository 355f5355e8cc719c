/*
 * Applies queued ledger changes to terminal_devlist. check_ledger_update paces itself on a
 * monotonic clock and parses the update files. It then fetches every model that
 * device_types_needed names, without the lock, and only then takes ledgermtx and runs
 * process_ledger_update. That walks the changes in order: it copies received records through
 * update_one_terminal_ledger under the installed TerminalUpdateForm, installs each model once,
 * rebuilds loggers and replies for each change. Whatever was applied is written to the change log
 * at the end.
 */
#include "ledger/ledger_update.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <optional>

#include "core/clock.h"
#include "core/config.h"
#include "core/console_sink.h"
#include "ledger/device_model.h"
#include "ledger/icd_models.h"
#include "log/log.h"

namespace {

const TerminalUpdateForm kVelmoraForm{
    {
        {"terminal_id: ", &terminal_dev::terminal_id}, {"terminal_name: ", &terminal_dev::terminal_code},
        {"tmnl_factory: ", &terminal_dev::tmnl_factory}, {"tmnl_status: ", &terminal_dev::tmnl_status},
        {"dev_type: ", &terminal_dev::dev_type},         {"processNo: ", &terminal_dev::processNo},
        {"dev_series: ", &terminal_dev::dev_series},     {"dev_key: ", &terminal_dev::dev_key},
        {"addr_str: ", &terminal_dev::addr_str},         {"port: ", &terminal_dev::port},
        {"mac: ", &terminal_dev::mac},
    },
    true,
};

// Never null: set_terminal_update_form replaces null with the default form.
const TerminalUpdateForm* g_update_form = &kVelmoraForm;

// Linear scan returning the first index with the id, or -1; callers hold ledgermtx because indices
// shift when a terminal is erased.
int find_terminal(const std::string& id) REQUIRES(ledgermtx) {
  for (size_t i = 0; i < terminal_devlist.size(); ++i) {
    if (terminal_devlist[i].terminal_id == id) return static_cast<int>(i);
  }
  return -1;
}

// All four ratios zero counts as a point that carried none.
bool has_ratios(const ledger_monitor& p) { return p.PT1 != 0 || p.PT2 != 0 || p.CT1 != 0 || p.CT2 != 0; }

}  // namespace

const TerminalUpdateForm& terminal_update_form() { return *g_update_form; }
void set_terminal_update_form(const TerminalUpdateForm* form) { g_update_form = form ? form : &kVelmoraForm; }

std::optional<std::time_t> read_update_time(const std::string& text, bool report) {
  std::tm tm{};
  // Needs all six numeric fields; a text holding only the date part reads 3 fields and is refused.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec) != 6) {
    if (report) console_error("Error: invalid timestamp format.\n");
    return std::nullopt;
  }
  // tm counts years from 1900 and months from 0, and tm_isdst -1 lets mktime choose daylight
  // saving, so month 13 or day 32 roll over rather than fail.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  tm.tm_isdst = -1;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1)) {
    if (report) console_error("Error: mktime failed.\n");
    return std::nullopt;
  }
  return t;
}

int update_one_terminal_ledger(const terminal_dev& r, terminal_dev& t) {
  return update_one_terminal_ledger(r, t, *g_update_form);
}

int update_one_terminal_ledger(const terminal_dev& r, terminal_dev& t, const TerminalUpdateForm& form) {
  for (const auto& [label, member] : form.texts) {
    if ((r.*member).empty()) continue;
    t.*member = r.*member;
    ConsoleOut() << label << t.*member << "\n";
  }
  // A failed time returns before the points are touched, so the record keeps its old points but
  // already holds the copied texts.
  if (!r.timestamp.empty()) {
    const auto when = read_update_time(r.timestamp, true);
    if (!when) return -1;
    t.timestamp = std::to_string(static_cast<long long>(*when));
    ConsoleOut() << "timestamp (unix): " << t.timestamp << "\n";
  }
  // The old points are set aside only so ratios can be looked up by id; the new list is rebuilt
  // wholly from the received one.
  std::vector<ledger_monitor> old = std::move(t.line);
  t.line.clear();
  for (const auto& p : r.line) {
    // Points after the first one without an id are dropped, even when they have ids.
    if (p.monitor_id.empty()) break;
    ledger_monitor n;
    n.monitor_id = p.monitor_id;
    n.terminal_id = p.terminal_id;
    n.monitor_name = p.monitor_name;
    n.logical_device_seq = p.logical_device_seq;
    n.voltage_level = p.voltage_level;
    n.terminal_connect = p.terminal_connect;
    n.timestamp = p.timestamp;
    n.status = p.status;
    n.PT1 = p.PT1;
    n.PT2 = p.PT2;
    n.CT1 = p.CT1;
    n.CT2 = p.CT2;
    // The platform's update command carries no ratios: a point received
    // without any keeps what the ledger had, rather than publishing
    // unscaled values after the next link start.
    if (form.keeps_ratios && !has_ratios(p)) {
      // The first ledger point with the same id supplies all four ratios; a new id keeps the zeros
      // received.
      for (const auto& o : old) {
        if (o.monitor_id == p.monitor_id) {
          n.PT1 = o.PT1;
          n.PT2 = o.PT2;
          n.CT1 = o.CT1;
          n.CT2 = o.CT2;
          break;
        }
      }
    }
    // Any text other than "0" sets the global flag; nothing here clears it.
    if (n.terminal_connect != "0") {
      isdelta_flag = 1;
      ConsoleOut() << "monitor_id " << n.monitor_id << " uses delta wiring.\n";
    }
    // Unlike the terminal time, an unreadable point time is kept as received and does not fail the
    // update.
    if (const auto when = read_update_time(n.timestamp, false)) {
      n.timestamp = std::to_string(static_cast<long long>(*when));
      ConsoleOut() << "monitor time (unix): " << n.timestamp << "\n";
    }
    t.line.push_back(std::move(n));
  }
  return 0;
}

std::vector<std::string> device_types_needed(const std::vector<LedgerChange>& changes) {
  std::vector<std::string> types;
  // Lets a later change without a type see the type an earlier change in the same pass set; a
  // removal forgets it.
  std::map<std::string, std::string> type_in_pass;   // terminal id -> its type after the changes so far
  auto need = [&](const std::string& type) {
    if (std::find(types.begin(), types.end(), type) == types.end()) types.push_back(type);
  };
  for (const LedgerChange& c : changes) {
    const std::string& id = c.terminal.terminal_id;
    if (c.kind == LedgerChange::remove) {
      type_in_pass.erase(id);
      continue;
    }
    std::string type = c.terminal.dev_type;
    if (type.empty()) {
      // A change that names no type keeps the terminal's.
      if (const auto it = type_in_pass.find(id); it != type_in_pass.end()) {
        type = it->second;
      } else {
        // The lock is held only for this lookup, so the ledger is read as it stands before any of
        // these changes apply.
        std::lock_guard<std::mutex> lock(ledgermtx);
        const int at = find_terminal(id);
        if (at >= 0) type = terminal_devlist[static_cast<size_t>(at)].dev_type;
      }
    }
    type_in_pass[id] = type;
    need(type);
  }
  return types;
}

void process_ledger_update(std::vector<LedgerChange>& changes, std::map<std::string, FetchedModel>& models,
                           const LedgerUpdateHooks& hooks) {
  auto reply = [&](const terminal_dev& r, const char* ending) {
    hooks.reply(r.guid, "2", "终端 id: " + r.terminal_id + ending);
  };
  // Each model is put in place once, when a change first needs it.
  std::map<std::string, std::string> installed;
  auto model_of = [&](const std::string& type) {
    if (const auto done = installed.find(type); done != installed.end()) return done->second;
    std::string id;
    if (const auto it = models.find(type); it != models.end()) id = hooks.install_model(it->second);
    installed[type] = id;
    return id;
  };
  // What was applied, for the change log.
  trigger_update_xml_t applied;

  auto modify = [&](const terminal_dev& m) {
    ASSERT_HELD(ledgermtx);   // called only below, where the caller holds it
    const int at = find_terminal(m.terminal_id);
    if (at < 0) {
      reply(m, " 台账修改失败，未找到终端");
      return;
    }
    // Built on a copy: a received record that cannot be read leaves the
    // terminal, and its loggers, as they were.
    terminal_dev updated = terminal_devlist[static_cast<size_t>(at)];
    if (update_one_terminal_ledger(m, updated) != 0) {
      reply(m, " 台账更新失败，写入失败");
      return;
    }
    // Loggers are removed before the record is replaced and recreated after it, so they are built
    // from the updated record; the update stands even when no model is found, and only the reply
    // differs.
    remove_loggers_by_terminal_id(m.terminal_id);
    terminal_devlist[static_cast<size_t>(at)] = std::move(updated);
    const bool model = !model_of(terminal_devlist[static_cast<size_t>(at)].dev_type).empty();
    init_loggers_bydevid(m.terminal_id);
    reply(m, model ? " 台账修改成功" : " 台账更新失败，未找到装置型号");
    applied.modify_updates.push_back(m);
  };

  ConsoleOut() << "ledger changes: " << changes.size() << "\n";
  for (LedgerChange& c : changes) {
    terminal_dev& r = c.terminal;
    switch (c.kind) {
      case LedgerChange::add: {
        // An addition of a terminal the ledger holds changes it.
        if (find_terminal(r.terminal_id) >= 0) {
          modify(r);
          break;
        }
        // Capacity is checked only for new terminals, so a full ledger still takes modifications
        // arriving as additions.
        if (static_cast<int>(terminal_devlist.size()) >= IED_COUNT) {
          reply(r, " 台账更新失败，配置台账数量已满");
          break;
        }
        terminal_dev t;
        if (update_one_terminal_ledger(r, t) != 0) {
          reply(r, " 台账更新失败，无法写入台账");
          break;
        }
        // Unlike a modification, an addition without a model leaves the ledger unchanged.
        if (model_of(t.dev_type).empty()) {
          reply(r, " 台账更新失败，未找到装置型号");
          break;
        }
        terminal_devlist.push_back(std::move(t));
        init_loggers_bydevid(r.terminal_id);
        reply(r, " 台账添加成功");
        applied.new_updates.push_back(r);
        break;
      }
      case LedgerChange::modify:
        modify(r);
        break;
      case LedgerChange::remove: {
        const int at = find_terminal(r.terminal_id);
        if (at < 0) {
          reply(r, " 台账删除失败，未找到终端");
          break;
        }
        remove_loggers_by_terminal_id(r.terminal_id);
        // Erasing shifts later indices, which is why find_terminal is called afresh for each
        // change.
        terminal_devlist.erase(terminal_devlist.begin() + at);
        reply(r, " 台账删除成功");
        applied.delete_updates.push_back(r);
        break;
      }
    }
  }

  // The change log is written only when at least one change was applied.
  if (!applied.new_updates.empty() || !applied.modify_updates.empty() || !applied.delete_updates.empty()) {
    create_ledger_log(applied);
  }
}

void check_ledger_update(const LedgerUpdateHooks& hooks) {
  static std::optional<std::uint64_t> last_ms;   // touched by the ledger-update thread only
  const std::uint64_t now = process_clock().monotonic_ms();
  // Unsigned difference of monotonic readings: with the last run at 10000 ms, a call at 12500
  // returns and one at 13000 runs. The first call always runs.
  if (last_ms && now - *last_ms < 3000) return;
  // Stamped before parsing, so a read that yields nothing to apply also waits the full interval.
  last_ms = now;
  std::vector<LedgerChange> changes;
  if (parse_ledger_update_xml(changes) != 0) return;
  print_ledger_changes(changes);
  // The models first, with no lock held: the model service may take its
  // whole time-out, and nothing else waits for it meanwhile.
  std::map<std::string, FetchedModel> models;
  for (const std::string& type : device_types_needed(changes)) models.emplace(type, hooks.fetch_model(type));
  std::lock_guard<std::mutex> lock(ledgermtx);
  process_ledger_update(changes, models, hooks);
}
