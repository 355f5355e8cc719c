#include "ledger/ledger_update.h"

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

constexpr size_t kMaxModifyUpdates = 10;   // MAX_UPDATEA_NUM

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

const TerminalUpdateForm* g_update_form = &kVelmoraForm;

int find_terminal(const std::string& id) {
  for (size_t i = 0; i < terminal_devlist.size(); ++i) {
    if (terminal_devlist[i].terminal_id == id) return static_cast<int>(i);
  }
  return -1;
}

bool has_ratios(const ledger_monitor& p) { return p.PT1 != 0 || p.PT2 != 0 || p.CT1 != 0 || p.CT2 != 0; }

// An addition of a held terminal is a modification, and a pass applies at
// most kMaxModifyUpdates of those: the rest wait for the next pass as
// modification files of this process, so nothing is dropped and the ledger
// is not called full. False when the file could not be written.
bool carry_to_next_pass(const terminal_dev& r) {
  const std::string text = prepare_update("ledger_modify", r, r.guid);
  const std::string path = ledger_update_dir() + "/" + ledger_update_prefix() + r.terminal_id + "_ledger_modify.xml";
  if (text.empty() || !writeToFile(path, text)) return false;
  console_line("modification of " + r.terminal_id + " left for the next pass");
  return true;
}

}  // namespace

const TerminalUpdateForm& terminal_update_form() { return *g_update_form; }
void set_terminal_update_form(const TerminalUpdateForm* form) { g_update_form = form ? form : &kVelmoraForm; }

std::optional<std::time_t> read_update_time(const std::string& text, bool report) {
  std::tm tm{};
  if (std::sscanf(text.c_str(), "%4d-%2d-%2d %2d:%2d:%2d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec) != 6) {
    if (report) console_error("Error: invalid timestamp format.\n");
    return std::nullopt;
  }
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

std::string fetch_device_model(const std::string& dev_type) {
  std::string id = parse_model_cfg_web_one(dev_type);
  if (!id.empty()) Set_xml_nodeinfo_one(dev_type);
  return id;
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
  if (!r.timestamp.empty()) {
    const auto when = read_update_time(r.timestamp, true);
    if (!when) return -1;
    t.timestamp = std::to_string(static_cast<long long>(*when));
    ConsoleOut() << "timestamp (unix): " << t.timestamp << "\n";
  }
  std::vector<ledger_monitor> old = std::move(t.line);
  t.line.clear();
  for (const auto& p : r.line) {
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
    if (n.terminal_connect != "0") {
      isdelta_flag = 1;
      ConsoleOut() << "monitor_id " << n.monitor_id << " uses delta wiring.\n";
    }
    if (const auto when = read_update_time(n.timestamp, false)) {
      n.timestamp = std::to_string(static_cast<long long>(*when));
      ConsoleOut() << "monitor time (unix): " << n.timestamp << "\n";
    }
    t.line.push_back(std::move(n));
  }
  return 0;
}

void process_ledger_update(trigger_update_xml_t& batch, const LedgerUpdateHooks& hooks) {
  auto reply = [&](const terminal_dev& r, const char* ending) {
    hooks.reply(r.guid, "2", "终端 id: " + r.terminal_id + ending);
  };
  // What was applied, for the change log.
  trigger_update_xml_t applied;

  ConsoleOut() << "add ledger num: " << batch.new_updates.size() << "\n";
  for (auto& r : batch.new_updates) {
    if (find_terminal(r.terminal_id) >= 0) {
      if (batch.modify_updates.size() < kMaxModifyUpdates) {
        batch.modify_updates.push_back(r);
      } else if (!carry_to_next_pass(r)) {
        reply(r, " 台账更新失败，无法写入台账");
      }
      continue;
    }
    if (static_cast<int>(terminal_devlist.size()) >= IED_COUNT) {
      reply(r, " 台账更新失败，配置台账数量已满");
      continue;
    }
    terminal_dev t;
    if (update_one_terminal_ledger(r, t) != 0) {
      reply(r, " 台账更新失败，无法写入台账");
      continue;
    }
    if (hooks.fetch_model(t.dev_type).empty()) {
      reply(r, " 台账更新失败，未找到装置型号");
      continue;
    }
    terminal_devlist.push_back(std::move(t));
    init_loggers_bydevid(r.terminal_id);
    reply(r, " 台账添加成功");
    applied.new_updates.push_back(r);
  }

  ConsoleOut() << "modify ledger num: " << batch.modify_updates.size() << "\n";
  for (const auto& m : batch.modify_updates) {
    const int at = find_terminal(m.terminal_id);
    if (at < 0) {
      reply(m, " 台账修改失败，未找到终端");
      continue;
    }
    // Built on a copy: a received record that cannot be read leaves the
    // terminal, and its loggers, as they were.
    terminal_dev updated = terminal_devlist[static_cast<size_t>(at)];
    if (update_one_terminal_ledger(m, updated) != 0) {
      reply(m, " 台账更新失败，写入失败");
      continue;
    }
    remove_loggers_by_terminal_id(m.terminal_id);
    terminal_devlist[static_cast<size_t>(at)] = std::move(updated);
    const bool model = !hooks.fetch_model(terminal_devlist[static_cast<size_t>(at)].dev_type).empty();
    init_loggers_bydevid(m.terminal_id);
    reply(m, model ? " 台账修改成功" : " 台账更新失败，未找到装置型号");
    applied.modify_updates.push_back(m);
  }

  ConsoleOut() << "delete ledger num: " << batch.delete_updates.size() << "\n";
  for (const auto& d : batch.delete_updates) {
    const int at = find_terminal(d.terminal_id);
    if (at < 0) {
      reply(d, " 台账删除失败，未找到终端");
      continue;
    }
    remove_loggers_by_terminal_id(d.terminal_id);
    terminal_devlist.erase(terminal_devlist.begin() + at);
    reply(d, " 台账删除成功");
    applied.delete_updates.push_back(d);
  }

  if (!applied.new_updates.empty() || !applied.modify_updates.empty() || !applied.delete_updates.empty()) {
    create_ledger_log(applied);
  }
}

void check_ledger_update(const LedgerUpdateHooks& hooks) {
  static std::optional<std::uint64_t> last_ms;   // touched by the ledger-update thread only
  const std::uint64_t now = process_clock().monotonic_ms();
  if (last_ms && now - *last_ms < 3000) return;
  last_ms = now;
  trigger_update_xml_t batch;
  if (parse_ledger_update_xml(batch) != 0) return;
  print_trigger_update_xml(batch);
  std::lock_guard<std::mutex> lock(ledgermtx);
  process_ledger_update(batch, hooks);
}
