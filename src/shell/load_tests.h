// MQ tests started from the test shell. They only append to the send queue;
// the producer thread publishes.
//  - Loop-back: the content of a sample command file (rt.txt, ud.txt,
//    set.txt, rc.txt, getdir.txt in the working directory) goes to this
//    process's own command topic, so its consumer receives it as if the
//    platform had sent it.
//  - Load: rocketmq_test_300 sends the sample data messages
//    (long_string.txt, PLT_string.txt, fluc_string.txt, qvvr_string.txt) to
//    the test topic, per monitoring point of the ledger or per invented
//    point, stamped with the current minute.
#pragma once

#include <cstdint>
#include <string>

class Front;

// Whether `front`'s MQ producer exists yet. The tests cannot look inside
// Front; the Worker installs the check when it is built. With no check
// installed every front counts as having none.
using ProducerCheck = bool (*)(const Front* front);
void set_producer_check(ProducerCheck check);
// False (with "front 或 producer 无效" on standard error) while `front` has
// no producer.
bool load_test_front_ready(Front* front);

void rocketmq_test_rt(Front* front);
void rocketmq_test_ud(Front* front);
void rocketmq_test_set(Front* front);
void rocketmq_test_rc(Front* front);
void rocketmq_test_getdir(Front* front);

// One load-test run; `front_index` is not used (g_front_seg_index is read).
void rocketmq_test_300(int count, int front_index, int mode, Front* front);

// True when `terminal_id` is listed in TESTARRAY (it sends real data).
bool shouldSkipTerminal(const std::string& terminal_id);

// A sample data message with its keys rewritten for one point: "Did", and
// when present "Msg"."Cldid" and "DataTimeSec" of every object in
// "Msg"."DataArray". Compact, keys in byte order; the text unchanged when
// it is not a JSON object. Empty when the result cannot be serialised.
std::string rewrite_sample(const std::string& text, uint64_t did, const std::string& cldid, int64_t minute);

// The current local time with its seconds set to 0, in seconds since the epoch.
int64_t current_minute();
