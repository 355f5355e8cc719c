/*
 * Stores what a terminal answers while its fixed values, internal values or file directory are
 * read, and turns a finished reading into a queued JSON reply. Each step finds the terminal under
 * ledgermtx and acts only at its own busytype and busycount. Fixed values take save_set_value at
 * count 2, then send_set_value_reply at 1. Internal values take save_internal_value at 3,
 * save_internal_info at 2, then send_internal_value_reply at 1, and the file list is one step at
 * 1. Save steps cache data and decrement busycount; reply steps queue the message and pass the
 * terminal to step_session_locked. Each returns 1 when it acted, else 0.
 */
#include "mq/device_value_replies.h"

#include <algorithm>
#include <exception>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/console_sink.h"
#include "core/config.h"
#include "core/device_text.h"
#include "core/console_sink.h"
#include "core/ledger_records.h"
#include "core/process_globals.h"
#include "core/send_queue.h"
#include "device/device_state.h"
#include "mq/command_session.h"

using nlohmann::json;

namespace {

// Control-word names per internal value: value i owns words i*16 to i*16+15.
constexpr std::size_t kBitsPerValue = 16;

terminal_dev* find_terminal_locked(const std::string& dev_id) {
  for (terminal_dev& dev : terminal_devlist)
    if (dev.terminal_id == dev_id) return &dev;
  return nullptr;
}

// A point's logical device number as the decoder gives it; text that is no
// number reads as 0.
int seq_of(const ledger_monitor& mon) {
  try {
    return std::stoi(mon.logical_device_seq);
  } catch (const std::exception&) {
    return 0;
  }
}

ledger_monitor* find_point_locked(terminal_dev& dev, std::uint8_t seq) {
  for (ledger_monitor& mon : dev.line)
    if (seq_of(mon) == seq) return &mon;
  return nullptr;
}

// Common start: the terminal, in the accepted busy type and count.
terminal_dev* accept_locked(const std::string& dev_id, const char* tag, int busytype, int count,
                            const char* state_name) {
  terminal_dev* dev = find_terminal_locked(dev_id);
  if (dev == nullptr) {
    console_error(std::string(tag) + " device not found: " + dev_id + "\n");
    return nullptr;
  }
  // Both must match, so an answer arriving in another state or step is dropped with nothing
  // changed.
  if (dev->busytype != busytype || dev->busycount != count) {
    console_error(std::string(tag) + " device not in " + state_name + " state.\n");
    return nullptr;
  }
  return dev;
}

json reply_frame(const terminal_dev& dev, json detail) {
  json j;
  j["guid"] = dev.guid;
  j["FrontIP"] = FRONT_IP;
  j["Node"] = g_front_seg_index;
  j["Dev_mac"] = normalize_mac(dev.addr_str);
  j["Detail"] = std::move(detail);
  return j;
}

// The strict handler throws on invalid UTF-8 in a text. Callers catch it and queue nothing, while
// their console dumps use replace and cannot throw for that reason.
std::string compact(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::strict); }

// REQUIRES: ledgermtx held (queue_data_list_mutex is taken after it).
void enqueue_reply(std::string text) {
  queue_data_t item;
  item.strTopic = Topic_Reply_Topic;
  item.strText = std::move(text);
  enqueue_send(std::move(item));
}

json bit_list(const std::vector<DZ_kzz_bit>& words, std::size_t group, std::uint16_t default_value) {
  json bits = json::array();
  for (std::size_t k = 0; k < kBitsPerValue; ++k) {
    const std::size_t w = group * kBitsPerValue + k;
    // Stops at the end of the words or at the first empty name, so trailing unnamed bits are left
    // out.
    if (w >= words.size()) break;
    const std::string name = trim_cstr(words[w].name, sizeof words[w].name);
    if (name.empty()) break;
    json bit;
    bit["type_num"] = k;
    bit["bit0"] = "";
    bit["bit1"] = "";
    bit["describe"] = device_text_to_utf8(name);
    // Takes bit k of the default value: a default of 5 (binary 101) flags bits 0 and 2 with "1".
    bit["flag"] = ((default_value >> k) & 1U) != 0 ? "1" : "0";
    bits.push_back(std::move(bit));
  }
  // An empty group still yields one empty object, so "property" is never an empty array.
  if (bits.empty()) bits.push_back(json::object());
  return bits;
}

}  // namespace

std::string trim_cstr(const char* field, std::size_t width) {
  std::string s = record_text(field, width);
  const std::size_t end = s.find_last_not_of(" \t\r\n");
  // Strips trailing blanks only: "ab \t" becomes "ab", and an all-blank field becomes empty.
  s.erase(end == std::string::npos ? 0 : end + 1);
  return s;
}

int save_set_value(const std::string& dev_id, std::uint8_t seq, const std::vector<float>& values) {
  std::lock_guard lk(ledgermtx);
  terminal_dev* dev = accept_locked(dev_id, "[send_set_reply]", READING_FIXEDVALUE, 2, "READING_FIXEDVALUE");
  if (dev == nullptr) return 0;
  ledger_monitor* mon = find_point_locked(*dev, seq);
  if (mon == nullptr) {
    console_error("[send_set_reply] monitor with seq=" + std::to_string(seq) + " not found in terminal " + dev_id +
                  "\n");
    return 0;
  }
  // Cached on the point until the step at count 1 pairs these values with their records.
  mon->set_values.assign(values.begin(), values.end());
  // Moves the terminal on to the next step of the reading.
  --dev->busycount;
  return 1;
}

int save_internal_value(const std::string& dev_id, const std::vector<std::uint16_t>& values) {
  std::lock_guard lk(ledgermtx);
  terminal_dev* dev =
      accept_locked(dev_id, "[send_set_reply]", READING_INTERFIXEDVALUE, 3, "READING_INTERFIXEDVALUE");
  if (dev == nullptr) return 0;
  // Cached until the reply step pairs these values with the records saved at count 2.
  dev->internal_values.assign(values.begin(), values.end());
  --dev->busycount;
  return 1;
}

int save_internal_info(const std::string& dev_id, const std::vector<NameFixValue>& records) {
  std::lock_guard lk(ledgermtx);
  terminal_dev* dev =
      accept_locked(dev_id, "[send_set_reply]", READING_INTERFIXEDVALUE, 2, "READING_INTERFIXEDVALUE");
  if (dev == nullptr) return 0;
  // Kept on the terminal for the reply step, which pairs these records with the values by
  // position.
  dev->dz_internal_info_list = records;
  --dev->busycount;
  return 1;
}

int send_set_value_reply(const std::string& dev_id, std::uint8_t seq, const std::vector<DZ_TAB_STRUCT>& records) {
  std::lock_guard lk(ledgermtx);
  terminal_dev* dev =
      accept_locked(dev_id, "[send_set_value_reply]", READING_FIXEDVALUE, 1, "READING_FIXEDVALUE");
  if (dev == nullptr) return 0;
  ledger_monitor* mon = find_point_locked(*dev, seq);
  if (mon == nullptr) {
    console_error("[send_set_value_reply] monitor with seq=" + std::to_string(seq) + " not found in terminal " +
                  dev_id + "\n");
    return 0;
  }
  mon->dz_info = records;
  // These are the values cached by save_set_value at count 2.
  const std::vector<float> values(mon->set_values.begin(), mon->set_values.end());
  // With no cached values nothing is queued and 0 is returned, though the records are already
  // stored in dz_info.
  if (values.empty()) {
    console_error("[send_set_value_reply] monitor seq=" + std::to_string(seq) + " has empty set_values.\n");
    return 0;
  }
  // Pairs by position and emits only the shorter length: 5 records and 3 values give 3 items.
  const std::size_t n = std::min(records.size(), values.size());
  if (records.size() != values.size()) {
    console_line("[send_set_value_reply] warn: dz_info size(" + std::to_string(records.size()) +
                 ") != set_values size(" + std::to_string(values.size()) + "), will emit " + std::to_string(n) +
                 " items.\n");
  }
  try {
    json items = json::array();
    for (std::size_t i = 0; i < n; ++i) {
      const DZ_TAB_STRUCT& r = records[i];
      json item;
      item["LN_Num"] = r.LN_Num;
      item["DZ_Num"] = r.DZ_Num;
      item["DZ_Name"] = device_text_to_utf8(record_text(r.DZ_Name));
      item["DZ_Value"] = static_cast<double>(values[i]);
      item["DZ_Type"] = r.DZ_Type;
      item["DZ_Min"] = static_cast<double>(r.DZ_Min);
      item["DZ_Max"] = static_cast<double>(r.DZ_Max);
      item["DZ_Default"] = static_cast<double>(r.DZ_Default);
      item["DZ_UNIT"] = device_text_to_utf8(record_text(r.DZ_UNIT));
      items.push_back(std::move(item));
    }
    json detail;
    detail["Code"] = 200;
    detail["Msg"]["Cldid"] = static_cast<unsigned>(seq);
    detail["Msg"]["DataType"] = 12;
    detail["Msg"]["DataArray"] = std::move(items);
    detail["Type"] = 8454;
    const json reply = reply_frame(*dev, std::move(detail));
    enqueue_reply(compact(reply));
    console_line("[send_set_value_reply] queued JSON:\n" + reply.dump(4, ' ', false, json::error_handler_t::replace) +
                 "\n");
  } catch (const std::exception& e) {
    console_error(std::string("[send_set_value_reply] reply not built: ") + e.what() + "\n");
    return 0;
  }
  // Cached values are cleared only when step_session_locked returns true; otherwise they stay on
  // the point.
  if (step_session_locked(*dev)) mon->set_values.clear();
  return 1;
}

int send_internal_value_reply(const std::string& dev_id, const std::vector<DZ_kzz_bit>& records) {
  std::lock_guard lk(ledgermtx);
  terminal_dev* dev = accept_locked(dev_id, "[send_internal_value_reply]", READING_INTERFIXEDVALUE, 1,
                                    "READING_INTERFIXEDVALUE");
  if (dev == nullptr) return 0;
  dev->control_words = records;
  const std::vector<std::uint16_t> values(dev->internal_values.begin(), dev->internal_values.end());
  const auto& infos = dev->dz_internal_info_list;
  // Same pairing as the fixed values: only the first min(values, infos) entries are sent.
  const std::size_t n = std::min(values.size(), infos.size());
  if (values.size() != infos.size()) {
    console_line("[send_internal_value_reply] WARN: dz_internal_info_list size(" + std::to_string(infos.size()) +
                 ") != internal_values size(" + std::to_string(values.size()) + "), will use min(" +
                 std::to_string(n) + ").\n");
  }
  try {
    json items = json::array();
    for (std::size_t i = 0; i < n; ++i) {
      const NameFixValue& d = infos[i];
      json item;
      item["cpu_no"] = 1;
      item["dev_type"] = dev_id;
      item["type"] = 90;
      item["unit"] = device_text_to_utf8(trim_cstr(d.unit, sizeof d.unit));
      item["describe"] = device_text_to_utf8(trim_cstr(d.name, sizeof d.name));
      // sort is one-based.
      item["sort"] = i + 1;
      item["Internal_Value"] = static_cast<double>(values[i]);
      // value_type 1 sends its limits and default scaled down by 100, with a single empty
      // property. Any other type sends them as stored, with the bit list of the value's group.
      if (d.value_type == 1) {
        item["maxvalue"] = d.max_value / 100;
        item["minvalue"] = d.min_value / 100;
        item["defaultvalue"] = d.default_value / 100;
        item["value"] = d.default_value / 100;
        item["property"] = json::array({json::object()});
      } else {
        item["maxvalue"] = d.max_value;
        item["minvalue"] = d.min_value;
        item["defaultvalue"] = d.default_value;
        item["value"] = d.default_value;
        // i indexes both the value and its group of 16 control words.
        item["property"] = bit_list(dev->control_words, i, d.default_value);
      }
      items.push_back(std::move(item));
    }
    json detail;
    detail["Msg"]["DataType"] = 13;
    detail["Msg"]["DataArray"] = std::move(items);
    detail["Type"] = 8454;
    const json reply = reply_frame(*dev, std::move(detail));
    enqueue_reply(compact(reply));
    console_line("[send_internal_value_reply] queued JSON:\n" +
                 reply.dump(4, ' ', false, json::error_handler_t::replace) + "\n");
  } catch (const std::exception& e) {
    console_error(std::string("[send_internal_value_reply] reply not built: ") + e.what() + "\n");
    return 0;
  }
  // Both caches are cleared together and only on a true result, so a later reply pairs the same
  // data again.
  if (step_session_locked(*dev)) {
    dev->internal_values.clear();
    dev->dz_internal_info_list.clear();
  }
  return 1;
}

int send_file_list(const std::string& dev_id, const std::vector<tag_dir_info>& entries) {
  std::lock_guard lk(ledgermtx);
  terminal_dev* dev = accept_locked(dev_id, "[send_file_list]", READING_FILEMENU, 1, "READING_FILEMENU");
  if (dev == nullptr) return 0;
  try {
    json list = json::array();
    for (const tag_dir_info& e : entries) {
      json item;
      item["Name"] = device_text_to_utf8(record_text(e.name));
      // kind 0 is a directory; every other kind is reported as a file.
      item["Type"] = e.kind == 0 ? "dir" : "file";
      item["Size"] = e.size;
      list.push_back(std::move(item));
    }
    json detail;
    detail["Code"] = 200;
    detail["Msg"]["DirInfo"] = std::move(list);
    detail["Type"] = 8497;
    const json reply = reply_frame(*dev, std::move(detail));
    console_line(reply.dump(4, ' ', false, json::error_handler_t::replace) + "\n");
    std::string text = compact(reply);
    console_line("[send_reply_to_cloud] queued: " + text + "\n");
    enqueue_reply(std::move(text));
  } catch (const std::exception& e) {
    console_error(std::string("[send_file_list] reply not built: ") + e.what() + "\n");
    return 0;
  }
  // Its result is not used: the file-list step caches nothing to clear.
  step_session_locked(*dev);
  return 1;
}
