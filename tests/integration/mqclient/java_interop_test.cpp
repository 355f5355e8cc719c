// Wire compatibility with the broker's own Java client, both directions.
#include "broker_fixture.h"

#include <fstream>
#include <sstream>

namespace rocketmq::test {
namespace {

using namespace std::chrono_literals;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(JavaInterop, MessagesCrossBetweenJavaAndThisClient) {
  REQUIRE_BROKER();
  const std::string script = toolPath("mqjava.sh");
  if (!std::filesystem::exists(script)) GTEST_SKIP() << script << " is missing";
  const std::string topic = uniqueName("MqcInterop");
  createTopic(topic);

  // Java -> C++
  RecordingListener listener;
  auto consumer = startConsumer(uniqueName("mqc_cg_interop"), topic, "JavaTag", &listener, "interop");
  auto sent = runProcess({"bash", script, "send", namesrv(), topic, "JavaTag", "jk1", "from java \xe7\x94\xb5"});
  ASSERT_EQ(sent.exitCode, 0) << sent.output;
  ASSERT_TRUE(listener.waitFor(1, 60s));
  auto m = listener.received().front();
  EXPECT_EQ(m.getBody(), "from java \xe7\x94\xb5");
  EXPECT_EQ(m.getTags(), "JavaTag");
  EXPECT_EQ(m.getKeys(), "jk1");
  consumer->shutdown();

  // C++ -> Java, one plain and two compressed bodies; the statistics
  // message is one the front publishes, so Java inflates a real body.
  auto producer = startProducer(uniqueName("mqc_pg_interop"));
  const std::string big = "big:" + std::string(6000, 'q');
  const std::string stats = readFile(std::string(FIXTURE_DIR) + "/mq/statistics_body.json");
  ASSERT_GT(stats.size(), 50000u);
  for (const std::string& body : {std::string("from cpp"), big, stats}) {
    MQMessage msg(topic, "CppTag", "ck1", body);
    producer->send(msg);
  }
  auto consumed = runProcess({"bash", script, "consume", namesrv(), topic, uniqueName("mqc_java_cg"), "4", "60"});
  // The Java group is new on a young topic, so it reads the topic from its
  // start: the Java message and the three of ours.
  ASSERT_EQ(consumed.exitCode, 0) << consumed.output;
  EXPECT_NE(consumed.output.find("from cpp\n"), std::string::npos) << consumed.output;
  EXPECT_NE(consumed.output.find(big + "\n"), std::string::npos) << consumed.output.substr(0, 200);
  EXPECT_NE(consumed.output.find(stats + "\n"), std::string::npos) << consumed.output.substr(0, 200);
  producer->shutdown();
}

}  // namespace
}  // namespace rocketmq::test

namespace rocketmq::test {
namespace {

using namespace std::chrono_literals;

// The admin tool's consumer status goes through the broker to the client
// (GET_CONSUMER_RUNNING_INFO); it must get a running-info document it can read.
TEST(JavaInterop, AdminToolReadsTheConsumerRunningInfo) {
  REQUIRE_BROKER();
  const std::string broker = toolPath("broker.sh");
  if (!std::filesystem::exists(broker)) GTEST_SKIP() << broker << " is missing";
  auto cp = runProcess({"bash", broker, "classpath"});
  ASSERT_EQ(cp.exitCode, 0);
  while (!cp.output.empty() && (cp.output.back() == '\n' || cp.output.back() == '\r')) cp.output.pop_back();

  const std::string topic = uniqueName("MqcAdmin");
  const std::string group = uniqueName("mqc_cg_admin");
  createTopic(topic);
  RecordingListener listener;
  auto consumer = startConsumer(group, topic, "*", &listener, "admin");
  // The tool writes the running info it fetched into its working directory.
  char scratch[] = "/tmp/mqc_admin_XXXXXX";
  ASSERT_NE(mkdtemp(scratch), nullptr);
  auto status = runProcess({"java", "-Xmx256m", "-Drmq.logback.configurationFile=" + toolPath("java/client-logback.xml"),
                            std::string("-Drocketmq.client.logRoot=") + scratch, "-cp", cp.output,
                            "org.apache.rocketmq.tools.command.MQAdminStartup", "consumerStatus", "-n", namesrv(), "-g",
                            group},
                           scratch);
  std::filesystem::remove_all(scratch);
  EXPECT_EQ(status.exitCode, 0) << status.output;
  EXPECT_NE(status.output.find("#admin"), std::string::npos) << status.output;
  EXPECT_NE(status.output.find("Rebalance OK"), std::string::npos) << status.output;
  consumer->shutdown();
}

}  // namespace
}  // namespace rocketmq::test
