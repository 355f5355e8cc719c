#include "mq/commands/command_steps.h"

#include <malloc.h>

#include <cstdlib>

#include "core/config.h"
#include "core/console_sink.h"
#include "core/device_text.h"
#include "core/outside_json.h"
#include "core/process_globals.h"
#include "core/program_role.h"
#include "log/log.h"
#include "mq/replies.h"

using nlohmann::json;

namespace {

// A refused document's guid, read without its limits: from the command
// itself (nesting 1) or from the command text an envelope holds.
std::string guid_of(const std::string& text, int nesting) {
  if (nesting >= 2) {
    const auto body = outside_json_top_string(text, "messageBody");
    return body ? guid_of(*body, nesting - 1) : std::string();
  }
  return outside_json_top_string(text, "guid").value_or(std::string());
}

// Above the size whose free gathers an arena's small free blocks (64 KiB),
// below the smallest size the allocator maps on its own (128 KiB).
constexpr std::size_t kGatheringBlockBytes = 96 * 1024;

std::string too_large(std::size_t bytes) {
  return "a body of " + std::to_string(bytes) + " bytes is larger than " + std::to_string(kMaxCommandBytes) +
         " bytes";
}

}  // namespace

LargeCommandHeap::~LargeCommandHeap() {
  if (!large_) return;
  std::string().swap(body_);
  // The document's small blocks, freed, lie in this thread's arena, merged
  // into its top once the allocator gathers them. malloc_trim gives back the
  // free pages between live blocks, but the top of a thread's arena only as
  // a block of 64 KiB or more is freed there: one such block, taken and
  // freed on this thread, makes the allocator gather the small blocks and
  // give the top back.
  void* block = std::malloc(kGatheringBlockBytes);
  // Kept from being optimised away with the free below.
  asm volatile("" : : "r"(block) : "memory");
  std::free(block);
  malloc_trim(0);
}

std::string json_error_text(const std::string& what) {
  if (what.rfind("[json.exception.", 0) == 0) {
    if (const auto end = what.find("] "); end != std::string::npos) return what.substr(end + 2);
  }
  return what;
}

std::optional<json> read_command_json(const std::string& text, int nesting, CommandRefusal& refusal) {
  if (text.size() > kMaxCommandBytes) {
    refusal = CommandRefusal{too_large(text.size()), {}};
    return std::nullopt;
  }
  std::string repaired;
  const std::string* read = &text;
  if (!is_valid_utf8(text)) {
    // A text that is not UTF-8 (a name in GBK) is repaired, not a reason
    // to refuse the command.
    repaired = text;
    if (const std::size_t n = repair_json_utf8(repaired, nesting); n != 0) {
      console_error("[command] " + std::to_string(n) + " text(s) that are not UTF-8 read as device text");
    }
    read = &repaired;
  }
  try {
    return parse_outside_json(*read, OutsideJsonValues{kMaxCommandValues});
  } catch (const std::exception& e) {  // also a number too large to hold
    refusal = CommandRefusal{e.what(), guid_of(*read, nesting)};
    return std::nullopt;
  }
}

bool command_ready() { return INITFLAG.load() == 1; }

bool take_command_body(const rocketmq::MQMessageExt& msg, std::string& body, std::string& keys) {
  body = msg.getBody();
  keys = msg.getKeys();
  if (body.empty()) {
    console_error("Message body is NULL or empty.");
    return false;
  }
  return true;
}

void print_command_received(const char* label, const std::string& body, const std::string& keys) {
  std::string text = label;
  if (body.size() <= kMaxPrintedCommandBytes) {
    text += body + "\n";
  } else {
    // Cut where a character starts, so the line stays UTF-8 where the body was.
    std::size_t cut = kMaxPrintedCommandBytes;
    while (cut > 0 && (static_cast<unsigned char>(body[cut]) & 0xC0) == 0x80) --cut;
    text.append(body, 0, cut);
    text += "... (" + std::to_string(body.size()) + " bytes)\n";
  }
  text += "Message Key: " + (keys.empty() ? std::string("N/A") : keys) + "\n";
  console_line(text);
}

bool take_and_print_command(const rocketmq::MQMessageExt& msg, const char* label, std::string& body) {
  std::string keys;
  if (!take_command_body(msg, body, keys)) return false;
  print_command_received(label, body, keys);
  return true;
}

std::optional<json> open_envelope(const std::string& text, const EnvelopeTexts& t, CommandRefusal* refusal) {
  CommandRefusal unused;
  CommandRefusal& r = refusal ? *refusal : unused;
  // The command's strings are JSON within the envelope's, hence two levels
  // of repair.
  std::optional<json> outer = read_command_json(text, 2, r);
  if (!outer) {
    console_write(t.not_json_on_stdout ? ConsoleStream::out : ConsoleStream::err,
                  std::string(t.not_json) + (t.with_parser_message ? r.why : "") + "\n");
    return std::nullopt;
  }
  const auto member = outer->find("messageBody");
  if (!outer->is_object() || member == outer->end() || !member->is_string()) {
    console_error(t.no_body);
    r = CommandRefusal{"\"messageBody\" is missing or not a text", {}};
    return std::nullopt;
  }
  // Moved, not copied: the body may be megabytes.
  const std::string body = std::move(member->get_ref<std::string&>());
  outer.reset();
  if (body.empty()) {
    console_error(t.empty_body);
    r = CommandRefusal{"\"messageBody\" is empty", {}};
    return std::nullopt;
  }
  std::optional<json> cmd = read_command_json(body, 1, r);
  if (!cmd) console_error(std::string(t.body_not_json) + (t.with_parser_message ? r.why : ""));
  return cmd;
}

void refuse_platform_command(const char* tag, const char* what, const std::string& topic,
                             const CommandRefusal& refusal, bool answer) {
  const std::string why = json_error_text(refusal.why);
  console_error(std::string("[") + tag + "] command refused: " + why);
  log_format(log_error, "process", kLogTextBytes, "【ERROR】前置的%s%d号进程拒绝了topic:%s_%s的%s: %s",
             program_role().log_name().c_str(), g_front_seg_index, FRONT_INST.c_str(), topic.c_str(), what,
             why.c_str());
  if (answer && !refusal.guid.empty()) send_reply_to_queue(refusal.guid, "2", "指令被拒绝: " + why);
}

bool answers_unaddressed_refusal() { return g_front_seg_index <= 1; }

bool has_member(const json& cmd, const char* key) { return cmd.is_object() && cmd.contains(key); }

bool command_for_this_process(int processNo, bool index_zero_takes_all) {
  if (processNo == g_front_seg_index || (index_zero_takes_all && g_front_seg_index == 0)) return true;
  console_line("msg index: " + std::to_string(processNo) + " doesn't match self index: " +
               std::to_string(g_front_seg_index));
  return false;
}

std::string command_index_line(int processNo) {
  return "msg index: " + std::to_string(processNo) + "  self index: " + std::to_string(g_front_seg_index) + "\n";
}

void log_command_topic(void (*log)(const char*, const char*), const char* fmt, const std::string& topic) {
  char buf[256];
  format_log_msg(buf, sizeof(buf), fmt, program_role().log_name().c_str(), g_front_seg_index, FRONT_INST.c_str(),
                 topic.c_str());
  log("process", buf);
}

void log_command_process(void (*log)(const char*, const char*), const char* fmt) {
  char buf[256];
  format_log_msg(buf, sizeof(buf), fmt, program_role().log_name().c_str(), g_front_seg_index);
  log("process", buf);
}
