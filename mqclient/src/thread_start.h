// Starting a thread of the client. The system may refuse a thread (a limit
// on threads or on address space); std::thread reports that as a
// std::system_error, which no caller of the client expects. Here it becomes
// an MQThreadRefusedException (an MQClientException) naming the thread, so
// it reaches the application the way every other client failure does, and
// the application can tell it apart.
#pragma once

#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "rocketmq/MQClientException.h"

namespace rocketmq {

template <class F>
std::thread startThread(const std::string& what, F&& body) {
  try {
    return std::thread(std::forward<F>(body));
  } catch (const std::system_error& e) {
    throw MQThreadRefusedException("cannot start " + what + ": " + e.what(), -1);
  }
}

}  // namespace rocketmq
