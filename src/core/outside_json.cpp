#include "core/outside_json.h"

#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "core/device_text.h"

namespace {

nlohmann::json::parse_error too_deep() {
  return nlohmann::json::parse_error::create(
      101, 0, "nested deeper than " + std::to_string(kMaxOutsideJsonDepth) + " levels", nullptr);
}

nlohmann::json::parse_error too_many_values(std::size_t max) {
  return nlohmann::json::parse_error::create(101, 0, "more than " + std::to_string(max) + " values", nullptr);
}

// Reads the top level of a document as events, keeping one scalar member.
class TopMemberReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit TopMemberReader(const std::string& key) : key_(key) {}
  std::optional<nlohmann::json> found;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t v) override { return take(v); }
  bool number_unsigned(number_unsigned_t v) override { return take(v); }
  bool number_float(number_float_t v, const string_t&) override { return take(v); }
  bool string(string_t& s) override { return take(std::move(s)); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return open(); }
  bool key(string_t& k) override {
    wanted_ = depth_ == 1 && k == key_;
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override {
    if (depth_ == 0) return false;   // no object: no member
    return open();
  }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  template <class T>
  bool take(T&& v) {
    if (depth_ == 1 && wanted_) {
      found = nlohmann::json(std::forward<T>(v));
      return false;   // nothing more to read
    }
    return value();
  }
  bool value() {
    wanted_ = false;
    return depth_ != 0;   // a scalar document has no members
  }
  bool open() {
    wanted_ = false;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return depth_ != 0;
  }
  const std::string& key_;
  std::size_t depth_ = 0;
  bool wanted_ = false;
};

}  // namespace

// The key as JSON text (control characters escaped), or its size when it
// is too long to be worth repeating in a line or a reply.
nlohmann::json::parse_error outside_json_duplicate_key(const std::string& key) {
  const std::string named = key.size() <= 64 ? nlohmann::json(key).dump(-1, ' ', false,
                                                                       nlohmann::json::error_handler_t::replace)
                                             : "of " + std::to_string(key.size()) + " bytes";
  return nlohmann::json::parse_error::create(101, 0, "duplicate key " + named, nullptr);
}

namespace {

// Passes the parser's events on to `Inner` (the library's document builder,
// or its acceptor) after the nesting and duplicate-key checks. Events, not
// the library's parser callback: that callback's builder looks through the
// whole enclosing array each time an object in it ends, so an array of a
// million objects would take hours to read.
template <class Inner>
class LimitedEvents {
 public:
  using json = nlohmann::json;
  explicit LimitedEvents(Inner& inner, std::size_t max_values = SIZE_MAX) : inner_(inner), values_left_(max_values) {}

  bool null() { return count() && inner_.null(); }
  bool boolean(bool v) { return count() && inner_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return count() && inner_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return count() && inner_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const json::string_t& s) { return count() && inner_.number_float(v, s); }
  bool string(json::string_t& v) { return count() && inner_.string(v); }
  bool binary(json::binary_t& v) { return count() && inner_.binary(v); }
  bool start_object(std::size_t n) {
    count();
    open();
    // The keys of this object, one level below it; a new object there
    // starts a new set.
    if (keys_.size() <= depth_) keys_.resize(depth_ + 1);
    keys_[depth_].clear();
    return inner_.start_object(n);
  }
  bool key(json::string_t& k) {
    if (!keys_[depth_].insert(k).second) throw outside_json_duplicate_key(k);
    return inner_.key(k);
  }
  bool end_object() {
    --depth_;
    return inner_.end_object();
  }
  bool start_array(std::size_t n) {
    count();
    open();
    return inner_.start_array(n);
  }
  bool end_array() {
    --depth_;
    return inner_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& ex) {
    return inner_.parse_error(position, token, ex);
  }

 private:
  void open() {
    if (depth_ >= static_cast<std::size_t>(kMaxOutsideJsonDepth)) throw too_deep();
    ++depth_;
  }
  bool count() {
    if (values_left_ == 0) throw too_many_values(max_values_);
    --values_left_;
    return true;
  }
  Inner& inner_;
  std::size_t values_left_;
  const std::size_t max_values_ = values_left_;
  std::size_t depth_ = 0;   // containers open
  std::vector<std::set<std::string>> keys_;
};

}  // namespace

nlohmann::json parse_outside_json(const std::string& text, const nlohmann::json::parser_callback_t& keep) {
  using nlohmann::json;
  if (!keep) {
    json result;
    nlohmann::detail::json_sax_dom_parser<json> builder(result, true);
    LimitedEvents<decltype(builder)> events(builder);
    json::sax_parse(text, &events);
    return result;
  }
  // A caller that discards values while parsing: the library's callback
  // parser, with the same checks.
  std::vector<std::set<std::string>> keys;
  const json::parser_callback_t guard = [&keep, &keys](int depth, json::parse_event_t event, json& parsed) {
    const bool object = event == json::parse_event_t::object_start;
    if ((object || event == json::parse_event_t::array_start) && depth >= kMaxOutsideJsonDepth) throw too_deep();
    if (object) {
      const auto level = static_cast<std::size_t>(depth) + 1;
      if (keys.size() <= level) keys.resize(level + 1);
      keys[level].clear();
    } else if (event == json::parse_event_t::key) {
      const auto level = static_cast<std::size_t>(depth);
      if (keys.size() <= level) keys.resize(level + 1);
      if (!keys[level].insert(parsed.get_ref<const std::string&>()).second) {
        throw outside_json_duplicate_key(parsed.get_ref<const std::string&>());
      }
    }
    return keep(depth, event, parsed);
  };
  return json::parse(text, guard);
}

nlohmann::json parse_outside_json(const std::string& text, OutsideJsonValues values) {
  nlohmann::json result;
  nlohmann::detail::json_sax_dom_parser<nlohmann::json> builder(result, true);
  LimitedEvents<decltype(builder)> events(builder, values.max);
  nlohmann::json::sax_parse(text, &events);
  return result;
}

bool accept_outside_json(const std::string& text) {
  try {
    nlohmann::detail::json_sax_acceptor<nlohmann::json> acceptor;
    LimitedEvents<decltype(acceptor)> events(acceptor);
    return nlohmann::json::sax_parse(text, &events);
  } catch (const nlohmann::json::exception&) {  // also out_of_range: a number too large to hold
    return false;
  }
}

std::optional<nlohmann::json> outside_json_top_member(std::string_view text, const std::string& key) {
  TopMemberReader reader(key);
  try {
    nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, false);
  } catch (const nlohmann::json::exception&) {
    // A number too large to hold: what was found before it stands.
  }
  return reader.found;
}

std::optional<std::string> outside_json_top_string(std::string_view text, const std::string& key) {
  auto member = outside_json_top_member(text, key);
  if (!member || !member->is_string()) return std::nullopt;
  return std::move(member->get_ref<std::string&>());
}


std::string outside_json_summary(const nlohmann::json& value) {
  if (value.is_array()) return "array of " + std::to_string(value.size());
  if (value.is_object()) return "object of " + std::to_string(value.size());
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::size_t repair_json_utf8(std::string& text, int nesting) {
  if (is_valid_utf8(text)) return 0;
  const std::string backslash(static_cast<std::size_t>(1) << (nesting < 1 ? 1 : nesting), '\\');
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  std::size_t repaired = 0;
  bool in_string = false;
  bool escaped = false;
  bool string_repaired = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (in_string && c >= 0x80) {
      std::size_t end = i;
      while (end < text.size() && static_cast<unsigned char>(text[end]) >= 0x80) ++end;
      const std::string_view run(text.data() + i, end - i);
      if (is_valid_utf8(run)) {
        out.append(run);
      } else {
        // The conversion writes no ASCII but the backslash of "\xNN".
        for (char ch : device_text_to_utf8(run)) {
          if (ch == '\\') out += backslash;
          else out.push_back(ch);
        }
        string_repaired = true;
      }
      escaped = false;
      i = end;
      continue;
    }
    out.push_back(static_cast<char>(c));
    ++i;
    if (!in_string) {
      if (c == '"') in_string = true;
    } else if (escaped) {
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '"') {
      in_string = false;
      if (string_repaired) ++repaired;
      string_repaired = false;
    }
  }
  if (string_repaired) ++repaired;   // a string the text ends in
  if (repaired != 0) text.swap(out);
  return repaired;
}
