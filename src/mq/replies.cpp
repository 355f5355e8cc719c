/*
 * Builds small JSON texts from the caller's values and the process identity (front type,
 * FRONT_INST, g_front_seg_index), then queues each under its topic keyword with enqueue_send. The
 * three queue functions share one pattern: build the text, enqueue it, and catch any
 * std::exception so that a failure is printed on standard error and nothing is queued.
 */
#include "mq/replies.h"

#include <exception>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/console_sink.h"
#include "core/process_globals.h"
#include "core/program_role.h"
#include "core/send_queue.h"

namespace {

// nlohmann::json keeps object keys sorted by byte value; strict errors make
// invalid UTF-8 throw instead of being replaced.
std::string dump_strict(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

// The text is taken by value and moved into the item, so a large body is not copied again on its
// way to the queue.
void enqueue(const std::string& topic, std::string text) {
  queue_data_t item;
  item.strTopic = topic;
  item.strText = std::move(text);
  enqueue_send(std::move(item));
}

}  // namespace

// The keys may be assigned in any order, since the dump sorts them: frontType, guid, nodeId,
// processNo, result, step.
std::string build_reply_json(const std::string& guid, const std::string& step, const std::string& result) {
  nlohmann::json j;
  j["frontType"] = program_role().front_type();
  j["guid"] = guid;
  j["nodeId"] = FRONT_INST;
  j["processNo"] = g_front_seg_index;
  j["result"] = result;
  j["step"] = step;
  return dump_strict(j);
}

std::string build_heartbeat_json(const std::string& status) {
  nlohmann::json j;
  j["frontType"] = program_role().front_type();
  j["nodeId"] = FRONT_INST;
  j["processNo"] = g_front_seg_index;
  j["status"] = status;
  return dump_strict(j);
}

// status goes out as a JSON number, not a string: a status of 1 gives "status":1.
std::string build_connect_status_json(const std::string& id, const std::string& datetime, int status) {
  nlohmann::json j;
  j["date"] = datetime;
  j["id"] = id;
  j["status"] = status;
  return dump_strict(j);
}

void send_reply_to_queue(const std::string& guid, const std::string& step, const std::string& result) {
  try {
    enqueue(Topic_Reply_Topic, build_reply_json(guid, step, result));
  } catch (const std::exception& e) {
    ConsoleErr() << "send_reply_to_queue exception: " << e.what() << '\n';
  }
}

void send_heartbeat_to_queue(const std::string& status) {
  try {
    enqueue(Heart_Beat_Topic, build_heartbeat_json(status));
  } catch (const std::exception& e) {
    ConsoleErr() << "send_heartbeat_to_queue exception: " << e.what() << '\n';
  }
}

void connect_status_to_queue(const std::string& id, const std::string& datetime, int status) {
  try {
    std::string text = build_connect_status_json(id, datetime, status);
    // The text is built before the role is checked, so invalid UTF-8 is reported even by a role
    // that queues no connection status.
    if (program_role().sends_connect_status()) enqueue(G_CONNECT_TOPIC, std::move(text));
  } catch (const std::exception& e) {
    ConsoleErr() << "connect_status_to_queue exception: " << e.what() << '\n';
  }
}

extern "C" void send_reply_to_queue_c(const char* guid, const char* step, const char* result) {
  // Null pointers become empty strings, since building a std::string from a null pointer is
  // undefined.
  send_reply_to_queue(guid ? guid : "", step ? step : "", result ? result : "");
}
