// Diagnostics of the client library, written to standard error.
//
// The threshold comes from env ROCKETMQ_CLIENT_LOG_LEVEL (error, warn, info,
// debug; default warn) and is read once. Callers must never pass secrets.
#pragma once

#include <string>

namespace rocketmq {

enum class LogLevel { Error = 0, Warn = 1, Info = 2, Debug = 3 };

bool logEnabled(LogLevel level);
void logWrite(LogLevel level, const std::string& text);
// The same for a fixed text, without allocating: what a handler of
// std::bad_alloc may say.
void logWriteFixed(LogLevel level, const char* text) noexcept;

}  // namespace rocketmq

#define MQ_LOG(level, expr)                                         \
  do {                                                              \
    if (::rocketmq::logEnabled(level)) ::rocketmq::logWrite(level, (expr)); \
  } while (0)
#define MQ_LOG_ERROR(expr) MQ_LOG(::rocketmq::LogLevel::Error, expr)
#define MQ_LOG_WARN(expr) MQ_LOG(::rocketmq::LogLevel::Warn, expr)
#define MQ_LOG_INFO(expr) MQ_LOG(::rocketmq::LogLevel::Info, expr)
#define MQ_LOG_DEBUG(expr) MQ_LOG(::rocketmq::LogLevel::Debug, expr)
// For a handler of std::bad_alloc: a literal text, nothing allocated.
#define MQ_LOG_OUT_OF_MEMORY(literal)                                                        \
  do {                                                                                      \
    if (::rocketmq::logEnabled(::rocketmq::LogLevel::Error))                                \
      ::rocketmq::logWriteFixed(::rocketmq::LogLevel::Error, literal ": out of memory");   \
  } while (0)
