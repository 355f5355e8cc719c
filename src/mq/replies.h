// Acknowledgements, heartbeats and connection status: small JSON messages
// put on the send queue. Each is compact, with keys in ascending byte order
// and UTF-8 text unescaped; a text that is not valid UTF-8 makes the message
// fail (reported on standard error, nothing queued). Any thread may call
// them, including one that holds ledgermtx.
#pragma once

#include <chrono>
#include <string>

void send_reply_to_queue(const std::string& guid, const std::string& step, const std::string& result);
void send_heartbeat_to_queue(const std::string& status);
// The least time between two heartbeats the producer sends; one that would
// follow sooner (an outage's backlog) is passed over.
inline constexpr std::chrono::seconds kHeartbeatMinGap{20};
void connect_status_to_queue(const std::string& id, const std::string& datetime, int status);

// The JSON texts the three functions queue; they throw nlohmann's
// type_error when a text is not valid UTF-8.
std::string build_reply_json(const std::string& guid, const std::string& step, const std::string& result);
std::string build_heartbeat_json(const std::string& status);
std::string build_connect_status_json(const std::string& id, const std::string& datetime, int status);

extern "C" {
// The acknowledgement under a plain symbol name, for callers outside C++.
void send_reply_to_queue_c(const char* guid, const char* step, const char* result);
}
