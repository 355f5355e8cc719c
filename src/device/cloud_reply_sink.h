// Where the decoder hands what it read for a platform command: the device
// values and listings that answer a cloud-control read, and the result codes
// of file downloads, writes and unexpected replies.
//
// The cloud-command side (above the device links) installs its operations
// once at start-up, before frames are decoded; until then, and for any
// member left empty, the decoder's call is a no-op that returns 0. Calls run
// on the thread that decodes the frame and take ledgermtx themselves: the caller
// holds no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/device_records.h"

struct CloudReplySink {
  // The six value replies: 1 when the reply was taken, 0 when refused.
  std::function<int(const std::string&, std::uint8_t, const std::vector<float>&)> save_set_value;
  std::function<int(const std::string&, std::uint8_t, const std::vector<DZ_TAB_STRUCT>&)> send_set_value_reply;
  std::function<int(const std::string&, const std::vector<std::uint16_t>&)> save_internal_value;
  std::function<int(const std::string&, const std::vector<NameFixValue>&)> save_internal_info;
  std::function<int(const std::string&, const std::vector<DZ_kzz_bit>&)> send_internal_value_reply;
  std::function<int(const std::string&, const std::vector<tag_dir_info>&)> send_file_list;
  // A result reply for the command the terminal serves, sent only while the
  // terminal is busy with the command that issues requests in `state`.
  std::function<void(int code, const std::string& dev_id, int state)> reply_for_state;
  // The same, and the command's busy state ends with it.
  std::function<void(int code, const std::string& dev_id, int state)> finish_for_state;
  // The guid of the command of `state` the terminal serves now, or empty.
  std::function<std::string(const std::string& dev_id, int state)> command_guid;
  // finish_for_state for one command only: answered, and its busy state
  // ended, only while the terminal still serves the command of that guid.
  // False when it does not (answered by its time-out, another command since).
  std::function<bool(int code, const std::string& dev_id, int state, const std::string& guid)> finish_command;
};

void set_cloud_reply_sink(CloudReplySink sink);
// The installed sink (members may be empty); never null.
std::shared_ptr<const CloudReplySink> cloud_reply_sink();
