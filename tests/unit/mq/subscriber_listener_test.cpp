#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/process_globals.h"
#include "log/log.h"

#include "mq/subscriber_listener.h"
#include "mq_message.h"
#include "support/fake_console.h"

using rocketmq::CONSUME_SUCCESS;
using rocketmq::ConsumeStatus;
using rocketmq::MQMessageExt;
using rocketmq::RECONSUME_LATER;

namespace {

// Callbacks that record what they were given and answer from a script.
struct Recorder {
  std::vector<std::string> calls;
  std::map<std::string, ConsumeStatus> answers;  // body -> status; default success

  rocketmq::Subscription::CallbackT callback(const std::string& name) {
    return [this, name](const MQMessageExt& m) {
      calls.push_back(name + "/" + m.getBody());
      auto it = answers.find(m.getBody());
      return it == answers.end() ? CONSUME_SUCCESS : it->second;
    };
  }
};

}  // namespace

TEST(SubscriberListener, RoutesByTopicAndTagAndDropsUnknownKeys) {
  Recorder rec;
  rocketmq::SubscriberListener listener({{"F1_RT:rt", rec.callback("rt")}, {"F1_UD:ud", rec.callback("ud")}});
  FakeConsoleSink console;
  const ConsumeStatus status = listener.consumeMessage({
      mq_message("F1_UD", "ud", "1"),
      mq_message("F1_RT", "ud", "2"),  // tag of another command: no callback
      mq_message("F1_RT", "rt", "3"),
  });
  const std::string out = console.out();
  EXPECT_EQ(status, CONSUME_SUCCESS);
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"ud/1", "rt/3"}));
  EXPECT_EQ(out, "[SubscriberListener] No callback for topic=\"F1_RT\", tag=\"ud\". 默认丢弃并返回成功。\n");
}

TEST(SubscriberListener, RedeliveryRequestStopsTheBatch) {
  Recorder rec;
  rec.answers["second"] = RECONSUME_LATER;
  rocketmq::SubscriberListener listener({{"T:a", rec.callback("a")}});
  const ConsumeStatus status = listener.consumeMessage({
      mq_message("T", "a", "first"),
      mq_message("T", "a", "second"),
      mq_message("T", "a", "third"),
  });
  EXPECT_EQ(status, RECONSUME_LATER);
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"a/first", "a/second"}));
}

TEST(SubscriberListener, EachMessageGoesToTheSubscriptionWhoseExpressionTakesItsTag) {
  // Expressions as an operator may write them; the tag of the message is
  // the platform's. The broker reads an expression the same way, so every
  // message it delivers is routed.
  Recorder rec;
  rocketmq::SubscriberListener listener({{"F1_RT:*", rec.callback("star")},
                                         {"F1_UD:ud || set", rec.callback("list")},
                                         {"F1_RC:", rec.callback("empty")},
                                         {"F1_SET:set", rec.callback("exact")},
                                         {"F1_LOG:*", rec.callback("log-all")},
                                         {"F1_LOG:log", rec.callback("log-named")}});
  struct Case {
    const char* topic;
    const char* tag;
    const char* taken_by;  // empty: no subscription takes it
  } cases[] = {
      {"F1_RT", "rt", "star"},          {"F1_RT", "", "star"},            {"F1_RT", "set", "star"},
      {"F1_UD", "ud", "list"},          {"F1_UD", "set", "list"},         {"F1_UD", "u", ""},
      {"F1_UD", "ud || set", ""},       {"F1_UD", "*", ""},               {"F1_RC", "rc", "empty"},
      {"F1_SET", "set", "exact"},       {"F1_SET", "sets", ""},           {"F1_SET", "*", ""},
      {"F1_LOG", "log", "log-named"},   {"F1_LOG", "other", "log-all"},   {"F1_RTX", "rt", ""},
      {"F1", "rt", ""},
  };
  for (const auto& c : cases) {
    rec.calls.clear();
    FakeConsoleSink console;
    EXPECT_EQ(listener.consumeMessage({mq_message(c.topic, c.tag, "b")}), CONSUME_SUCCESS);
    const std::string out = console.out();
    const std::string where = std::string(c.topic) + " tag \"" + c.tag + "\"";
    if (*c.taken_by != '\0') {
      EXPECT_EQ(rec.calls, (std::vector<std::string>{std::string(c.taken_by) + "/b"})) << where;
      EXPECT_EQ(out, "") << where;
    } else {
      EXPECT_EQ(rec.calls, std::vector<std::string>{}) << where;
      EXPECT_EQ(out, "[SubscriberListener] No callback for topic=\"" + std::string(c.topic) + "\", tag=\"" + c.tag +
                         "\". 默认丢弃并返回成功。\n")
          << where;
    }
  }
}

// In a child process (the process logger stays registered): a message no
// subscription takes, then the process log read back. Ends 0 when a WARN
// line there names its topic and tag.
[[noreturn]] void log_of_an_untaken_message() {
  char root[] = "/tmp/listenerlogXXXXXX";
  if (mkdtemp(root) == nullptr) std::_Exit(2);
  FRONT_PATH = root;
  init_logger_process();
  Recorder rec;
  rocketmq::SubscriberListener listener({{"F1_UD:ud", rec.callback("ud")}});
  listener.consumeMessage({mq_message("F1_UD", "udx", "1")});
  std::ifstream in(FRONT_PATH + "/" + subdir + "/processNo" + std::to_string(g_front_seg_index) + "/log/process.log");
  std::stringstream log;
  log << in.rdbuf();
  std::fprintf(stderr, "%s", log.str().c_str());
  bool named = false;
  std::string line;
  while (std::getline(log, line)) {
    named = named || (line.find("[WARN]") != std::string::npos &&
                      line.find("topic=\"F1_UD\", tag=\"udx\"") != std::string::npos);
  }
  std::filesystem::remove_all(root);
  std::_Exit(named && rec.calls.empty() ? 0 : 1);
}

TEST(SubscriberListener, AMessageNoSubscriptionTakesIsAWarnInTheProcessLog) {
  // Other tests of this program leave threads behind: the child is a fresh
  // run of it rather than a fork of their locks.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        FakeConsoleSink console;
        log_of_an_untaken_message();
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(SubscriberListener, EmptyBatchIsConsumed) {
  rocketmq::SubscriberListener listener({});
  EXPECT_EQ(listener.consumeMessage({}), CONSUME_SUCCESS);
}
