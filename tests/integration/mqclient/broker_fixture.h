// Shared pieces of the broker-backed tests: the name-server address, unique
// names, topic creation, a recording listener and child processes.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client_instance.h"
#include "rocketmq/DefaultMQProducer.h"
#include "rocketmq/DefaultMQPushConsumer.h"

extern char** environ;

namespace rocketmq::test {

inline std::string namesrv() {
  const char* v = std::getenv("VELMORA_NAMESRV");
  return v ? v : "";
}

#define REQUIRE_BROKER()                                                   \
  do {                                                                     \
    if (::rocketmq::test::namesrv().empty()) GTEST_SKIP() << "VELMORA_NAMESRV is not set"; \
  } while (0)

// Names unique per test run, so reruns against one broker do not mix.
inline std::string uniqueName(const std::string& base) {
  static const std::string run = std::to_string(getpid()) + "_" +
                                 std::to_string(std::chrono::system_clock::now().time_since_epoch().count() % 100000000);
  return base + "_" + run;
}

// Creates the topic with `queues` read and write queues on every broker of the
// cluster (found through the auto-create template's route), as the client
// `cfg` describes (name server, credentials).
inline void createTopic(const ClientConfig& cfg, const std::string& topic, int queues = 4) {
  ClientInstance inst(cfg, nullptr);
  TopicRouteData tpl = inst.fetchRoute("TBW102");
  for (const auto& bd : tpl.brokerDatas) {
    auto req = RemotingCommand::createRequest(RequestCode::UPDATE_AND_CREATE_TOPIC);
    req.extFields = {{"topic", topic},
                     {"defaultTopic", "TBW102"},
                     {"readQueueNums", std::to_string(queues)},
                     {"writeQueueNums", std::to_string(queues)},
                     {"perm", "6"},
                     {"topicFilterType", "SINGLE_TAG"},
                     {"topicSysFlag", "0"},
                     {"order", "false"}};
    auto resp = inst.remoting().invokeSync(bd.brokerAddrs.at(0), req, 5000);
    ASSERT_EQ(resp.code, 0) << resp.remark;
  }
  // Wait until the name server knows it.
  for (int i = 0; i < 100; ++i) {
    try {
      inst.fetchRoute(topic);
      return;
    } catch (const MQClientException&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  FAIL() << "topic " << topic << " never appeared in the name server";
}

// The same on the name server of VELMORA_NAMESRV, unsigned.
inline void createTopic(const std::string& topic, int queues = 4) {
  ClientConfig cfg;
  cfg.namesrvAddr = namesrv();
  createTopic(cfg, topic, queues);
}

// Records every delivered message; `decide` chooses the answer.
class RecordingListener : public MessageListenerConcurrently {
 public:
  using Decide = std::function<ConsumeStatus(const MQMessageExt&)>;
  explicit RecordingListener(Decide decide = nullptr) : decide_(std::move(decide)) {}

  ConsumeStatus consumeMessage(const std::vector<MQMessageExt>& msgs) override {
    ConsumeStatus status = CONSUME_SUCCESS;
    for (const auto& m : msgs)
      if (decide_ && decide_(m) != CONSUME_SUCCESS) status = RECONSUME_LATER;
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& m : msgs) received_.push_back(m);
    cv_.notify_all();
    return status;
  }

  bool waitFor(size_t count, std::chrono::seconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return received_.size() >= count; });
  }
  std::vector<MQMessageExt> received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  std::multiset<std::string> bodies() {
    std::multiset<std::string> out;
    for (const auto& m : received()) out.insert(m.getBody());
    return out;
  }

 private:
  Decide decide_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<MQMessageExt> received_;
};

inline std::unique_ptr<DefaultMQPushConsumer> startConsumer(const std::string& group, const std::string& topic,
                                                            const std::string& expr, MQMessageListener* listener,
                                                            const std::string& instance) {
  auto c = std::make_unique<DefaultMQPushConsumer>(group);
  c->setNamesrvAddr(namesrv());
  c->setInstanceName(instance);
  c->setConsumeFromWhere(CONSUME_FROM_LAST_OFFSET);
  c->subscribe(topic, expr);
  c->registerMessageListener(listener);
  c->start();
  return c;
}

inline std::unique_ptr<DefaultMQProducer> startProducer(const std::string& group) {
  auto p = std::make_unique<DefaultMQProducer>(group);
  p->setNamesrvAddr(namesrv());
  p->start();
  return p;
}

struct ProcessResult {
  int exitCode = -1;
  std::string output;
};

// Runs a program (argument vector, no shell), capturing standard output;
// in directory `cwd` when one is given.
inline ProcessResult runProcess(const std::vector<std::string>& args, const std::string& cwd = "") {
  int pipefd[2];
  // Close-on-exec, so daemons the child starts do not keep the pipe open.
  if (pipe2(pipefd, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&fa, pipefd[0]);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(pipefd[1]);
  ProcessResult result;
  if (rc == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = read(pipefd[0], buf, sizeof buf)) > 0) result.output.append(buf, static_cast<size_t>(n));
    int status = 0;
    waitpid(pid, &status, 0);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  close(pipefd[0]);
  return result;
}

inline std::string toolPath(const std::string& name) { return std::string(PROJECT_ROOT) + "/tools/" + name; }

}  // namespace rocketmq::test
