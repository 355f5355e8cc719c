#include "remoting_command.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "rocketmq/MQClientException.h"

namespace rocketmq {
namespace {

std::atomic<int> g_nextOpaque{1};

void putInt32(std::string& out, uint32_t v) {
  char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
               static_cast<char>(v)};
  out.append(b, 4);
}

uint32_t readInt32(const char* p) {
  auto u = reinterpret_cast<const unsigned char*>(p);
  return (uint32_t{u[0]} << 24) | (uint32_t{u[1]} << 16) | (uint32_t{u[2]} << 8) | uint32_t{u[3]};
}

// Appends `s` as a JSON string: as it is when nothing in it needs escaping
// (printable ASCII without quote or backslash: names, numbers, ids), else
// escaped by the JSON library, invalid UTF-8 replaced rather than thrown
// for, since header values come from callers.
void putJsonString(std::string& out, const std::string& s) {
  const bool plain = std::all_of(s.begin(), s.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7F && c != '"' && c != '\\';
  });
  if (!plain) {
    out += nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return;
  }
  out += '"';
  out += s;
  out += '"';
}

[[noreturn]] void malformed(const std::string& why) {
  throw RemotingException("malformed remoting frame: " + why, -1);
}

const char* const kLanguages[] = {"JAVA", "CPP", "DOTNET", "PYTHON", "DELPHI", "ERLANG", "RUBY",
                                  "OTHER", "HTTP", "GO", "PHP", "OMS", "RUST", "NODE_JS"};

// Reads a JSON header in one pass, without building the document: the
// answer to every send comes through here. The outcome is what reading the
// document would give: a key given twice counts with its last value, unknown
// keys (whatever their value) are passed over, and a text that is not JSON
// at all is reported as such before anything it says is judged.
class HeaderReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Throws for a header the command cannot be taken from.
  void finish(RemotingCommand& cmd) const {
    if (notObject_) malformed("header is not a JSON object");
    cmd.code = ints_[kCode].value("code", true);
    cmd.flag = ints_[kFlag].value("flag", false);
    cmd.opaque = ints_[kOpaque].value("opaque", false);
    cmd.version = ints_[kVersion].value("version", false);
    if (language_) cmd.language = *language_;
    if (remark_) cmd.remark = *remark_;
    if (ext_ == Ext::NotObject) malformed("extFields is not an object");
    if (ext_ == Ext::Object) {
      if (!notScalar_.empty()) malformed("extFields value of '" + *notScalar_.begin() + "' is not a scalar");
      cmd.extFields = extFields_;
    }
  }

  bool null() override { return scalar(Value{}); }
  bool boolean(bool v) override { return scalar(Value{Kind::Other, 0, v ? "true" : "false"}); }
  bool number_integer(number_integer_t v) override { return scalar(Value{Kind::Int, v, std::to_string(v)}); }
  bool number_unsigned(number_unsigned_t v) override {
    const bool huge = v > static_cast<number_unsigned_t>(INT64_MAX);
    return scalar(Value{huge ? Kind::Huge : Kind::Int, huge ? 0 : static_cast<int64_t>(v), std::to_string(v)});
  }
  bool number_float(number_float_t v, const string_t&) override {
    return scalar(Value{Kind::Other, 0, nlohmann::json(v).dump()});
  }
  bool string(string_t& v) override { return scalar(Value{Kind::String, 0, std::move(v)}); }
  bool binary(binary_t&) override { return scalar(Value{Kind::Other, 0, {}}); }

  bool start_object(std::size_t) override {
    if (depth_ == 1 && slot_ == kExtFields) {
      ext_ = Ext::Object;
      extFields_.clear();
      notScalar_.clear();
    } else if (depth_ > 0) {
      container();
    }
    ++depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    if (depth_ == 0) notObject_ = true;
    container();
    ++depth_;
    return true;
  }
  bool end_object() override { return end(); }
  bool end_array() override { return end(); }
  bool key(string_t& k) override {
    if (depth_ == 1) {
      slot_ = slotOf(k);
    } else if (depth_ == 2 && slot_ == kExtFields && ext_ == Ext::Object) {
      extKey_ = std::move(k);
      inExt_ = true;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    malformed("header is not valid JSON");
  }

 private:
  enum Slot { kCode, kFlag, kOpaque, kVersion, kLanguage, kRemark, kExtFields, kOther };
  enum class Kind { Absent, Int, Huge, String, Other };  // a null counts as absent
  enum class Ext { Absent, Object, NotObject };
  struct Value {
    Kind kind = Kind::Absent;
    int64_t number = 0;
    std::string text;
  };
  struct IntField {
    Kind kind = Kind::Absent;
    int64_t number = 0;
    int value(const char* key, bool required) const {
      if (kind == Kind::Absent) {
        if (required) malformed(std::string("header field '") + key + "' missing");
        return 0;
      }
      if (kind != Kind::Int && kind != Kind::Huge)
        malformed(std::string("header field '") + key + "' is not an integer");
      if (kind == Kind::Huge || number < INT32_MIN || number > INT32_MAX)
        malformed(std::string("header field '") + key + "' out of range");
      return static_cast<int>(number);
    }
  };

  static Slot slotOf(const std::string& k) {
    static const std::pair<std::string_view, Slot> kSlots[] = {
        {"code", kCode},         {"flag", kFlag},     {"opaque", kOpaque},       {"version", kVersion},
        {"language", kLanguage}, {"remark", kRemark}, {"extFields", kExtFields}};
    for (const auto& [name, slot] : kSlots)
      if (k == name) return slot;
    return kOther;
  }

  bool end() {
    --depth_;
    return true;
  }

  // An object or array met as a value, other than the header and its extFields.
  void container() {
    if (depth_ == 1) {
      set(Value{Kind::Other, 0, {}});
    } else if (depth_ == 2 && inExt_) {
      extFields_.erase(extKey_);
      notScalar_.insert(extKey_);
      inExt_ = false;
    }
  }

  bool scalar(Value v) {
    if (depth_ == 0) {
      notObject_ = true;
    } else if (depth_ == 1) {
      set(std::move(v));
    } else if (depth_ == 2 && inExt_) {
      notScalar_.erase(extKey_);
      if (v.kind == Kind::Absent) {
        extFields_.erase(extKey_);
      } else {
        extFields_[extKey_] = std::move(v.text);
      }
      inExt_ = false;
    }
    return true;
  }

  // The value of a member of the header itself.
  void set(Value v) {
    switch (slot_) {
      case kCode:
      case kFlag:
      case kOpaque:
      case kVersion:
        ints_[slot_] = IntField{v.kind, v.number};
        break;
      case kLanguage:
      case kRemark: {
        std::optional<std::string>& field = slot_ == kLanguage ? language_ : remark_;
        if (v.kind == Kind::String) {
          field = std::move(v.text);
        } else {
          field.reset();
        }
        break;
      }
      case kExtFields:
        ext_ = v.kind == Kind::Absent ? Ext::Absent : Ext::NotObject;
        break;
      case kOther:
        break;
    }
  }

  int depth_ = 0;
  Slot slot_ = kOther;
  bool notObject_ = false;
  IntField ints_[4];
  std::optional<std::string> language_, remark_;
  Ext ext_ = Ext::Absent;
  std::map<std::string, std::string> extFields_;
  std::set<std::string> notScalar_;  // extFields keys whose value is an object or array
  std::string extKey_;
  bool inExt_ = false;  // a value of extFields comes next, for extKey_
};

void decodeJsonHeader(std::string_view text, RemotingCommand& cmd) {
  HeaderReader reader;
  if (!nlohmann::json::sax_parse(text.begin(), text.end(), &reader)) malformed("header is not valid JSON");
  reader.finish(cmd);
}

// The binary header: code int16, language byte, version int16, opaque int32,
// flag int32, remark (int32 length + bytes), extFields (int32 total length,
// then int16 key length + key, int32 value length + value).
void decodeBinaryHeader(std::string_view h, RemotingCommand& cmd) {
  size_t pos = 0;
  // Reads never pass `limit`: the whole header, then the extFields block, so
  // a length field straddling the block's end cannot carry `pos` beyond it.
  size_t limit = h.size();
  auto need = [&](size_t n) {
    if (limit - pos < n) malformed("binary header truncated");
  };
  auto u8 = [&]() { need(1); return static_cast<unsigned char>(h[pos++]); };
  // The two bytes are read in separate statements: the operands of '|' are
  // unsequenced, so a compiler may read the low byte first.
  auto i16 = [&]() {
    need(2);
    int hi = u8();
    int lo = u8();
    return static_cast<int>(static_cast<int16_t>((hi << 8) | lo));
  };
  auto i32 = [&]() { need(4); uint32_t v = readInt32(h.data() + pos); pos += 4; return static_cast<int32_t>(v); };
  cmd.code = i16();
  unsigned lang = u8();
  cmd.language = lang < std::size(kLanguages) ? kLanguages[lang] : "OTHER";
  cmd.version = i16();
  cmd.opaque = i32();
  cmd.flag = i32();
  int32_t remarkLen = i32();
  if (remarkLen < 0) malformed("negative remark length");
  need(static_cast<size_t>(remarkLen));
  cmd.remark.assign(h.substr(pos, static_cast<size_t>(remarkLen)));
  pos += static_cast<size_t>(remarkLen);
  int32_t extLen = i32();
  if (extLen < 0) malformed("negative extFields length");
  need(static_cast<size_t>(extLen));
  size_t extEnd = pos + static_cast<size_t>(extLen);
  limit = extEnd;
  while (pos < extEnd) {
    auto keyLen = static_cast<uint16_t>(i16());
    if (extEnd - pos < keyLen) malformed("extFields key overruns its block");
    std::string key(h.substr(pos, keyLen));
    pos += keyLen;
    int32_t valLen = i32();
    if (valLen < 0 || extEnd - pos < static_cast<size_t>(valLen)) malformed("extFields value overruns its block");
    cmd.extFields[key] = std::string(h.substr(pos, static_cast<size_t>(valLen)));
    pos += static_cast<size_t>(valLen);
  }
}

}  // namespace

RemotingCommand RemotingCommand::createRequest(int code) {
  RemotingCommand cmd;
  cmd.code = code;
  cmd.opaque = g_nextOpaque.fetch_add(1, std::memory_order_relaxed) & 0x7fffffff;
  return cmd;
}

RemotingCommand RemotingCommand::createResponse(const RemotingCommand& request, int code, const std::string& remark) {
  RemotingCommand cmd;
  cmd.code = code;
  cmd.opaque = request.opaque;
  cmd.flag = kFlagResponse;
  cmd.remark = remark;
  return cmd;
}

std::string RemotingCommand::ext(const std::string& key, const std::string& def) const {
  auto it = extFields.find(key);
  return it == extFields.end() ? def : it->second;
}

int64_t RemotingCommand::extInt(const std::string& key) const {
  auto it = extFields.find(key);
  if (it == extFields.end()) throw RemotingException("response field '" + key + "' missing", -1);
  int64_t v = 0;
  const std::string& s = it->second;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty())
    throw RemotingException("response field '" + key + "' is not a number: " + s, -1);
  return v;
}

std::string encodeFrame(const RemotingCommand& cmd) {
  // The header is written member by member, keys in byte order (as a JSON
  // object with ordered keys would have them): building the document first
  // cost as much as the rest of a send's own work.
  std::string out;
  size_t headerSize = 160 + cmd.language.size() + cmd.remark.size();
  for (const auto& [k, v] : cmd.extFields) headerSize += k.size() + v.size() + 8;
  out.reserve(8 + headerSize + cmd.body.size());
  out.append(8, '\0');  // the length and header words, filled in below
  out += "{\"code\":";
  out += std::to_string(cmd.code);
  if (!cmd.extFields.empty()) {
    out += ",\"extFields\":{";
    bool first = true;
    for (const auto& [k, v] : cmd.extFields) {
      if (!first) out += ',';
      first = false;
      putJsonString(out, k);
      out += ':';
      putJsonString(out, v);
    }
    out += '}';
  }
  out += ",\"flag\":";
  out += std::to_string(cmd.flag);
  out += ",\"language\":";
  putJsonString(out, cmd.language);
  out += ",\"opaque\":";
  out += std::to_string(cmd.opaque);
  if (!cmd.remark.empty()) {
    out += ",\"remark\":";
    putJsonString(out, cmd.remark);
  }
  out += ",\"serializeTypeCurrentRPC\":\"JSON\",\"version\":";
  out += std::to_string(cmd.version);
  out += '}';
  const size_t header = out.size() - 8;
  if (header > 0xFFFFFF) throw RemotingException("request header too large", -1);
  const size_t length = 4 + header + cmd.body.size();
  if (length > kMaxFrameLength) throw RemotingException("request frame too large: " + std::to_string(length) + " bytes", -1);
  std::string words;
  putInt32(words, static_cast<uint32_t>(length));
  putInt32(words, static_cast<uint32_t>(header));  // serialize type 0 = JSON
  out.replace(0, 8, words);
  out += cmd.body;
  return out;
}

RemotingCommand decodeFrame(std::string_view frame) {
  if (frame.size() < 4) malformed("frame shorter than its header word");
  uint32_t word = readInt32(frame.data());
  uint32_t type = word >> 24;
  size_t headerLen = word & 0xFFFFFF;
  if (headerLen > frame.size() - 4)
    malformed("header length " + std::to_string(headerLen) + " exceeds frame of " + std::to_string(frame.size()));
  RemotingCommand cmd;
  std::string_view header = frame.substr(4, headerLen);
  if (type == 0) {
    decodeJsonHeader(header, cmd);
  } else if (type == 1) {
    decodeBinaryHeader(header, cmd);
  } else {
    malformed("unknown serialize type " + std::to_string(type));
  }
  cmd.body.assign(frame.substr(4 + headerLen));
  return cmd;
}

void FrameDecoder::feed(const char* data, size_t len) {
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ > 65536 && pos_ * 2 > buf_.size()) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(data, len);
}

bool FrameDecoder::next(RemotingCommand& out) {
  size_t avail = buf_.size() - pos_;
  if (avail < 4) return false;
  uint32_t length = readInt32(buf_.data() + pos_);
  if (length < 4 || length > kMaxFrameLength)
    malformed("frame length " + std::to_string(length) + " outside [4, " + std::to_string(kMaxFrameLength) + "]");
  if (avail - 4 < length) return false;
  out = decodeFrame(std::string_view(buf_).substr(pos_ + 4, length));
  pos_ += 4 + length;
  if (pos_ == buf_.size() && buf_.capacity() > kKeptDecoderCapacity) {
    // A large frame (a pulled message of megabytes) is not kept for the
    // life of the connection.
    std::string().swap(buf_);
    pos_ = 0;
  }
  return true;
}

}  // namespace rocketmq
