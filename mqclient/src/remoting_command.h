// The remoting command and its frame codec.
//
// Frame (big-endian): int32 length (of everything after it), int32 header word
// (serialize type in the top byte, header length in the low 24 bits), the
// header, the body. Commands are written with a JSON header; both the JSON and
// the binary ("ROCKETMQ") header are read, since a server answers in its own
// configured type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace rocketmq {

// Largest frame a peer may send; the brokers use the same limit.
constexpr uint32_t kMaxFrameLength = 16 * 1024 * 1024;
// Version we announce: 4.9.4, the first release whose name server answers
// routes in standard JSON when asked.
constexpr int kClientVersion = 401;

namespace RequestCode {
constexpr int SEND_MESSAGE = 10;
constexpr int PULL_MESSAGE = 11;
constexpr int QUERY_CONSUMER_OFFSET = 14;
constexpr int UPDATE_CONSUMER_OFFSET = 15;
constexpr int UPDATE_AND_CREATE_TOPIC = 17;
constexpr int SEARCH_OFFSET_BY_TIMESTAMP = 29;
constexpr int GET_MAX_OFFSET = 30;
constexpr int GET_MIN_OFFSET = 31;
constexpr int HEART_BEAT = 34;
constexpr int UNREGISTER_CLIENT = 35;
constexpr int CONSUMER_SEND_MSG_BACK = 36;
constexpr int GET_CONSUMER_LIST_BY_GROUP = 38;
constexpr int CHECK_TRANSACTION_STATE = 39;
constexpr int NOTIFY_CONSUMER_IDS_CHANGED = 40;
constexpr int GET_ROUTEINFO_BY_TOPIC = 105;
constexpr int RESET_CONSUMER_CLIENT_OFFSET = 220;
constexpr int GET_CONSUMER_STATUS_FROM_CLIENT = 221;
constexpr int GET_CONSUMER_RUNNING_INFO = 307;
constexpr int CONSUME_MESSAGE_DIRECTLY = 309;
constexpr int SEND_MESSAGE_V2 = 310;
}  // namespace RequestCode

namespace ResponseCode {
constexpr int SUCCESS = 0;
constexpr int SYSTEM_ERROR = 1;
constexpr int SYSTEM_BUSY = 2;
constexpr int REQUEST_CODE_NOT_SUPPORTED = 3;
constexpr int FLUSH_DISK_TIMEOUT = 10;
constexpr int SLAVE_NOT_AVAILABLE = 11;
constexpr int FLUSH_SLAVE_TIMEOUT = 12;
constexpr int MESSAGE_ILLEGAL = 13;
constexpr int SERVICE_NOT_AVAILABLE = 14;
constexpr int NO_PERMISSION = 16;
constexpr int TOPIC_NOT_EXIST = 17;
constexpr int PULL_NOT_FOUND = 19;
constexpr int PULL_RETRY_IMMEDIATELY = 20;
constexpr int PULL_OFFSET_MOVED = 21;
constexpr int QUERY_NOT_FOUND = 22;
}  // namespace ResponseCode

struct RemotingCommand {
  static constexpr int kFlagResponse = 1;
  static constexpr int kFlagOneway = 2;

  int code = 0;
  int flag = 0;
  int opaque = 0;
  int version = kClientVersion;
  std::string language = "CPP";
  std::string remark;
  std::map<std::string, std::string> extFields;
  std::string body;

  // A request with a fresh process-wide opaque.
  static RemotingCommand createRequest(int code);
  // The response to `request` (same opaque, response bit set).
  static RemotingCommand createResponse(const RemotingCommand& request, int code, const std::string& remark);

  bool isResponse() const { return (flag & kFlagResponse) != 0; }
  bool isOneway() const { return (flag & kFlagOneway) != 0; }

  // The extension field, or `def` when absent.
  std::string ext(const std::string& key, const std::string& def = "") const;
  // The extension field as an integer; throws RemotingException when it is
  // missing or not a number.
  int64_t extInt(const std::string& key) const;
};

// The whole frame, length prefix included.
std::string encodeFrame(const RemotingCommand& cmd);

// Decodes one frame given without its length prefix. Throws RemotingException
// with the reason on any malformed input.
RemotingCommand decodeFrame(std::string_view frame);

// Splits a byte stream into frames. feed() appends bytes; next() yields the
// next complete command. A length outside [4, kMaxFrameLength] throws before
// anything is allocated for it; the stream is then unusable.
// Once every frame it holds is taken, a buffer grown past
// kKeptDecoderCapacity is given back.
constexpr size_t kKeptDecoderCapacity = 256 * 1024;
class FrameDecoder {
 public:
  void feed(const char* data, size_t len);
  bool next(RemotingCommand& out);
  size_t buffered() const { return buf_.size() - pos_; }
  size_t capacity() const { return buf_.capacity(); }

 private:
  std::string buf_;
  size_t pos_ = 0;
};

}  // namespace rocketmq
