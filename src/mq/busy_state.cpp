/*
 * Keeps the busy fields of terminal_devlist entries under ledgermtx. recordguid claims a terminal
 * for a command, find_guid_index_from_dev_id reads its guid back, and check_device_busy_timeout
 * ages each busy terminal by one tick per call, clearing it once its type's bound is passed.
 */
#include "mq/busy_state.h"

#include <mutex>

#include "core/console_sink.h"
#include "device/device_state.h"
#include "mq/cloud_reply.h"

void clear_busy_state(terminal_dev& dev) {
  dev.guid.clear();
  dev.busytype = 0;
  dev.busycount = 0;
  dev.busytime = 0;
}

int recordguid(const std::string& dev_id, const std::string& guid, int busytype, int count) {
  std::lock_guard lk(ledgermtx);
  for (terminal_dev& dev : terminal_devlist) {
    // Only the first entry with this id is considered; a later duplicate entry is never claimed.
    if (dev.terminal_id != dev_id) continue;
    if (dev.busycount != 0) {
      console_line("Dev is busy，busytype is" + std::to_string(dev.busytype) + "\n");
      return dev.busytype;
    }
    dev.guid = guid;
    dev.busytype = busytype;
    dev.busytime = 0;
    dev.busycount = count;
    return 0;
  }
  console_line("Dev not found\n");
  return -1;
}

std::string find_guid_index_from_dev_id(const std::string& dev_id) {
  std::lock_guard lk(ledgermtx);
  for (const terminal_dev& dev : terminal_devlist)
    if (dev.terminal_id == dev_id) return dev.guid;
  return {};
}

void check_device_busy_timeout() {
  std::lock_guard lk(ledgermtx);
  for (terminal_dev& dev : terminal_devlist) {
    if (dev.busycount == 0) continue;
    // Worked example: a file download starts at busytime 0; calls 1 to 30 only count up; on call
    // 31 busytime is 31 > 30, so the 400 reply is queued and the state cleared. Any other type is
    // cleared on call 11.
    ++dev.busytime;
    if (dev.busytype == READING_FILEDATA) {
      if (dev.busytime <= kBusyFileDataTicks) continue;
      console_line("[Timeout] Device " + dev.terminal_id + " busytype=READING_FILEDATA 超时(" +
                   std::to_string(dev.busytime) + "s)\n");
      if (dev.guid.empty()) {
        console_error("dev: " + dev.terminal_id + " guid not found\n");
      } else {
        // Queued while ledgermtx is held; queue_cloud_reply takes only the queue lock, which comes
        // after ledgermtx.
        queue_cloud_reply(400, get_type_by_state(READING_FILEDATA), dev.guid, normalize_mac(dev.addr_str));
      }
      clear_busy_state(dev);
    } else if (dev.busytime > kBusyOtherTicks) {
      console_line("[Timeout] Device " + dev.terminal_id + " busytype=" + std::to_string(dev.busytype) + " 超时(" +
                   std::to_string(dev.busytime) + "s)\n");
      clear_busy_state(dev);
    }
  }
}
