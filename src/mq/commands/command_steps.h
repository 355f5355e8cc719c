// The steps every platform command takes before its own work, shared by the
// command homes beside this file (one per command: realtime, ledger_update,
// recall, process_control, log_control, cloud_control):
// - before the process is initialised (INITFLAG not 1) the callback returns
//   RECONSUME_LATER at once and silently, so the broker delivers the command
//   again later;
// - an empty body is reported and also returned with RECONSUME_LATER;
// - otherwise the command's received-message label with the body, and the
//   message keys ("N/A" when none), are printed;
// - the commands of the platform's envelope (a JSON object whose string
//   member "messageBody" holds the command as JSON text) are opened by
//   open_envelope, the cloud-control command (no envelope) by
//   read_command_json: both read it with the outside-JSON limits (size,
//   nesting, duplicate keys; text that is not UTF-8 repaired);
// - a command names the process it is for (command_for_this_process);
// - a command that cannot be carried out as sent (unreadable, a key twice,
//   a member of the wrong type or out of its range) is refused
//   (refuse_platform_command): consumed, named in a console and an ERROR
//   log line, and answered with a failure on its guid when that can be read.
// A callback returns CONSUME_SUCCESS when it is done with the message (also
// for a refused command) and RECONSUME_LATER to have it delivered again.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>
#include <rocketmq/MQMessageExt.h>
#include <rocketmq/MQMessageListener.h>

// True once the process is initialised and commands may be handled.
bool command_ready();
// Copies body and keys of `msg`; false (after reporting it) when the body is
// empty.
bool take_command_body(const rocketmq::MQMessageExt& msg, std::string& body, std::string& keys);
// The most of a body the received-message line shows. A console line of
// megabytes tells nobody anything, and the writing thread's console buffer
// would keep its size for good.
inline constexpr std::size_t kMaxPrintedCommandBytes = 4096;

// Prints `label` with the body (its first kMaxPrintedCommandBytes and its
// size, when longer), then the keys line.
void print_command_received(const char* label, const std::string& body, const std::string& keys);
// take_command_body, then print_command_received; false when the message is
// to be delivered again.
bool take_and_print_command(const rocketmq::MQMessageExt& msg, const char* label, std::string& body);

// The largest command body read. The broker stores no larger message, and
// the JSON of a body takes many times its size while it is read.
inline constexpr std::size_t kMaxCommandBytes = 4u * 1024 * 1024;

// The values a command's JSON may hold: one per 16 bytes of the largest
// body (a real command, of texts, holds far fewer). Reading the most a body
// may hold then takes some 20 MB, whatever its text packs.
inline constexpr std::size_t kMaxCommandValues = kMaxCommandBytes / 16;

// Declared in a consume callback once its body is taken: when the body was
// large (kLargeCommandBytes and up), the body is freed and the heap's free
// pages go back to the system when the callback ends, the top of this
// thread's arena included. Each consume thread reads into an arena of its
// own, and the free pages of a large command's document stay there
// otherwise, a burst of them holding tens of megabytes for good. The body
// is freed here, not after: its pages would stay behind a release made
// while it is held.
inline constexpr std::size_t kLargeCommandBytes = 256 * 1024;
class LargeCommandHeap {
 public:
  explicit LargeCommandHeap(std::string& body) : body_(body), large_(body.size() >= kLargeCommandBytes) {}
  ~LargeCommandHeap();
  LargeCommandHeap(const LargeCommandHeap&) = delete;
  LargeCommandHeap& operator=(const LargeCommandHeap&) = delete;

 private:
  std::string& body_;
  bool large_;
};

// Why a command is refused, naming the member or key (a parser's message
// in full); and its guid, when that could be read (else empty).
struct CommandRefusal {
  std::string why;
  std::string guid;
};

// `text` as a command's JSON: nullopt, with `refusal` filled, when it is
// larger than kMaxCommandBytes, holds more than kMaxCommandValues values or
// is not JSON within the outside-JSON limits.
// `nesting` as for repair_json_utf8 (1: the command itself); a repair is
// said in a line.
std::optional<nlohmann::json> read_command_json(const std::string& text, int nesting, CommandRefusal& refusal);

// The texts one command prints for the four envelope failures, where the
// first goes, and whether the two parse failures add the parser's message.
struct EnvelopeTexts {
  const char* not_json;
  const char* no_body;
  const char* empty_body;
  const char* body_not_json;
  bool not_json_on_stdout;
  bool with_parser_message = true;
};

// The command of the envelope `text`, or nullopt (after the command's own
// line) when the envelope does not hold one; `refusal`, when given, then
// says why and carries the command's guid if it can be read. Texts that are
// not UTF-8 are read as the device-text conversion reads them
// (core/outside_json.h), with a line saying so.
std::optional<nlohmann::json> open_envelope(const std::string& text, const EnvelopeTexts& texts,
                                            CommandRefusal* refusal = nullptr);

// The text of a JSON library exception without its "[json.exception...] "
// prefix (other texts as they are): what a line or a reply says.
std::string json_error_text(const std::string& what);

// Refuses a command: "[<tag>] command refused: <why>" on the error console,
// an ERROR line naming the topic and why in the process log, and, when
// `answer` and the guid is known, the failure reply (step "2")
// "指令被拒绝: <why>". `what` names the command in the log line (e.g.
// "实时触发消息").
void refuse_platform_command(const char* tag, const char* what, const std::string& topic,
                             const CommandRefusal& refusal, bool answer);

// Whether this process answers a refusal that names no process it could
// trust: the process that serves every terminal (index 0) or the first of
// several (index 1), so one installation answers it once.
bool answers_unaddressed_refusal();

// True when `cmd` is an object with member `key`.
bool has_member(const nlohmann::json& cmd, const char* key);

// Whether a command for process `processNo` is this process's; process 0
// takes every command when `index_zero_takes_all`. Prints
// "msg index: N doesn't match self index: M" when not.
bool command_for_this_process(int processNo, bool index_zero_takes_all);

// "msg index: N  self index: M\n", printed once a command is taken.
std::string command_index_line(int processNo);

// Logs to the "process" logger a text whose `fmt` begins "前置的%s%d号进程":
// the program's log name (empty in velmora) and the process index, then
// FRONT_INST and `topic` for the two "%s" that follow.
void log_command_topic(void (*log)(const char*, const char*), const char* fmt, const std::string& topic);
// The same for a text with only the program's log name and the index.
void log_command_process(void (*log)(const char*, const char*), const char* fmt);
