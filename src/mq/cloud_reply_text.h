// The result reply to a platform cloud-control command, as text: pure
// functions of their arguments, so what a reply says can be checked without
// a ledger, a clock or a queue. The command session (command_session.h)
// decides when a reply is sent and with which guid.
//
// Every reply is compact JSON with keys in ascending byte order:
//   {"Detail":{"Code":c,"Msg":{"Time":secs},"Type":t},"Dev_mac":m,
//    "FrontIP":front_ip,"Node":node,"guid":g}
// A refusal also says why in "Msg": {"Error":text,"Time":secs}.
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

// What one result reply carries.
struct CloudReply {
  int code = 0;             // 200 success, 400 failure or time-out, 500 unexpected device reply
  int type = 0;             // cloud type code
  std::string guid;         // the command's guid
  std::string mac;          // the terminal's MAC text
  std::int64_t time_secs = 0;
  std::string front_ip;
  int node = 0;
  std::string error;        // why a command was refused; empty otherwise
};

// The reply's JSON; throws nlohmann's type_error when a text is not UTF-8.
std::string cloud_reply_text(const CloudReply& reply);
