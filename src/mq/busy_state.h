// Busy state of the terminals serving a platform cloud-control command: the
// terminal_dev members guid, busytype, busycount and busytime, all under
// ledgermtx.
//
// A terminal is busy while busycount (device replies still expected) is
// not 0. recordguid marks it busy with the command's guid and the DeviceState
// number of the operation; the device value replies step the count down and
// end it; check_device_busy_timeout, once a second, ends what is left: a file
// download after 30 ticks with a 400 reply, anything else silently after 10.
#pragma once

#include <string>

#include "core/ledger_records.h"

// Ticks a file download may stay busy before the 400 reply.
inline constexpr int kBusyFileDataTicks = 30;
// Ticks any other operation may stay busy.
inline constexpr int kBusyOtherTicks = 10;

// 0 when the busy state was recorded; the terminal's busytype when it is
// busy; -1 when no ledger terminal has that id. Takes ledgermtx.
int recordguid(const std::string& dev_id, const std::string& guid, int busytype, int count);

// The recorded guid of the first terminal with that id, or empty. Takes
// ledgermtx.
std::string find_guid_index_from_dev_id(const std::string& dev_id);

// One tick of the busy timer. Takes ledgermtx for the whole pass.
void check_device_busy_timeout();

// REQUIRES: ledgermtx held. Back to idle: no guid, type, count or time.
void clear_busy_state(terminal_dev& dev);
