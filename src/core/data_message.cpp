#include "core/data_message.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstring>
#include <utility>

#include "core/config.h"
#include "core/console_sink.h"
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

// True when the text is written in JSON exactly as it is: printable ASCII
// without quote or backslash. The Base64 blocks (the bulk of a message) are
// always such text, so they are copied once instead of going through the
// library's escaping, which decodes UTF-8 byte by byte.
bool plain_ascii(const std::string& s) {
  // Eight bytes at a time: a byte below 0x20, from 0x7F up, a quote or a
  // backslash sets the top bit of its lane.
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  const auto any_zero = [](std::uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  const auto any_below = [](std::uint64_t x, std::uint64_t n) { return (x - kOnes * n) & ~x & kHigh; };
  const char* p = s.data();
  std::size_t n = s.size();
  std::uint64_t bad = 0;
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    bad |= any_below(w, 0x20) | (w & kHigh) | any_zero(w ^ (kOnes * 0x7F)) | any_zero(w ^ (kOnes * '"')) |
           any_zero(w ^ (kOnes * '\\'));
  }
  for (; n > 0; ++p, --n) {
    const auto c = static_cast<unsigned char>(*p);
    bad |= static_cast<std::uint64_t>((c < 0x20) | (c > 0x7E) | (c == '"') | (c == '\\'));
  }
  return bad == 0;
}

void put_text(std::string& out, const std::string& s) {
  if (plain_ascii(s)) {
    out += '"';
    out += s;
    out += '"';
    return;
  }
  // strict: invalid UTF-8 throws instead of producing a message the platform
  // cannot read; ensure_ascii false keeps UTF-8 text unescaped.
  out += nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
}

template <class Int>
void put_member(std::string& out, const char* key, Int v) {
  out += key;
  out += std::to_string(v);
}

// The same text as serialising the to_json() form with the library
// (compact, keys in byte order), built in one pass.
std::string serialise(const FullObj& obj) {
  std::size_t size = 256 + obj.id.size();
  for (const DataArrayItem& item : obj.msg.dataArray) size += item.data.size() + 128;
  std::string out;
  out.reserve(size);
  put_member(out, "{\"did\":", obj.did);
  out += ",\"id\":";
  put_text(out, obj.id);
  put_member(out, ",\"mid\":", obj.mid);
  put_member(out, ",\"msg\":{\"clDid\":", obj.msg.clDid);
  out += ",\"dataArray\":[";
  bool first = true;
  for (const DataArrayItem& item : obj.msg.dataArray) {
    if (!first) out += ',';
    first = false;
    out += "{\"data\":";
    if (item.data_is_base64) {
      out += '"';
      out += item.data;
      out += '"';
    } else {
      put_text(out, item.data);
    }
    put_member(out, ",\"dataAttr\":", item.dataAttr);
    put_member(out, ",\"dataTag\":", item.dataTag);
    put_member(out, ",\"dataTimeSec\":", item.dataTimeSec);
    put_member(out, ",\"dataTimeUSec\":", item.dataTimeUSec);
    out += '}';
  }
  put_member(out, "],\"dataAttr\":", obj.msg.dataAttr);
  put_member(out, ",\"dataType\":", obj.msg.dataType);
  put_member(out, ",\"dsNameIdx\":", obj.msg.dsNameIdx);
  put_member(out, "},\"pri\":", obj.pri);
  put_member(out, ",\"type\":", obj.type);
  out += '}';
  return out;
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
  ConsoleOut() << text << '\n';
  queue_data_t data;
  data.monitor_no = 1;
  data.strTopic = TOPIC_ALARM;
  data.strText = text;
  data.mp_id = "test";
  enqueue_send(std::move(data));
}
