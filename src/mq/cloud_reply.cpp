/*
 * Builds result replies to platform commands and queues them on the reply topic.
 * send_reply_to_cloud replies for whatever guid the terminal has recorded. reply_for_state and
 * finish_for_state reply only when the terminal is busy with the command type that
 * busytype_of_state maps the request state to. reply_for_state copies guid and MAC under ledgermtx
 * and queues after letting it go. finish_for_state checks, queues and clears within one hold, so
 * no other ledgermtx holder sees the busy state in between. JSON errors are caught and written to
 * the console, never thrown to callers.
 */
#include "mq/cloud_reply.h"

#include <chrono>
#include <exception>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/config.h"
#include "core/console_sink.h"
#include "core/ledger_records.h"
#include "core/process_globals.h"
#include "core/send_queue.h"
#include "device/device_state.h"
#include "mq/busy_state.h"

namespace {

void enqueue_reply(std::string text) {
  queue_data_t item;
  item.strTopic = Topic_Reply_Topic;
  item.strText = std::move(text);
  enqueue_send(std::move(item));
}

// Looks up the terminal, and under the same hold of ledgermtx checks it
// serves the command of `state`; fills guid and MAC text.
bool command_of_state_locked(const std::string& dev_id, int state, terminal_dev*& dev) {
  // Caller holds ledgermtx. Example: READING_FIXEDDES maps to READING_FIXEDVALUE, so a description
  // read matches a terminal busy with a fixed-value read. A state that maps to 0 never matches.
  // dev is set whenever the id is found, even on false.
  const int busytype = busytype_of_state(state);
  for (terminal_dev& d : terminal_devlist) {
    if (d.terminal_id != dev_id) continue;
    dev = &d;
    return busytype != 0 && d.busycount != 0 && d.busytype == busytype;
  }
  dev = nullptr;
  return false;
}

void not_sent(int code, const std::string& dev_id, int state) {
  console_line("[send_reply_to_cloud] " + dev_id + " serves no platform command of state " +
               std::to_string(state) + ": reply " + std::to_string(code) + " not sent\n");
}

}  // namespace

int get_type_by_state(int state) {
  switch (state) {
    case READING_STATDATA:
    case READING_STATTIME:
    case READING_REALSTAT:
      return CLOUD_FIXEDVALUE;
    case READING_WAVEFILE:
    case READING_FILEDATA:
      return CLOUD_FILEDATA;
    case READING_FILEMENU:
      return CLOUD_FILEMENU;
    default:
      // States not listed get the fixed-value code only inside the READING_FIXEDVALUE to
      // SETTING_INTERFIXEDVALUE range.
      return state >= READING_FIXEDVALUE && state <= SETTING_INTERFIXEDVALUE ? CLOUD_FIXEDVALUE : 0;
  }
}

int busytype_of_state(int state) {
  switch (state) {
    case READING_FILEMENU: return READING_FILEMENU;
    case READING_FILEDATA: return READING_FILEDATA;
    case READING_FIXEDVALUE:
    case READING_FIXEDDES: return READING_FIXEDVALUE;
    case SETTING_FIXEDVALUE: return SETTING_FIXEDVALUE;
    case READING_INTERFIXEDVALUE:
    case READING_INTERFIXEDDES:
    case READING_CONTROLWORD: return READING_INTERFIXEDVALUE;
    case SETTING_INTERFIXEDVALUE: return SETTING_INTERFIXEDVALUE;
    default: return 0;
  }
}

std::string build_cloud_reply_json(int code, int type, const std::string& guid, const std::string& mac,
                                   std::int64_t time_secs) {
  nlohmann::json j;
  j["Detail"]["Code"] = code;
  j["Detail"]["Msg"]["Time"] = time_secs;
  j["Detail"]["Type"] = type;
  j["Dev_mac"] = mac;
  j["FrontIP"] = FRONT_IP;
  j["Node"] = g_front_seg_index;
  j["guid"] = guid;
  // The strict handler makes a non-UTF-8 guid or MAC throw. queue_cloud_reply catches it and drops
  // that reply, unlike log records, which replace bad bytes.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

bool queue_cloud_reply(int code, int type, const std::string& guid, const std::string& mac) {
  try {
    // Whole seconds since the epoch, taken from the process clock's wall time.
    const auto now = std::chrono::system_clock::to_time_t(process_clock().wall_now());
    std::string text = build_cloud_reply_json(code, type, guid, mac, static_cast<std::int64_t>(now));
    console_line("[send_reply_to_cloud] queued: " + text + "\n");
    enqueue_reply(std::move(text));
    return true;
  } catch (const std::exception& e) {
    console_error(std::string("send_reply_to_cloud exception: ") + e.what() + "\n");
    return false;
  }
}

void send_reply_to_cloud(int code, const std::string& dev_id, int type) {
  try {
    // The guid lookup does not check that the terminal is still busy. It and the MAC lookup are
    // separate calls, each outside any shared hold of ledgermtx.
    const std::string guid = find_guid_index_from_dev_id(dev_id);
    if (guid.empty()) {
      console_error("dev: " + dev_id + " guid not found\n");
      return;
    }
    queue_cloud_reply(code, type, guid, get_mac_by_devid(dev_id));
  } catch (const std::exception& e) {
    console_error(std::string("send_reply_to_cloud exception: ") + e.what() + "\n");
  }
}

void reply_for_state(int code, const std::string& dev_id, int state) {
  std::string guid, mac;
  {
    std::lock_guard lk(ledgermtx);
    terminal_dev* dev = nullptr;
    // A busy terminal with an empty guid also gets no reply.
    if (!command_of_state_locked(dev_id, state, dev) || dev->guid.empty()) {
      not_sent(code, dev_id, state);
      return;
    }
    guid = dev->guid;
    mac = normalize_mac(dev->addr_str);
  }
  queue_cloud_reply(code, get_type_by_state(state), guid, mac);
}

void finish_for_state(int code, const std::string& dev_id, int state) {
  std::lock_guard lk(ledgermtx);
  terminal_dev* dev = nullptr;
  if (!command_of_state_locked(dev_id, state, dev) || dev->guid.empty()) {
    not_sent(code, dev_id, state);
    return;
  }
  queue_cloud_reply(code, get_type_by_state(state), dev->guid, normalize_mac(dev->addr_str));
  // Cleared only after a reply was attempted. If building the JSON failed, the busy state still
  // ends here.
  clear_busy_state(*dev);
}
