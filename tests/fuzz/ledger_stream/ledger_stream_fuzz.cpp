// The streaming ledger-reply reader against the whole JSON tree: for any
// input both must agree on whether it is JSON, on the "code" and "msg"
// texts, on whether "data" is an array, and on what the load does with each
// element of "data" (the share: odd process numbers) as velmora's and
// quarrin's terminal readers make it of the element. Any
// difference (or a sanitizer report) is a fault. The input is the reply body.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/outside_json.h"
#include "fuzz_support.h"
#include "ledger/ledger_download.h"
#include "ledger/ledger_reply_reader.h"
#include "ledger/ledger_text_check.h"
#include "ledger/web_client.h"

using nlohmann::json;

namespace {

// quarrin's form of the reply: terminal code as a point's owner, no ratios.
const LedgerReplyForm& role_form() {
  static const LedgerReplyForm form = [] {
    LedgerReplyForm f{{std::begin(kLedgerTerminalTexts), std::end(kLedgerTerminalTexts)}, "terminal_code", false};
    f.terminal.push_back({"id", &terminal_dev::terminal_id});
    f.terminal.push_back({"processNo", &terminal_dev::processNo});
    f.terminal.push_back({"maxProcessNum", &terminal_dev::maxProcessNum});
    return f;
  }();
  return form;
}
terminal_dev role_reader(const json& item) { return ledger_terminal_from_json(item, role_form()); }

std::string number_text(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%a", v);
  return buf;
}

// Every member a reader fills, as one text.
std::string record_text(const terminal_dev& t) {
  std::string out;
  for (const std::string* s : {&t.terminal_id, &t.terminal_code, &t.org_name, &t.maint_name, &t.station_name,
                               &t.tmnl_factory, &t.tmnl_status, &t.dev_type, &t.dev_key, &t.dev_series,
                               &t.addr_str, &t.port, &t.timestamp, &t.processNo, &t.maxProcessNum, &t.mac}) {
    out += *s + '\x1f';
  }
  for (const ledger_monitor& p : t.line) {
    out += "\x1e";
    for (const std::string* s : {&p.monitor_id, &p.terminal_id, &p.monitor_name, &p.logical_device_seq,
                                 &p.voltage_level, &p.terminal_connect, &p.timestamp, &p.status}) {
      out += *s + '\x1f';
    }
    for (double v : {p.PT1, p.PT2, p.CT1, p.CT2}) out += number_text(v) + '\x1f';
  }
  return out;
}

// The share of the fuzzed process: terminals whose process number is odd;
// one that does not read is nobody's.
LedgerOwner odd_share(const terminal_dev& t) {
  char* end = nullptr;
  const long v = std::strtol(t.processNo.c_str(), &end, 10);
  if (end == t.processNo.c_str()) return LedgerOwner::unreadable;
  return v % 2 != 0 ? LedgerOwner::this_process : LedgerOwner::other_process;
}

// What the whole tree gives, by the rules of the reader's header.
LedgerReply from_tree(const json& j, LedgerTerminalReader reader) {
  LedgerReply r;
  if (!j.is_object()) return r;
  r.code = reply_member_text(j, "code");
  r.msg = reply_member_text(j, "msg");
  auto data = j.find("data");
  if (data == j.end() || !data->is_array()) return r;
  r.data_is_array = true;
  std::set<std::string> taken;
  size_t terminals = 0, notes = 0;
  auto note = [&](LedgerEntry::Kind kind, size_t index, const std::string& id, const std::string& why) {
    if (notes >= kMaxLedgerNotes) {
      ++r.notes_left_out;
      return;
    }
    ++notes;
    LedgerEntry e{kind, index, terminal_dev{}, why};
    e.record.terminal_id = id.size() > kMaxLedgerIdBytes ? id.substr(0, kMaxLedgerIdBytes) + "..." : id;
    r.entries.push_back(e);
  };
  auto not_taken = [&](size_t index, const std::string& id) {
    if (taken.erase(id) == 0) return;
    LedgerEntry e{LedgerEntry::drop, index, terminal_dev{}, {}};
    e.record.terminal_id = id;
    r.entries.push_back(e);
  };
  for (size_t index = 0; index < data->size(); ++index) {
    const json& item = (*data)[index];
    if (!item.is_object()) {
      note(LedgerEntry::not_an_object, index, {}, {});
      continue;
    }
    ++r.terminal_objects;
    terminal_dev t = reader(item);
    const LedgerOwner owner = odd_share(t);
    if (owner == LedgerOwner::this_process) {
      const std::string why = overlong_ledger_text(t);
      if (!why.empty()) {
        not_taken(index, t.terminal_id);
        note(LedgerEntry::too_long, index, t.terminal_id, why);
        continue;
      }
      if (terminals < kMaxLedgerItems) {
        ++terminals;
        taken.insert(t.terminal_id);
        r.entries.push_back(LedgerEntry{LedgerEntry::terminal, index, t, {}});
        continue;
      }
      ++r.skipped;
    }
    not_taken(index, t.terminal_id);
    if (owner == LedgerOwner::unreadable) note(LedgerEntry::unreadable, index, t.terminal_id, {});
  }
  return r;
}

void same(bool equal, const char* what) {
  if (equal) return;
  std::fprintf(stderr, "streaming reader differs from the whole tree: %s\n", what);
  std::abort();
}

void compare(const std::string& text, LedgerTerminalReader reader) {
  LedgerReply streamed;
  std::string error;
  const bool ok = read_ledger_reply(text, reader, &odd_share, streamed, error);
  std::optional<json> tree;
  std::string tree_error;
  try {
    tree = parse_outside_json(text);
  } catch (const json::exception& e) {
    tree_error = e.what();
  }
  same(ok == tree.has_value(), "accepted");
  if (!ok) {
    same(!error.empty(), "error text");
    // Both stop at the first key named twice and name it alike.
    if (tree_error.find("duplicate key") != std::string::npos) same(error == tree_error, "duplicate key named");
    return;
  }
  const LedgerReply expected = from_tree(*tree, reader);
  same(streamed.code == expected.code, "code");
  same(streamed.msg == expected.msg, "msg");
  same(streamed.data_is_array == expected.data_is_array, "data is array");
  same(streamed.usable() == expected.usable(), "usable");
  same(streamed.skipped == expected.skipped, "skipped");
  same(streamed.terminal_objects == expected.terminal_objects, "terminal objects");
  same(streamed.notes_left_out == expected.notes_left_out, "notes left out");
  same(streamed.entries.size() == expected.entries.size(), "entries");
  for (size_t i = 0; i < streamed.entries.size(); ++i) {
    const LedgerEntry& a = streamed.entries[i];
    const LedgerEntry& b = expected.entries[i];
    same(a.kind == b.kind && a.index == b.index && a.why == b.why, "entry");
    same(record_text(a.record) == record_text(b.record), "record");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_console();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  compare(text, static_cast<LedgerTerminalReader>(&ledger_terminal_from_json));
  compare(text, &role_reader);
  return 0;
}
