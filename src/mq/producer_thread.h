// The producer thread's work, one item at a time: the oldest queued item is
// taken (only once the process is initialised) and published outside the
// queue's lock, framed by a numbered BEGIN and END line.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "core/send_queue.h"

// One pass of the producer loop. While INITFLAG is 0 nothing is taken and
// the queue only grows. Otherwise the oldest item, if any, is removed and
// handed to `send`; `counter` numbers the console lines and grows by one per
// item. Returns true when an item was taken.
bool publish_next_queued(uint32_t& counter, const std::function<void(queue_data_t&)>& send);

// "YYYY-mm-dd HH:MM:SS.mmm" in local time, the stamp of the BEGIN/END lines.
std::string format_send_stamp(std::chrono::system_clock::time_point when);
