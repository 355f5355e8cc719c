// Exceptions thrown by the client library.
//
// MQException carries a message, an error code (a broker response code, or -1
// for errors found on the client side) and the source position that raised it.
// what() returns the message alone, so callers can print it as it is.
#pragma once

#include <exception>
#include <string>

namespace rocketmq {

class MQException : public std::exception {
 public:
  MQException(const std::string& msg, int error, const char* file = "", int line = 0) noexcept
      : MQException(msg, error, file, "MQException", line) {}
  MQException(const std::string& msg, int error, const char* file, const char* type, int line) noexcept
      : msg_(msg), error_(error), line_(line), file_(file ? file : ""), type_(type ? type : "") {}

  const char* what() const noexcept override { return msg_.c_str(); }
  const char* GetMsg() const noexcept { return msg_.c_str(); }
  int GetError() const noexcept { return error_; }
  int GetLine() const noexcept { return line_; }
  const char* GetFile() const noexcept { return file_.c_str(); }
  const char* GetType() const noexcept { return type_.c_str(); }

 private:
  std::string msg_;
  int error_;
  int line_;
  std::string file_;
  std::string type_;
};

#define ROCKETMQ_DEFINE_EXCEPTION(name)                                                \
  class name : public MQException {                                                    \
   public:                                                                             \
    name(const std::string& msg, int error, const char* file = "", int line = 0) noexcept \
        : MQException(msg, error, file, #name, line) {}                                \
  };

// Client-side failures: bad arguments, no route, every send attempt failed.
ROCKETMQ_DEFINE_EXCEPTION(MQClientException)
// A broker answered with an error code (the code is GetError()).
ROCKETMQ_DEFINE_EXCEPTION(MQBrokerException)
// Connection, framing and time-out failures of the remoting layer.
ROCKETMQ_DEFINE_EXCEPTION(RemotingException)

#undef ROCKETMQ_DEFINE_EXCEPTION

// The system refused a thread the client needs (a limit on threads or on
// address space): a client without it does not work, and trying again at
// once does not help.
class MQThreadRefusedException : public MQClientException {
 public:
  MQThreadRefusedException(const std::string& msg, int error, const char* file = "", int line = 0) noexcept
      : MQClientException(msg, error, file, line) {}
};

#define THROW_MQEXCEPTION(e, msg, err) throw e((msg), (err), __FILE__, __LINE__)

}  // namespace rocketmq
