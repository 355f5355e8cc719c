// Result replies to the platform's cloud-control commands, queued for the
// reply topic. A reply names the command by the guid recorded on the
// terminal (see busy_state.h); a terminal without a recorded guid gets none.
//
// Every reply is compact JSON with keys in ascending byte order:
//   {"Detail":{"Code":c,"Msg":{"Time":secs},"Type":t},"Dev_mac":m,
//    "FrontIP":FRONT_IP,"Node":g_front_seg_index,"guid":g}
//
// Locks: send_reply_to_cloud, reply_for_state and finish_for_state take
// ledgermtx themselves (the caller must not hold it) and append under
// queue_data_list_mutex after it; queue_cloud_reply takes only the latter.
#pragma once

#include <cstdint>
#include <string>

// Cloud type codes ("Type" of a command and of its reply).
inline constexpr int CLOUD_FILEMENU = 0x2131;
inline constexpr int CLOUD_FILEDATA = 0x2132;
inline constexpr int CLOUD_FIXEDVALUE = 0x2106;
// "DataType" of a fixed-value command.
inline constexpr int DATATYPE_FIXEDVALUE = 0x0C;
inline constexpr int DATATYPE_INTERFIXEDVALUE = 0x0D;

// The cloud type code of a DeviceState number: 1, 2, 3, 7..13 -> 0x2106;
// 4, 6 -> 0x2132; 5 -> 0x2131; anything else 0.
int get_type_by_state(int state);

// The busy type of the cloud command whose device requests run in `state`
// (a fixed-value read also waits in the description state, an internal-value
// read in the description and control-word states); 0 for states no cloud
// command starts.
int busytype_of_state(int state);

// The reply's JSON; throws nlohmann's type_error when a text is not UTF-8.
std::string build_cloud_reply_json(int code, int type, const std::string& guid, const std::string& mac,
                                   std::int64_t time_secs);

// Builds and queues a reply with the given guid and MAC text; false (with a
// console line) when it could not be built.
bool queue_cloud_reply(int code, int type, const std::string& guid, const std::string& mac);

// Queues one result reply for the command the terminal serves.
void send_reply_to_cloud(int code, const std::string& dev_id, int type);

// The reply of a device request in `state`, sent only while the terminal is
// busy with the cloud command that issues such requests. finish_for_state
// also ends that busy state.
void reply_for_state(int code, const std::string& dev_id, int state);
void finish_for_state(int code, const std::string& dev_id, int state);
