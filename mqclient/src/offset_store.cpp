#include "offset_store.h"

#include <vector>

#include "client_log.h"
#include "rocketmq/MQClientException.h"

namespace rocketmq {

void OffsetStore::update(const MQMessageQueue& mq, int64_t offset, bool increaseOnly) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = table_.find(mq);
  // A consume result for a queue no longer in the table (given up while its
  // listener call ran) must not bring it back: it would be written later over
  // the new owner's offset.
  if (increaseOnly && it == table_.end()) return;
  Entry& e = it != table_.end() ? it->second : table_[mq];
  if (increaseOnly && e.offset >= offset) return;
  if (e.offset != offset) e.dirty = true;
  e.offset = offset;
}

int64_t OffsetStore::readLocal(const MQMessageQueue& mq) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = table_.find(mq);
  return it == table_.end() ? -1 : it->second.offset;
}

int64_t OffsetStore::fetch(const MQMessageQueue& mq) {
  std::string addr = instance_.masterAddr(mq.getBrokerName());
  if (addr.empty()) throw MQClientException("no master address for broker " + mq.getBrokerName(), -1);
  auto req = RemotingCommand::createRequest(RequestCode::QUERY_CONSUMER_OFFSET);
  req.extFields["consumerGroup"] = group_;
  req.extFields["topic"] = mq.getTopic();
  req.extFields["queueId"] = std::to_string(mq.getQueueId());
  // Left to itself the broker answers 0 for a group it does not know while
  // the queue's first message is still in memory: a new group would then
  // replay every stored message instead of starting at the end.
  req.extFields["setZeroIfNotFound"] = "false";
  auto resp = instance_.remoting().invokeSync(addr, req, 5000);
  if (resp.code == ResponseCode::QUERY_NOT_FOUND) return -1;
  if (resp.code != ResponseCode::SUCCESS)
    throw MQBrokerException("query of the offset of " + mq.toString() + " refused: code " + std::to_string(resp.code) +
                                " " + resp.remark,
                            resp.code);
  return resp.extInt("offset");
}

bool OffsetStore::write(const MQMessageQueue& mq, int64_t offset, bool sync) {
  std::string addr = instance_.masterAddr(mq.getBrokerName());
  if (addr.empty()) return false;
  auto req = RemotingCommand::createRequest(RequestCode::UPDATE_CONSUMER_OFFSET);
  req.extFields["consumerGroup"] = group_;
  req.extFields["topic"] = mq.getTopic();
  req.extFields["queueId"] = std::to_string(mq.getQueueId());
  req.extFields["commitOffset"] = std::to_string(offset);
  try {
    if (sync) {
      auto resp = instance_.remoting().invokeSync(addr, req, 5000);
      if (resp.code != ResponseCode::SUCCESS) {
        MQ_LOG_WARN("offset commit of " + mq.toString() + " refused: code " + std::to_string(resp.code) + " " +
                    resp.remark);
        return false;
      }
    } else {
      instance_.remoting().invokeOneway(addr, req);
    }
    return true;
  } catch (const MQException& e) {
    // The periodic commit retries every few seconds; an outage is already
    // reported by the pulls, so only the final commits warn.
    if (sync) {
      MQ_LOG_WARN("offset commit of " + mq.toString() + " failed: " + e.what());
    } else {
      MQ_LOG_DEBUG("offset commit of " + mq.toString() + " failed: " + e.what());
    }
    return false;
  }
}

void OffsetStore::persistAll(bool sync) {
  std::vector<std::pair<MQMessageQueue, int64_t>> dirty;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [mq, e] : table_) {
      if (e.dirty && e.offset >= 0) {
        dirty.emplace_back(mq, e.offset);
        e.dirty = false;
      }
    }
  }
  for (const auto& [mq, offset] : dirty) {
    if (!write(mq, offset, sync)) {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = table_.find(mq);
      if (it != table_.end() && it->second.offset == offset) it->second.dirty = true;
    }
  }
}

void OffsetStore::persistAndRemove(const MQMessageQueue& mq) {
  int64_t offset = -1;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = table_.find(mq);
    if (it == table_.end()) return;
    if (it->second.dirty) offset = it->second.offset;
    table_.erase(it);
  }
  if (offset >= 0) write(mq, offset, true);
}

}  // namespace rocketmq
