#include "ledger/ledger_reply_reader.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/outside_json.h"
#include "ledger/ledger_text_check.h"

using nlohmann::json;

namespace {

// What an open array or object of the reply is to the pass.
enum class Frame {
  top,      // the reply object
  data,     // its "data" array
  item,     // an element of "data" being built
  points,   // that element's "monitorData" array
  point,    // one of its points being built
  skip,     // anything else: checked, not built
};

class ReplyHandler {
 public:
  ReplyHandler(LedgerTerminalReader reader, LedgerShare share, LedgerReply& out)
      : reader_(reader), share_(share), out_(out) {}

  const std::string& error() const { return error_; }

  // --- scalars ---------------------------------------------------------
  bool null() { return scalar(json()); }
  bool boolean(bool v) { return scalar(json(v)); }
  bool number_integer(json::number_integer_t v) { return scalar(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return scalar(json(v)); }
  bool number_float(json::number_float_t v, const json::string_t&) { return scalar(json(v)); }
  bool string(json::string_t& v) { return scalar(json(std::move(v))); }
  bool binary(json::binary_t&) { return scalar(json()); }   // never in JSON text

  // --- containers ------------------------------------------------------
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool key(json::string_t& k) {
    // A key named twice is refused in every object, as the whole-tree
    // reading refuses it: the reply would otherwise mean whichever value
    // came last. One set per nesting level, emptied when an object opens.
    if (!keys_[stack_.size() - 1].insert(k).second) {
      error_ = outside_json_duplicate_key(k).what();
      return false;
    }
    switch (stack_.back().frame) {
      case Frame::top: top_key_ = std::move(k); break;
      case Frame::item: item_key_ = std::move(k); break;
      case Frame::point: point_key_ = std::move(k); break;
      default: break;
    }
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    error_ = ex.what();
    return false;
  }

 private:
  struct Open {
    Frame frame;
    bool object = false;
    // For "code" or "msg" given as an array or object: where its size goes.
    std::string* summary = nullptr;
    std::size_t children = 0;
  };

  // A line about an element not taken, within kMaxLedgerNotes.
  void note(LedgerEntry::Kind kind, const std::string& id, std::string why = {}) {
    if (notes_ >= kMaxLedgerNotes) {
      ++out_.notes_left_out;
      return;
    }
    ++notes_;
    LedgerEntry e{kind, index_, terminal_dev{}, std::move(why)};
    e.record.terminal_id = id.size() > kMaxLedgerIdBytes ? id.substr(0, kMaxLedgerIdBytes) + "..." : id;
    out_.entries.push_back(std::move(e));
  }

  // An element not taken: one taken before with its id goes.
  void not_taken(const std::string& id) {
    if (taken_ids_.erase(id) == 0) return;
    LedgerEntry e{LedgerEntry::drop, index_, terminal_dev{}, {}};
    e.record.terminal_id = id;
    out_.entries.push_back(std::move(e));
  }

  // One terminal object of "data", read.
  void element(terminal_dev record) {
    ++out_.terminal_objects;
    const LedgerOwner owner = share_ == nullptr ? LedgerOwner::this_process : share_(record);
    if (owner == LedgerOwner::this_process) {
      if (std::string why = overlong_ledger_text(record); !why.empty()) {
        not_taken(record.terminal_id);
        note(LedgerEntry::too_long, record.terminal_id, std::move(why));
        return;
      }
      if (taken_ < kMaxLedgerItems) {
        ++taken_;
        taken_ids_.insert(record.terminal_id);
        out_.entries.push_back(LedgerEntry{LedgerEntry::terminal, index_, std::move(record), {}});
        return;
      }
      ++out_.skipped;
    }
    not_taken(record.terminal_id);
    if (owner == LedgerOwner::unreadable) note(LedgerEntry::unreadable, record.terminal_id);
  }

  void count_child() {
    if (!stack_.empty() && stack_.back().frame == Frame::skip) ++stack_.back().children;
  }

  std::string* top_text() {
    if (top_key_ == "code") return &out_.code;
    if (top_key_ == "msg") return &out_.msg;
    return nullptr;
  }

  bool scalar(json v) {
    if (stack_.empty()) return true;   // a reply that is no object
    switch (stack_.back().frame) {
      case Frame::top:
        if (top_key_ == "data") {
          out_.data_is_array = false;
        } else if (std::string* text = top_text()) {
          *text = v.is_string() ? v.get<std::string>() : outside_json_summary(v);
        }
        break;
      case Frame::data:
        note(LedgerEntry::not_an_object, {});
        ++index_;
        break;
      case Frame::item: item_[item_key_] = std::move(v); break;
      case Frame::point: point_[point_key_] = std::move(v); break;
      case Frame::points: break;   // not a point
      case Frame::skip: count_child(); break;
    }
    return true;
  }

  bool open(bool object) {
    if (stack_.size() >= static_cast<std::size_t>(kMaxOutsideJsonDepth)) {
      error_ = json::parse_error::create(101, 0, "nested deeper than " + std::to_string(kMaxOutsideJsonDepth) +
                                                     " levels", nullptr)
                   .what();
      return false;
    }
    Open next{Frame::skip, object};
    if (stack_.empty()) {
      if (object) next.frame = Frame::top;
    } else {
      switch (stack_.back().frame) {
        case Frame::top:
          if (top_key_ == "data") {
            out_.data_is_array = !object;
            if (!object) next.frame = Frame::data;
          } else {
            next.summary = top_text();
          }
          break;
        case Frame::data:
          if (object) {
            next.frame = Frame::item;
            item_ = json::object();
          } else {
            // Its elements are checked and skipped; the array is one element.
            note(LedgerEntry::not_an_object, {});
            ++index_;
          }
          break;
        case Frame::item:
          if (item_key_ == "monitorData" && !object) {
            next.frame = Frame::points;
            points_ = json::array();
          } else {
            item_[item_key_] = nullptr;
          }
          break;
        case Frame::points:
          if (object && points_.size() < kMaxLedgerPoints) {
            next.frame = Frame::point;
            point_ = json::object();
          }
          break;
        case Frame::point: point_[point_key_] = nullptr; break;
        case Frame::skip: count_child(); break;
      }
    }
    stack_.push_back(next);
    if (object) {
      if (keys_.size() < stack_.size()) keys_.resize(stack_.size());
      keys_[stack_.size() - 1].clear();
    }
    return true;
  }

  bool close() {
    const Open done = stack_.back();
    stack_.pop_back();
    switch (done.frame) {
      case Frame::item:
        element(reader_(item_));
        item_ = json();
        ++index_;
        break;
      case Frame::points: item_[item_key_] = std::move(points_); points_ = json(); break;
      case Frame::point: points_.push_back(std::move(point_)); point_ = json(); break;
      case Frame::skip:
        if (done.summary != nullptr) {
          *done.summary = (done.object ? "object of " : "array of ") + std::to_string(done.children);
        }
        break;
      default: break;
    }
    return true;
  }

  LedgerTerminalReader reader_;
  LedgerShare share_;
  LedgerReply& out_;
  size_t index_ = 0;   // of the element of "data" being read
  size_t taken_ = 0;
  size_t notes_ = 0;
  std::unordered_set<std::string> taken_ids_;
  std::vector<Open> stack_;
  std::vector<std::unordered_set<std::string>> keys_;   // of the object open at each level
  std::string top_key_, item_key_, point_key_;
  json item_, points_, point_;
  std::string error_;
};

}  // namespace

bool LedgerReply::usable() const { return data_is_array && terminal_objects > 0; }

bool read_ledger_reply(std::string_view text, LedgerTerminalReader reader, LedgerShare share, LedgerReply& out,
                       std::string& error) {
  out = LedgerReply{};
  ReplyHandler handler(reader, share, out);
  if (json::sax_parse(text.begin(), text.end(), &handler)) return true;
  error = handler.error();
  return false;
}
