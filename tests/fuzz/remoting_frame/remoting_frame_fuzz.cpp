// Bytes from a name server or broker through the remoting frame decoder:
// the stream splitter, both header forms, and the encoder on what was
// decoded (a client answers server requests with frames built from them).
//
// Input: byte 0 where the stream is split into two reads, then the stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "remoting_command.h"
#include "rocketmq/MQClientException.h"

using rocketmq::RemotingCommand;

namespace {

void reencode(const RemotingCommand& cmd) {
  std::string frame;
  try {
    frame = rocketmq::encodeFrame(cmd);
  } catch (const rocketmq::MQException&) {
    return;  // too large to send: refused, not a fault
  }
  // What the encoder writes its own decoder reads back. (Texts that are not
  // UTF-8 are replaced on the way, so only numbers and the body compare.)
  const RemotingCommand back = rocketmq::decodeFrame(std::string_view(frame).substr(4));
  if (back.code != cmd.code || back.flag != cmd.flag || back.opaque != cmd.opaque || back.version != cmd.version ||
      back.body != cmd.body)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t split = std::min<std::size_t>(data[0], size - 1);
  const char* stream = reinterpret_cast<const char*>(data + 1);
  const std::size_t len = size - 1;

  rocketmq::FrameDecoder decoder;
  try {
    decoder.feed(stream, split);
    RemotingCommand cmd;
    while (decoder.next(cmd)) reencode(cmd);
    decoder.feed(stream + split, len - split);
    while (decoder.next(cmd)) reencode(cmd);
  } catch (const rocketmq::MQException&) {
  }

  // The whole input as one frame without its length prefix.
  try {
    reencode(rocketmq::decodeFrame(std::string_view(stream, len)));
  } catch (const rocketmq::MQException&) {
  }
  return 0;
}
