/*
 * Drives each of the five message-queue command callbacks through one shared table and checks the
 * status each returns and what it prints. A CallbackCase pairs a callback with the label it
 * prints, so every test loops over kCallbacks and tags each failure with the case name. The
 * fixture holds INITFLAG through a ScopedOverride, so the values a test assigns stay with that
 * test. Console text is captured per call by a fresh FakeConsoleSink, so each check sees only what
 * one callback printed.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/process_globals.h"
#include "ledger/ledger_text_check.h"
#include "log/terminal_lines.h"
#include "mq/commands/command_steps.h"
#include "mq/commands/ledger_update.h"
#include "mq/commands/log_control.h"
#include "mq/commands/process_control.h"
#include "mq/commands/realtime.h"
#include "mq/commands/recall.h"
#include "support/fake_console.h"
#include "support/scoped_override.h"

using rocketmq::CONSUME_SUCCESS;
using rocketmq::ConsumeStatus;
using rocketmq::MQMessageExt;
using rocketmq::RECONSUME_LATER;

namespace {

// Builds a message with a fixed topic and tag, so only the body and the keys vary between calls,
// and those are what the callbacks print and parse.
MQMessageExt command(const std::string& body, const std::string& keys) {
  MQMessageExt m;
  m.setTopic("F1_X");
  m.setTags("x");
  m.setKeys(keys);
  m.setBody(body);
  return m;
}

struct CallbackCase {
  const char* name;
  // Every entry has the consumer callback signature: a received message in, a consume status out.
  ConsumeStatus (*callback)(const MQMessageExt&);
  const char* label;
  const char* before_label;  // printed ahead of the label, after the readiness check
};

// Recall is the one entry with a before_label: it prints its own name on a line of its own ahead
// of the label, so expected output is built as before_label followed by label.
const CallbackCase kCallbacks[] = {
    {"rtdata", myMessageCallbackrtdata, "rtdata Callback received message: ", ""},
    {"update", myMessageCallbackupdate, "ledger update Callback received message: ", ""},
    {"recall", myMessageCallbackrecall, "recall Callback received message: ", "myMessageCallbackrecall\n"},
    {"set", myMessageCallbackset, "process set Callback received message: ", ""},
    {"log", myMessageCallbacklog, "log Callback received message: ", ""},
};

class CommandCallbacks : public ::testing::Test {
 protected:
  // INITFLAG is held here for the whole test, so a flag a test assigns does not carry into the
  // next test.
  ScopedOverride<std::atomic<int>> initialised_{INITFLAG};
};

}  // namespace

TEST_F(CommandCallbacks, BeforeInitialisationAskForRedeliverySilently) {
  // Both 0 and 2 are tried, and with either every callback must ask for redelivery and print
  // nothing at all, not even its label.
  for (int flag : {0, 2}) {
    INITFLAG = flag;
    for (const auto& c : kCallbacks) {
      FakeConsoleSink console;
      EXPECT_EQ(c.callback(command("{\"messageBody\":\"{}\"}", "k")), RECONSUME_LATER) << c.name;
      EXPECT_EQ(console.out(), "") << c.name;
      EXPECT_EQ(console.err(), "") << c.name;
    }
  }
}

TEST_F(CommandCallbacks, EmptyBodyIsReportedAndRedelivered) {
  INITFLAG = 1;
  for (const auto& c : kCallbacks) {
    FakeConsoleSink console;
    // An empty body passes the readiness check, so recall still prints its name, but no label
    // follows; the error goes to stderr and the message is redelivered.
    EXPECT_EQ(c.callback(command("", "k")), RECONSUME_LATER) << c.name;
    EXPECT_EQ(console.out(), c.before_label) << c.name;
    EXPECT_EQ(console.err(), "Message body is NULL or empty.\n") << c.name;
  }
}

TEST_F(CommandCallbacks, PrintLabelBodyAndKeys) {
  INITFLAG = 1;
  // The messageBody is itself JSON text holding only a guid, so each callback gets past printing
  // but finds the command's other fields missing.
  const std::string body = "{\"messageBody\":\"{\\\"guid\\\":\\\"g1\\\"}\"}";
  for (const auto& c : kCallbacks) {
    // Empty keys must print as N/A, not as an empty string.
    for (const std::string keys : {"key-1", ""}) {
      FakeConsoleSink console;
      // The command itself lacks its members: refused and consumed, never
      // delivered again for ever.
      EXPECT_EQ(c.callback(command(body, keys)), CONSUME_SUCCESS) << c.name;
      const std::string expected = std::string(c.before_label) + c.label + body + "\n" + "Message Key: " +
                                   (keys.empty() ? "N/A" : keys) + "\n";
      // Only the prefix is compared because each callback goes on to print its own parsing errors
      // after the key line.
      EXPECT_EQ(console.out().substr(0, expected.size()), expected) << c.name;
    }
  }
}

// A real-time command naming a terminal by an id no ledger can hold is
// consumed with a line: it costs no state kept per id and is not delivered
// again and again; a terminal nobody serves costs one limiter entry at most.
TEST_F(CommandCallbacks, RealTimeIdLongerThanALedgerIdIsRefusedAndConsumed) {
  INITFLAG = 1;
  auto rt = [](const std::string& id) {
    return command("{\"messageBody\":\"{\\\"devSeries\\\":\\\"" + id +
                       "\\\",\\\"line\\\":1,\\\"realData\\\":true,\\\"soeData\\\":false,"
                       "\\\"limit\\\":1}\"}",
                   "");
  };
  FakeConsoleSink console;
  // The limiter's source count is taken first, so the test can show that refusing the long id
  // added no entry.
  const std::size_t before = terminal_console_limiter().sources();
  // kMaxLedgerIdBytes + 1 bytes, 129 by the message checked next, is one byte past the longest id
  // a ledger holds.
  EXPECT_EQ(myMessageCallbackrtdata(rt(std::string(kMaxLedgerIdBytes + 1, 'x'))), CONSUME_SUCCESS);
  EXPECT_NE(console.err().find("[rtdata] devSeries of 129 bytes refused: a ledger id has at most 128"),
            std::string::npos)
      << console.err();
  EXPECT_EQ(terminal_console_limiter().sources(), before);
  // At exactly the limit the id is looked up, is not found, and may add at most one limiter
  // source.
  EXPECT_EQ(myMessageCallbackrtdata(rt(std::string(kMaxLedgerIdBytes, 'y'))), CONSUME_SUCCESS);
  EXPECT_NE(console.err().find("Device not found: " + std::string(kMaxLedgerIdBytes, 'y')), std::string::npos);
  EXPECT_LE(terminal_console_limiter().sources(), before + 1);
}
