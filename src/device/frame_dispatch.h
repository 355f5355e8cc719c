// The decoder of received device frames: looks at one frame, handles the
// login reply, and dispatches every other frame by the device's request
// state to the branch that decodes it; the branches move the request state
// on and start the next request.
#pragma once

#include <string>

#include "device/message_queue.h"

class ClientManager;

// Decodes one frame of the device; called by whichever thread holds the
// received-frame queue's decoding turn (the message processor, or the loop
// thread between two passes), so never on two threads at once. No exception leaves it: a frame whose decoding throws is dropped
// with a console line naming the device, and its request state is left to
// the response time-out.
void process_received_message(std::string mac, std::string device_id, const char* data, unsigned long len);

// The same for a frame of the received-frame queue: the decoder the message
// processor lends to it (serve_received_frames).
void decode_received_frame(deal_message_t& frame);

// Whether decoding the frame only decodes, updates the link and queues
// messages and requests: the statistics and real-time replies, the bulk of
// the traffic. Login replies, reports (web service posts), file blocks
// (disk) and the platform's value replies are left to the decoder thread.
bool decodes_without_waiting(const deal_message_t& frame);

// The same against a given registry (tests use their own).
void dispatch_received_frame(ClientManager& mgr, const std::string& mac, const std::string& device_id,
                             const unsigned char* data, unsigned long len);
