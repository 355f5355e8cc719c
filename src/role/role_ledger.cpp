#include "role/role_ledger.h"

#include <sstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "core/console_sink.h"
#include "ledger/ledger_download.h"
#include "ledger/ledger_update.h"

namespace role {

namespace {

constexpr size_t kMaxPoints = 10;

// The identity texts both terminal records carry, under the same names.
template <class From, class To>
void copy_terminal_texts(const From& from, To& to) {
  to.guid = from.guid;
  to.terminal_id = from.terminal_id;
  to.terminal_code = from.terminal_code;
  to.org_name = from.org_name;
  to.maint_name = from.maint_name;
  to.station_name = from.station_name;
  to.tmnl_factory = from.tmnl_factory;
  to.tmnl_status = from.tmnl_status;
  to.dev_type = from.dev_type;
  to.dev_key = from.dev_key;
  to.dev_series = from.dev_series;
  to.addr_str = from.addr_str;
  to.port = from.port;
  to.timestamp = from.timestamp;
  to.processNo = from.processNo;
  to.maxProcessNum = from.maxProcessNum;
}

// quarrin's ledger-update files: no MAC, no ratios; a point carries the
// code of its terminal (held in the working record's owner member).
const LedgerUpdateForm kUpdateFileForm{
    {
        {"ip", &::terminal_dev::addr_str},
        {"devType", &::terminal_dev::dev_type},
        {"maintName", &::terminal_dev::maint_name},
        {"orgName", &::terminal_dev::org_name},
        {"port", &::terminal_dev::port},
        {"stationName", &::terminal_dev::station_name},
        {"terminalCode", &::terminal_dev::terminal_code},
        {"updateTime", &::terminal_dev::timestamp},
        {"manufacturer", &::terminal_dev::tmnl_factory},
        {"status", &::terminal_dev::tmnl_status},
        {"series", &::terminal_dev::dev_series},
        {"processNo", &::terminal_dev::processNo},
        {"devKey", &::terminal_dev::dev_key},
    },
    {
        {"id", &::ledger_monitor::monitor_id},
        {"name", &::ledger_monitor::monitor_name},
        {"lineNo", &::ledger_monitor::logical_device_seq},
        {"voltageLevel", &::ledger_monitor::voltage_level},
        {"ptType", &::ledger_monitor::terminal_connect},
        {"timestamp", &::ledger_monitor::timestamp},
        {"terminal_code", &::ledger_monitor::terminal_id},
        {"status", &::ledger_monitor::status},
    },
    &print_working_terminal,
    true,
};

// quarrin's terminal update: no MAC, the terminal code under its own label,
// no ratios to keep.
const TerminalUpdateForm kTerminalUpdateForm{
    {
        {"terminal_id: ", &::terminal_dev::terminal_id},   {"terminal_code: ", &::terminal_dev::terminal_code},
        {"tmnl_factory: ", &::terminal_dev::tmnl_factory}, {"tmnl_status: ", &::terminal_dev::tmnl_status},
        {"dev_type: ", &::terminal_dev::dev_type},         {"processNo: ", &::terminal_dev::processNo},
        {"dev_series: ", &::terminal_dev::dev_series},     {"dev_key: ", &::terminal_dev::dev_key},
        {"addr_str: ", &::terminal_dev::addr_str},         {"port: ", &::terminal_dev::port},
    },
    false,
};

// quarrin's ledger reply: the identity texts, the serving process under
// "processNo" (never "node") and the process count; a point names its
// terminal by code and carries no ratios.
const LedgerReplyForm& reply_form() {
  static const LedgerReplyForm form = [] {
    LedgerReplyForm f{{std::begin(kLedgerTerminalTexts), std::end(kLedgerTerminalTexts)}, "terminal_code", false};
    f.terminal.push_back({"id", &::terminal_dev::terminal_id});
    f.terminal.push_back({"processNo", &::terminal_dev::processNo});
    f.terminal.push_back({"maxProcessNum", &::terminal_dev::maxProcessNum});
    return f;
  }();
  return form;
}

}  // namespace

terminal_dev terminal_from_json(const nlohmann::json& item) { return from_working_record(read_ledger_terminal(item)); }

::terminal_dev to_working_record(const terminal_dev& dev) {
  ::terminal_dev out;
  copy_terminal_texts(dev, out);
  out.line.reserve(dev.line.size());
  for (const ledger_monitor& p : dev.line) {
    ::ledger_monitor m;
    m.monitor_id = p.monitor_id;
    m.terminal_id = p.terminal_code;
    m.monitor_name = p.monitor_name;
    m.logical_device_seq = p.logical_device_seq;
    m.voltage_level = p.voltage_level;
    m.terminal_connect = p.terminal_connect;
    m.timestamp = p.timestamp;
    m.status = p.status;
    out.line.push_back(std::move(m));
  }
  return out;
}

terminal_dev from_working_record(const ::terminal_dev& dev) {
  terminal_dev out;
  copy_terminal_texts(dev, out);
  out.line.reserve(dev.line.size());
  for (const ::ledger_monitor& m : dev.line) {
    out.line.push_back(ledger_monitor{m.monitor_id, m.terminal_id, m.monitor_name, m.logical_device_seq,
                                      m.voltage_level, m.terminal_connect, m.timestamp, m.status});
  }
  return out;
}

::terminal_dev read_ledger_terminal(const nlohmann::json& item) {
  return ledger_terminal_from_json(item, reply_form());
}

int update_one_terminal_ledger(const terminal_dev& update, terminal_dev& target) {
  ::terminal_dev record = to_working_record(target);
  const int result = ::update_one_terminal_ledger(to_working_record(update), record, terminal_update_form());
  target = from_working_record(record);
  return result;
}

void print_monitor(const ledger_monitor& mon) {
  std::ostringstream out;
  print_monitor_identity(out, mon, "Terminal Code: ", mon.terminal_code);
  ConsoleOut() << out.str();
}

void print_terminal(const terminal_dev& dev) {
  std::ostringstream out;
  print_terminal_identity(out, dev);
  for (size_t i = 0; i < dev.line.size() && i < kMaxPoints; ++i) {
    if (dev.line[i].monitor_id.empty()) break;
    out << "  Monitor " << (i + 1) << ":\n";
    print_monitor_identity(out, dev.line[i], "Terminal Code: ", dev.line[i].terminal_code);
  }
  ConsoleOut() << out.str();
}

void print_working_terminal(const ::terminal_dev& dev) { print_terminal(from_working_record(dev)); }

void printTerminalDevMap(const std::map<std::string, ::terminal_dev>& devs) {
  for (const auto& [key, dev] : devs) {
    std::ostringstream out;
    print_map_terminal_line(out, key, dev);
    out << "\n";
    for (size_t i = 0; i < dev.line.size(); ++i) {
      print_map_point_line(out, i, dev.line[i]);
      out << "\n";
    }
    console_line(out.str());
  }
}

const LedgerUpdateForm& update_file_form() { return kUpdateFileForm; }

const TerminalUpdateForm& terminal_update_form() { return kTerminalUpdateForm; }

}  // namespace role
