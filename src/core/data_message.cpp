#include "core/data_message.h"

#include <nlohmann/json.hpp>

#include <iostream>
#include <utility>

#include "core/config.h"
#include "core/send_queue.h"

void to_json(nlohmann::json& j, const DataArrayItem& item) {
  j = nlohmann::json{{"dataAttr", item.dataAttr},
                     {"dataTimeSec", item.dataTimeSec},
                     {"dataTimeUSec", item.dataTimeUSec},
                     {"dataTag", item.dataTag},
                     {"data", item.data}};
}

void to_json(nlohmann::json& j, const MsgObj& msg) {
  j = nlohmann::json{{"clDid", msg.clDid},
                     {"dataType", msg.dataType},
                     {"dataAttr", msg.dataAttr},
                     {"dsNameIdx", msg.dsNameIdx},
                     {"dataArray", msg.dataArray}};
}

void to_json(nlohmann::json& j, const FullObj& obj) {
  j = nlohmann::json{{"id", obj.id}, {"mid", obj.mid}, {"did", obj.did},
                     {"pri", obj.pri}, {"type", obj.type}, {"msg", obj.msg}};
}

namespace {

std::string serialise(const FullObj& obj) {
  const nlohmann::json j = obj;
  // strict: invalid UTF-8 throws instead of producing a message the platform
  // cannot read; ensure_ascii false keeps UTF-8 text unescaped.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

}  // namespace

std::string generate_json(std::string id, int mid, int did, int pri, int type, int clDid, int dataType,
                          int dataAttr, int dsNameIdx, std::vector<DataArrayItem>&& dataArray) {
  FullObj obj;
  obj.id = std::move(id);
  obj.mid = mid;
  obj.did = did;
  obj.pri = pri;
  obj.type = type;
  obj.msg.clDid = clDid;
  obj.msg.dataType = dataType;
  obj.msg.dataAttr = dataAttr;
  obj.msg.dsNameIdx = dsNameIdx;
  obj.msg.dataArray = std::move(dataArray);
  return serialise(obj);
}

std::string generate_json(std::string id, int mid, int did, int pri, int type, int clDid, int dataType,
                          int dataAttr, int dsNameIdx, const std::vector<DataArrayItem>& dataArray) {
  return generate_json(std::move(id), mid, did, pri, type, clDid, dataType, dataAttr, dsNameIdx,
                       std::vector<DataArrayItem>(dataArray));
}

void upload_data_test() {
  std::vector<DataArrayItem> items{{1, 1725477660, 0, 1, "xxxx"}, {2, 1691741340, 0, 1, "yyyy"}};
  const std::string text = generate_json("123", -1, 1, 1, 4866, 1, 0, 2, 1, std::move(items));
  std::cout << text << std::endl;
  queue_data_t data;
  data.monitor_no = 1;
  data.strTopic = TOPIC_ALARM;
  data.strText = text;
  data.mp_id = "test";
  enqueue_send(std::move(data));
}
