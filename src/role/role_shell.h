// quarrin's test shell differences: the shorter ledger listing and the load
// test that edits the sample texts and sends only from the statistics
// role's process 1.
#pragma once

#include <string>

class Front;
struct terminal_dev;

namespace role {

// The "ledger" listing of one terminal: identity lines, then each point
// with an id (positions counted over all points).
std::string format_ledger_terminal(const ::terminal_dev& dev);

// The sample text with the value of the first "Monitor" member replaced by
// `monitor_id` and the number after the first "TIME" member's colon (up to
// the next comma) by `time_ms`; each edit only when all its marks are found.
std::string edit_sample(const std::string& text, const std::string& monitor_id, long long time_ms);

// One load-test run (front_index is not used; the gates read the globals).
void rocketmq_test_300(int mpnum, int front_index, int type, Front* front);

}  // namespace role
