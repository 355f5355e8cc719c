#include <gtest/gtest.h>

#include <string>

#include "core/process_globals.h"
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
  ConsumeStatus (*callback)(const MQMessageExt&);
  const char* label;
  const char* before_label;  // printed ahead of the label, after the readiness check
};

const CallbackCase kCallbacks[] = {
    {"rtdata", myMessageCallbackrtdata, "rtdata Callback received message: ", ""},
    {"update", myMessageCallbackupdate, "ledger update Callback received message: ", ""},
    {"recall", myMessageCallbackrecall, "recall Callback received message: ", "myMessageCallbackrecall\n"},
    {"set", myMessageCallbackset, "process set Callback received message: ", ""},
    {"log", myMessageCallbacklog, "log Callback received message: ", ""},
};

class CommandCallbacks : public ::testing::Test {
 protected:
  ScopedOverride<std::atomic<int>> initialised_{INITFLAG};
};

}  // namespace

TEST_F(CommandCallbacks, BeforeInitialisationAskForRedeliverySilently) {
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
    EXPECT_EQ(c.callback(command("", "k")), RECONSUME_LATER) << c.name;
    EXPECT_EQ(console.out(), c.before_label) << c.name;
    EXPECT_EQ(console.err(), "Message body is NULL or empty.\n") << c.name;
  }
}

TEST_F(CommandCallbacks, PrintLabelBodyAndKeys) {
  INITFLAG = 1;
  const std::string body = "{\"messageBody\":\"{\\\"guid\\\":\\\"g1\\\"}\"}";
  for (const auto& c : kCallbacks) {
    for (const std::string keys : {"key-1", ""}) {
      FakeConsoleSink console;
      // The command itself lacks its members: only the real-time command
      // asks for it again.
      const ConsumeStatus want = std::string(c.name) == "rtdata" ? RECONSUME_LATER : CONSUME_SUCCESS;
      EXPECT_EQ(c.callback(command(body, keys)), want) << c.name;
      const std::string expected = std::string(c.before_label) + c.label + body + "\n" + "Message Key: " +
                                   (keys.empty() ? "N/A" : keys) + "\n";
      EXPECT_EQ(console.out().substr(0, expected.size()), expected) << c.name;
    }
  }
}
