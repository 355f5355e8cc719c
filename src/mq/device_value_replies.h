// The replies that carry what a cloud-control read got from a terminal:
// fixed values of a point, internal values with their control words, and a
// directory listing. Each operation stores its part in the terminal's ledger
// record, steps the terminal's busycount down and, on the last expected
// reply, queues the JSON answer for the reply topic and ends the command
// session (command_session.h).
// Texts that come from the device (names, units, descriptions) are turned
// into UTF-8 (core/device_text.h), so an answer is always built.
// A reply that does not fit the terminal's busy type and count is refused
// (0, a console line, nothing changed).
//
// All six run on the thread that decodes the frame, take ledgermtx for their
// whole run (the caller must not hold it) and append to the send queue
// inside it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/device_records.h"

int save_set_value(const std::string& dev_id, std::uint8_t seq, const std::vector<float>& values);
int send_set_value_reply(const std::string& dev_id, std::uint8_t seq, const std::vector<DZ_TAB_STRUCT>& records);
int save_internal_value(const std::string& dev_id, const std::vector<std::uint16_t>& values);
int save_internal_info(const std::string& dev_id, const std::vector<NameFixValue>& records);
int send_internal_value_reply(const std::string& dev_id, const std::vector<DZ_kzz_bit>& records);
int send_file_list(const std::string& dev_id, const std::vector<tag_dir_info>& entries);

// A fixed-width text field up to its first NUL, trailing blanks, tabs, CR
// and LF removed.
std::string trim_cstr(const char* field, std::size_t width);
