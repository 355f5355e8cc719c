// Queue sharing among the consumers of a group, and where a newly owned queue
// starts.
#include <algorithm>
#include <chrono>
#include <new>

#include <nlohmann/json.hpp>

#include "allocate_strategy.h"
#include "client_log.h"
#include "push_consumer_impl.h"
#include "rocketmq/MQClientException.h"

namespace rocketmq {

// Each subscribed topic is rebalanced in turn, and one failing topic does not stop the others. At
// most one heartbeat is sent per call: after the first failure, later failing topics in the same
// round only log a warning.
void PushConsumerImpl::rebalance() {
  if (!running_) return;
  bool heartbeatSent = false;
  for (const auto& [topic, sub] : subscriptions_) {
    try {
      rebalanceTopic(topic);
    } catch (const std::bad_alloc&) {
      // The next round (20 s) tries again.
      MQ_LOG_OUT_OF_MEMORY("rebalance");
    } catch (const std::exception& first) {
      // A restarted broker knows no consumer until it hears a heartbeat: send
      // one now rather than waiting for the next round.
      if (!heartbeatSent) {
        heartbeatSent = true;
        heartbeat();
        try {
          // The failed topic is retried once, right after the heartbeat. If the retry succeeds,
          // continue skips the warning; if it fails, the warning still reports the first error,
          // not the retry's.
          rebalanceTopic(topic);
          continue;
        } catch (const std::exception&) {
        }
      }
      MQ_LOG_WARN("rebalance of " + topic + ": " + first.what());
    }
  }
}

// Brokers are asked in route order, and only at their master address. The first successful answer
// is returned. A broker that fails, refuses or sends a malformed list only updates lastError, and
// the loop goes on to the next broker.
std::vector<std::string> PushConsumerImpl::findConsumerIds(const TopicRouteData& route) {
  std::string lastError = "no broker with a master";
  for (const auto& bd : route.brokerDatas) {
    auto it = bd.brokerAddrs.find(kMasterId);
    if (it == bd.brokerAddrs.end()) continue;
    auto req = RemotingCommand::createRequest(RequestCode::GET_CONSUMER_LIST_BY_GROUP);
    req.extFields["consumerGroup"] = group_;
    try {
      auto resp = instance_->remoting().invokeSync(it->second, req, kClientApiTimeoutMs);
      if (resp.code != ResponseCode::SUCCESS) {
        lastError = "code " + std::to_string(resp.code) + " " + resp.remark;
        continue;
      }
      auto doc = nlohmann::json::parse(resp.body, nullptr, false);
      if (doc.is_discarded() || !doc.is_object() || !doc.contains("consumerIdList") ||
          !doc["consumerIdList"].is_array()) {
        lastError = "malformed consumer list from " + it->second;
        continue;
      }
      std::vector<std::string> ids;
      // Non-string entries are dropped. An empty array yields an empty list rather than an error.
      for (const auto& id : doc["consumerIdList"])
        if (id.is_string()) ids.push_back(id.get<std::string>());
      // Sorting makes the list independent of the broker's order, so each consumer of the group
      // passes the same ids to the allocation.
      std::sort(ids.begin(), ids.end());
      return ids;
    } catch (const MQException& e) {
      lastError = e.what();
    }
  }
  throw MQClientException("cannot get the consumers of group " + group_ + ": " + lastError, -1);
}

// When the route is unknown, the queues already held are kept unchanged. Otherwise this client's
// share is computed from all subscribable queues and the sorted consumer ids.
void PushConsumerImpl::rebalanceTopic(const std::string& topic) {
  auto route = instance_->route(topic);
  if (!route) return;  // not known yet; the route refresh retries
  std::vector<MQMessageQueue> mqAll = route->subscribeQueues(topic);
  std::vector<std::string> cids = findConsumerIds(*route);
  std::vector<MQMessageQueue> mine = allocateAveragely(instance_->clientId(), mqAll, cids);
  updateProcessQueues(topic, mine);
}

// Two phases. Under pqMutex_, queues of this topic that are no longer assigned are dropped and
// erased, and newly assigned ones are collected. Offset persistence, broker queries and pulls then
// run with the lock released. Queues of other topics are never touched.
void PushConsumerImpl::updateProcessQueues(const std::string& topic, const std::vector<MQMessageQueue>& assigned) {
  std::vector<MQMessageQueue> removed, added;
  {
    std::lock_guard<std::mutex> lock(pqMutex_);
    for (auto it = processQueues_.begin(); it != processQueues_.end();) {
      if (it->first.getTopic() == topic &&
          std::find(assigned.begin(), assigned.end(), it->first) == assigned.end()) {
        it->second->drop();
        removed.push_back(it->first);
        it = processQueues_.erase(it);
      } else {
        ++it;
      }
    }
    for (const auto& mq : assigned)
      if (processQueues_.count(mq) == 0) added.push_back(mq);
  }
  for (const auto& mq : removed) {
    offsets_->persistAndRemove(mq);
    MQ_LOG_INFO("consumer " + group_ + " gives up " + mq.toString());
  }
  for (const auto& mq : added) {
    // Stops taking queues mid-list once the consumer is shutting down.
    if (!running_) return;
    int64_t offset = computePullFromWhere(mq);
    // The queue is not put in processQueues_, so the next rebalance sees it as newly assigned and
    // tries again.
    if (offset < 0) continue;  // the broker could not tell; next round
    // Recorded at once, so that a restart resumes here even when nothing was
    // consumed in between.
    offsets_->update(mq, offset, false);
    auto pq = std::make_shared<ProcessQueue>(offset);
    {
      std::lock_guard<std::mutex> lock(pqMutex_);
      processQueues_[mq] = pq;
    }
    MQ_LOG_INFO("consumer " + group_ + " takes " + mq.toString() + " from offset " + std::to_string(offset));
    pull(mq, pq);
  }
}

// The timestamp is sent only for SEARCH_OFFSET_BY_TIMESTAMP. A missing master address or a
// non-success code throws.
int64_t PushConsumerImpl::queryBrokerOffset(int code, const MQMessageQueue& mq, int64_t timestamp) {
  std::string addr = instance_->masterAddr(mq.getBrokerName());
  if (addr.empty()) throw MQClientException("no master address for broker " + mq.getBrokerName(), -1);
  auto req = RemotingCommand::createRequest(code);
  req.extFields["topic"] = mq.getTopic();
  req.extFields["queueId"] = std::to_string(mq.getQueueId());
  if (code == RequestCode::SEARCH_OFFSET_BY_TIMESTAMP) req.extFields["timestamp"] = std::to_string(timestamp);
  auto resp = instance_->remoting().invokeSync(addr, req, kClientApiTimeoutMs);
  if (resp.code != ResponseCode::SUCCESS)
    throw MQBrokerException("offset query of " + mq.toString() + " refused: code " + std::to_string(resp.code) + " " +
                                resp.remark,
                            resp.code);
  return resp.extInt("offset");
}

// A stored offset of 0 or more always wins, and a negative one means none is stored. Without one,
// the policy decides: FIRST_OFFSET gives 0; TIMESTAMP searches from 30 minutes before now, except
// on retry topics, which start at their max offset; otherwise retry topics start at 0 and others
// at their max offset.
int64_t PushConsumerImpl::computePullFromWhere(const MQMessageQueue& mq) {
  try {
    int64_t stored = offsets_->fetch(mq);
    if (stored >= 0) return stored;
    // rfind with position 0 is a prefix test.
    bool retry = mq.getTopic().rfind("%RETRY%", 0) == 0;
    switch (consumeFromWhere_) {
      case CONSUME_FROM_FIRST_OFFSET:
        return 0;
      case CONSUME_FROM_TIMESTAMP: {
        if (retry) return queryBrokerOffset(RequestCode::GET_MAX_OFFSET, mq, 0);
        auto since = std::chrono::system_clock::now() - std::chrono::minutes(30);
        int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(since.time_since_epoch()).count();
        return queryBrokerOffset(RequestCode::SEARCH_OFFSET_BY_TIMESTAMP, mq, ms);
      }
      default:
        // A group with no offset for the queue starts at its end: what was
        // stored before the group's first start is not for it.
        if (retry) return 0;
        return queryBrokerOffset(RequestCode::GET_MAX_OFFSET, mq, 0);
    }
  } catch (const MQException& e) {
    MQ_LOG_WARN("start offset of " + mq.toString() + ": " + e.what());
    // A negative result tells updateProcessQueues to skip the queue this round.
    return -1;
  }
}

}  // namespace rocketmq
