// MQ tests started from the test shell. They only append to the send queue;
// the producer thread publishes.
//  - Loop-back: the content of a sample command file (rt.txt, ud.txt,
//    set.txt, rc.txt, getdir.txt in the working directory) goes to this
//    process's own command topic, so its consumer receives it as if the
//    platform had sent it.
//  - Load: rocketmq_test_300 sends the sample data messages
//    (long_string.txt, PLT_string.txt, fluc_string.txt, qvvr_string.txt) to
//    the test topic, per monitoring point of the ledger or per invented
//    point, stamped with the current minute. What a program does its own way
//    (which process sends, the stamp, how a sample becomes a message) is its
//    LoadTestForm; velmora's is the default.
//
// A load test is test traffic on a live front, so it yields to real data:
// its messages go in the send queue's test lane, which the producer serves
// only when no data or log record waits; at most kMaxLoadTestMessages
// messages a run, and no message is queued while the test lane holds more
// than half its byte bound or more than kMaxLoadTestLead messages (the run
// waits). Setting the count to 0 stops a run and removes its queued
// messages. A run ends within a second once its stop flag is set.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

class ShellHost;

// False (with "front 或 producer 无效" on standard error) while `host` is
// null or has no producer.
bool load_test_host_ready(const ShellHost* host);

void rocketmq_test_rt(const ShellHost* host);
void rocketmq_test_ud(const ShellHost* host);
void rocketmq_test_set(const ShellHost* host);
void rocketmq_test_rc(const ShellHost* host);
void rocketmq_test_getdir(const ShellHost* host);

// One point to send a message for, copied out of the ledger or invented.
struct LoadPoint {
  uint64_t did;             // terminal position from 0; 0 for an invented point
  int monitor_no;
  size_t terminal_number;   // the number of the console line, from 1
  std::string monitor_id;
};

struct LoadTestForm {
  // Whether this process sends in `mode` (0: the ledger's points, other:
  // invented points); a process that does not still prints its lines.
  bool (*sends)(int mode);
  // The stamp of one sample file's messages, also the "TIME" of its lines.
  int64_t (*stamp)();
  // The message text for one point; empty (from a non-empty sample): skipped.
  std::string (*message)(const std::string& sample, const LoadPoint& point, int64_t stamp);
};
// velmora's: mode 0 always, other modes in process 1; the current minute in
// seconds; rewrite_sample.
const LoadTestForm& velmora_load_test_form();

constexpr size_t kMaxLoadTestMessages = 100000;
constexpr size_t kMaxLoadTestLead = 1000;

// One load-test run; `front_index` is not used (the form reads the globals).
// `stop` (may be null) ends the run early.
void rocketmq_test_300(int count, int front_index, int mode, const ShellHost* host,
                       const LoadTestForm& form = velmora_load_test_form(),
                       const std::atomic<bool>* stop = nullptr);

// True when `terminal_id` is listed in TESTARRAY (it sends real data).
bool shouldSkipTerminal(const std::string& terminal_id);

// A sample data message with its keys rewritten for one point: "Did", and
// when present "Msg"."Cldid" and "DataTimeSec" of every object in
// "Msg"."DataArray". Compact, keys in byte order; the text unchanged when
// it is not a JSON object. Empty when the result cannot be serialised.
std::string rewrite_sample(const std::string& text, uint64_t did, const std::string& cldid, int64_t minute);

// The current local time with its seconds set to 0, in seconds since the epoch.
int64_t current_minute();
