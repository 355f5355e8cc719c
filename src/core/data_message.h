// The data message model: one JSON message per monitoring point and record,
// carrying statistics or real-time data to the platform.
//
//   FullObj { id, mid, did, pri, type, msg: MsgObj }
//   MsgObj  { clDid, dataType, dataAttr, dsNameIdx, dataArray: [DataArrayItem] }
//   DataArrayItem { dataAttr, dataTimeSec, dataTimeUSec, dataTag, data }
//
// generate_json() returns the compact text: no blanks, keys of every object
// in ascending byte order, non-ASCII written as raw UTF-8. A text member that
// is not valid UTF-8 makes it throw nlohmann::json::type_error, so a message
// that the platform could not parse is never queued.
//
// Built without the JSON library's escaping for plain ASCII texts such as
// the Base64 blocks; the text is byte for byte what the library writes.
//
// upload_data_test() queues one sample message on the alarm topic.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

struct DataArrayItem {
  int dataAttr = 0;
  std::int64_t dataTimeSec = 0;
  std::int64_t dataTimeUSec = 0;
  int dataTag = 0;
  std::string data;
  // Set by whoever fills `data` with Base64 (the float lists): that alphabet
  // never needs escaping, so the text is written as it is, without the scan
  // for characters to escape. Not a member of the message.
  bool data_is_base64 = false;
};

struct MsgObj {
  int clDid = 0;
  int dataType = 0;
  int dataAttr = 0;
  int dsNameIdx = 0;
  std::vector<DataArrayItem> dataArray;
};

struct FullObj {
  std::string id;
  int mid = 0;
  int did = 0;
  int pri = 0;
  int type = 0;
  MsgObj msg;
};

void to_json(nlohmann::json& j, const DataArrayItem& item);
void to_json(nlohmann::json& j, const MsgObj& msg);
void to_json(nlohmann::json& j, const FullObj& obj);

std::string generate_json(std::string id, int mid, int did, int pri, int type, int clDid, int dataType,
                          int dataAttr, int dsNameIdx, const std::vector<DataArrayItem>& dataArray);

// Same message, but the items are moved in rather than copied (the Base64
// blocks are the bulk of a message).
std::string generate_json(std::string id, int mid, int did, int pri, int type, int clDid, int dataType,
                          int dataAttr, int dsNameIdx, std::vector<DataArrayItem>&& dataArray);

void upload_data_test();
