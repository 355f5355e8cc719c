// quarrin's test shell differences: its command table (no directory test,
// the shorter ledger listing, its own test event report) and its form of the
// load test, which edits the sample texts and sends only from the
// statistics role's process 1.
#pragma once

#include <string>
#include <vector>

#include "shell/load_tests.h"
#include "shell/shell_interpreter.h"

struct terminal_dev;

namespace role {

// The "ledger" listing of one terminal: identity lines, then each point
// with an id (positions counted over all points).
std::string format_ledger_terminal(const ::terminal_dev& dev);

// The sample text with the value of the first "Monitor" member replaced by
// `monitor_id` and the number after the first "TIME" member's colon (up to
// the next comma) by `time_ms`; each edit only when all its marks are found.
std::string edit_sample(const std::string& text, const std::string& monitor_id, long long time_ms);

// quarrin's command table.
std::vector<ShellCommand> shell_commands();

// quarrin's load test: both modes only in the statistics role's process 1;
// the current minute in milliseconds; edit_sample.
const LoadTestForm& load_test_form();

}  // namespace role
