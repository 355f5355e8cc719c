// The command session of a terminal: one platform cloud-control command at
// a time per terminal, kept in the terminal_dev members guid, busytype,
// busycount and busytime under ledgermtx.
//
//   begin     recordguid marks the terminal busy with the command's guid,
//             the DeviceState number of the operation and the number of
//             device replies still expected; a busy terminal refuses.
//   step      each expected device reply (device_value_replies.h) steps the
//             count down; the last one ends the session.
//   finish    a result reply for the command (reply_for_state,
//             finish_for_state, send_reply_to_cloud), the latter also ending
//             the session.
//   time-out  check_device_busy_timeout, once a second, ends what is left:
//             a file download after 30 ticks with a 400 reply, anything else
//             silently after 10.
//
// The reply texts are cloud_reply_text.h's. Locks: the functions that take
// ledgermtx say so (the caller must not hold it: it is not recursive); the
// send queue's lock is taken after it.
#pragma once

#include <string>

#include "core/ledger_records.h"
#include "core/thread_annotations.h"

// Ticks a file download may stay busy before the 400 reply.
inline constexpr int kBusyFileDataTicks = 30;
// Ticks any other operation may stay busy.
inline constexpr int kBusyOtherTicks = 10;

// Begin: 0 when the session was recorded; the terminal's busytype when it
// is busy; -1 when no ledger terminal has that id. Takes ledgermtx.
int recordguid(const std::string& dev_id, const std::string& guid, int busytype, int count);

// The recorded guid of the first terminal with that id, or empty. Takes
// ledgermtx.
std::string find_guid_index_from_dev_id(const std::string& dev_id);

// Step: one expected reply is in. True when it was the last: the session
// has then ended (no guid, no type; the tick count is left to the timer).
// REQUIRES: ledgermtx held.
bool step_session_locked(terminal_dev& dev) REQUIRES(ledgermtx);

// REQUIRES: ledgermtx held. Back to idle: no guid, type, count or time.
void clear_busy_state(terminal_dev& dev) REQUIRES(ledgermtx);

// Time-out: one tick of the busy timer. Takes ledgermtx for the whole pass.
void check_device_busy_timeout();

// Builds and queues a reply with the given guid and MAC text, stamped now,
// and the reason of a refusal when `error` is not empty; false (with a
// console line) when it could not be built. Takes only the send queue's
// lock, so it may be called with ledgermtx held.
bool queue_cloud_reply(int code, int type, const std::string& guid, const std::string& mac,
                       const std::string& error = {});

// Queues one result reply for the command the terminal serves; the session
// goes on. Takes ledgermtx.
void send_reply_to_cloud(int code, const std::string& dev_id, int type);

// The reply of a device request in `state`, sent only while the terminal is
// busy with the cloud command that issues such requests. finish_for_state
// also ends that session. Both take ledgermtx.
void reply_for_state(int code, const std::string& dev_id, int state);
void finish_for_state(int code, const std::string& dev_id, int state);

// The guid of the command of `state` the terminal serves, or empty. Takes
// ledgermtx.
std::string command_guid_for_state(const std::string& dev_id, int state);

// finish_for_state for the command of `guid` only; false (nothing sent, the
// session left alone) when the terminal no longer serves that command.
// Takes ledgermtx.
bool finish_command(int code, const std::string& dev_id, int state, const std::string& guid);

// The failure reply (400) to a command that never began a session because
// it cannot be carried out as sent: on the command's own guid, with the MAC
// text of the terminal it names (empty when none), so the platform hears at
// once instead of waiting for nothing; `why`, when given, names what cannot
// be used. Takes ledgermtx.
void refuse_command(int type, const std::string& dev_id, const std::string& guid, const std::string& why = {});
