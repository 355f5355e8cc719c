// Signed requests against a broker that authenticates every request
// (tools/broker.sh started with VELMORA_BROKER_ACL=1; its name server in env
// VELMORA_ACL_NAMESRV, its account in VELMORA_BROKER_ACCESS_KEY /
// VELMORA_BROKER_SECRET_KEY with the script's defaults).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>

#include "integration/mqclient/broker_fixture.h"

namespace rocketmq::test {
namespace {

using namespace std::chrono_literals;

// Every log line the library can write, so the secret check below sees all
// of it. The threshold is read once, at the library's first log call.
const bool kDebugLog = (setenv("ROCKETMQ_CLIENT_LOG_LEVEL", "debug", 1), true);

std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : fallback;
}

std::string aclNamesrv() { return envOr("VELMORA_ACL_NAMESRV", ""); }
std::string accessKey() { return envOr("VELMORA_BROKER_ACCESS_KEY", "velmora-test-ak"); }
std::string secretKey() { return envOr("VELMORA_BROKER_SECRET_KEY", "velmora-test-sk"); }
// Differs from the right secret only at its end, so a client that signed
// with a prefix or ignored the key would still be caught.
std::string wrongSecret() { return secretKey() + "x"; }

// Sends everything written to standard error (the library's log) into a
// temporary file while alive; text() stops the capture and returns it.
class StderrCapture {
 public:
  StderrCapture() {
    std::fflush(stderr);
    char path[] = "/tmp/velmora-acl-stderr.XXXXXX";
    fd_ = mkstemp(path);
    if (fd_ < 0) return;
    unlink(path);
    saved_ = dup(STDERR_FILENO);
    dup2(fd_, STDERR_FILENO);
  }
  ~StderrCapture() { restore(); }

  std::string text() {
    restore();
    std::string out;
    if (fd_ < 0) return out;
    char buf[4096];
    ssize_t n;
    off_t off = 0;
    while ((n = pread(fd_, buf, sizeof buf, off)) > 0) {
      out.append(buf, static_cast<size_t>(n));
      off += n;
    }
    close(fd_);
    fd_ = -1;
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
    saved_ = -1;
  }
  int fd_ = -1;
  int saved_ = -1;
};

class AclBroker : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)kDebugLog;
    if (aclNamesrv().empty()) GTEST_SKIP() << "VELMORA_ACL_NAMESRV is not set";
    capture_ = std::make_unique<StderrCapture>();
  }

  // The secret, right or wrong, must not be in anything the library wrote.
  void TearDown() override {
    if (!capture_) return;
    const std::string log = capture_->text();
    std::fwrite(log.data(), 1, log.size(), stderr);  // keep it visible on failure
    EXPECT_EQ(log.find(secretKey()), std::string::npos) << "the secret key appears in the log";
    EXPECT_EQ(log.find(wrongSecret()), std::string::npos) << "the wrong secret key appears in the log";
  }

  // Topic creation is itself a signed request to the broker.
  static void createTopic(const std::string& topic) {
    ClientConfig cfg;
    cfg.namesrvAddr = aclNamesrv();
    cfg.credentials = SessionCredentials(accessKey(), secretKey(), "");
    rocketmq::test::createTopic(cfg, topic);
  }

  static std::unique_ptr<DefaultMQProducer> producer(const std::string& group, const std::string& secret) {
    auto p = std::make_unique<DefaultMQProducer>(group);
    p->setNamesrvAddr(aclNamesrv());
    p->setSessionCredentials(accessKey(), secret, "");
    p->setRetryTimes(2);
    p->start();
    return p;
  }

  static std::unique_ptr<DefaultMQPushConsumer> consumer(const std::string& group, const std::string& topic,
                                                         MQMessageListener* listener) {
    auto c = std::make_unique<DefaultMQPushConsumer>(group);
    c->setNamesrvAddr(aclNamesrv());
    // The front's consumer configuration carries a channel; it is signed too.
    c->setSessionCredentials(accessKey(), secretKey(), "LOCAL");
    c->setConsumeFromWhere(CONSUME_FROM_LAST_OFFSET);
    c->subscribe(topic, "*");
    c->registerMessageListener(listener);
    c->start();
    return c;
  }

  std::unique_ptr<StderrCapture> capture_;
};

TEST_F(AclBroker, SignedMessagesTravelIntact) {
  const std::string topic = uniqueName("MqcAcl");
  ASSERT_NO_FATAL_FAILURE(createTopic(topic));
  auto p = producer(uniqueName("mqc_acl_pg"), secretKey());

  // Non-ASCII text and a compressed body: both are signed as sent.
  const std::string big(20000, 'z');
  struct Sent {
    std::string tag, keys, body;
  };
  const Sent sent[] = {{"TagA", "k1", "plain"},
                       {"TagB", "k2 k3", "\xe7\x94\xb5\xe8\x83\xbd\xe8\xb4\xa8\xe9\x87\x8f"},
                       {"TagC", "k4", big}};
  // A new group starts at the end of each queue: the consumer first.
  RecordingListener listener;
  auto c = consumer(uniqueName("mqc_acl_cg"), topic, &listener);
  std::map<std::string, const Sent*> byId;
  for (const auto& s : sent) {
    MQMessage msg(topic, s.tag, s.keys, s.body);
    SendResult r = p->send(msg);
    EXPECT_EQ(r.getSendStatus(), SEND_OK);
    byId[r.getMsgId()] = &s;
  }

  ASSERT_TRUE(listener.waitFor(std::size(sent), 30s)) << "got " << listener.received().size();
  auto got = listener.received();
  ASSERT_EQ(got.size(), std::size(sent));
  for (const auto& m : got) {
    ASSERT_EQ(byId.count(m.getMsgId()), 1u) << m.getMsgId();
    const Sent& s = *byId[m.getMsgId()];
    EXPECT_EQ(m.getTopic(), topic);
    EXPECT_EQ(m.getTags(), s.tag);
    EXPECT_EQ(m.getKeys(), s.keys);
    EXPECT_EQ(m.getBody(), s.body);
  }
  c->shutdown();
  p->shutdown();
}

TEST_F(AclBroker, WrongSecretIsRefusedAndDeliversNothing) {
  const std::string topic = uniqueName("MqcAclBad");
  ASSERT_NO_FATAL_FAILURE(createTopic(topic));

  RecordingListener listener;
  auto c = consumer(uniqueName("mqc_acl_cg_bad"), topic, &listener);
  auto bad = producer(uniqueName("mqc_acl_pg_bad"), wrongSecret());
  MQMessage refused(topic, "TagA", "kbad", "must not arrive");
  try {
    bad->send(refused);
    ADD_FAILURE() << "a send signed with the wrong secret was accepted";
  } catch (const MQClientException& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find(topic), std::string::npos) << what;
    EXPECT_NE(what.find("signature"), std::string::npos) << what;
  }
  bad->shutdown();

  // A marker sent afterwards with the right secret: once it is consumed,
  // anything the broker had stored before it would have been consumed too.
  auto good = producer(uniqueName("mqc_acl_pg_good"), secretKey());
  MQMessage marker(topic, "TagA", "kgood", "marker");
  EXPECT_EQ(good->send(marker).getSendStatus(), SEND_OK);

  ASSERT_TRUE(listener.waitFor(1, 30s));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(listener.bodies(), (std::multiset<std::string>{"marker"}));
  c->shutdown();
  good->shutdown();
}

}  // namespace
}  // namespace rocketmq::test
