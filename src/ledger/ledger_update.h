// Applying ledger updates: the ledger-update thread's paced check reads this
// process's ledger-update files (ledger_update_files.h) and applies the
// changes to terminal_devlist in the order the commands arrived (a later
// command for a terminal follows an earlier one), each answered with a
// step-"2" result reply, the terminal's loggers created or removed and its
// device type's model put in place.
//
// The models a pass needs are fetched from the platform first, without the
// ledger lock (web requests that may hang for their whole time-out); only
// then is the lock taken, and the changes are applied under it at once. A
// slow model service so delays this update alone, never a thread that
// needs the ledger (the timer's heartbeat, a command, the shell).
//
// The device links keep the device list they were started with: an added
// terminal is connected only when the device-link thread starts again.
#pragma once

#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/ledger_records.h"
#include "ledger/icd_models.h"
#include "ledger/ledger_update_files.h"

// Where the results go, and how a device type's model is fetched and put in
// place. The ledger layer cannot reach the send queue's reply builder
// itself, so the caller hands it in.
struct LedgerUpdateHooks {
  // (guid, step, text): the result acknowledgement.
  std::function<void(const std::string&, const std::string&, const std::string&)> reply;
  // Asks the platform for a device type's model; called without any lock.
  std::function<FetchedModel(const std::string&)> fetch_model = fetch_icd_model;
  // Puts a fetched model in place; its model id, or an empty text when
  // there is none. Called with ledgermtx held.
  std::function<std::string(FetchedModel&)> install_model = [](FetchedModel& m) {
    ASSERT_HELD(ledgermtx);   // process_ledger_update calls it so
    return install_icd_model(m);
  };
};

// One paced check: does nothing when the last check that ran began less
// than 3000 ms ago (a monotonic clock, so setting the wall clock back does
// not stop updates); otherwise reads the update files and, when they hold
// changes, fetches the models they need and applies them under ledgermtx.
void check_ledger_update(const LedgerUpdateHooks& hooks) EXCLUDES(ledgermtx);

// The device types whose models `changes` need, each once: those of the
// terminals added or modified, a modification without a type taking the one
// its terminal has by then. Takes ledgermtx briefly to read the ledger.
std::vector<std::string> device_types_needed(const std::vector<LedgerChange>& changes) EXCLUDES(ledgermtx);

// Applies `changes` in order to terminal_devlist; the caller holds
// ledgermtx. `models` holds a fetched model for every type the changes
// need (device_types_needed); each is put in place once, when a change first
// needs it. An addition of a terminal the ledger holds is a modification.
void process_ledger_update(std::vector<LedgerChange>& changes, std::map<std::string, FetchedModel>& models,
                           const LedgerUpdateHooks& hooks) REQUIRES(ledgermtx);

// How a program copies a received terminal over a ledger terminal: the
// identity texts it copies, in order, each with the label of its console
// line, and whether a point received without transformer ratios keeps the
// ratios of the ledger's point with the same id (the platform's update
// command carries none). velmora's form by default; the role program, whose
// record has no MAC and no ratios, installs its own at start, the way it
// installs its LedgerUpdateForm.
struct TerminalUpdateForm {
  std::vector<std::pair<const char*, std::string terminal_dev::*>> texts;
  bool keeps_ratios;
};
const TerminalUpdateForm& terminal_update_form();
// Start-up only (null restores velmora's form); the form must outlive its use.
void set_terminal_update_form(const TerminalUpdateForm* form);

// Copies the form's non-empty identity texts (each with its console line),
// the update time (as epoch seconds) and the points of `received` into
// `record`. -1 when the received update time cannot be read (the record then
// has only its texts copied). Points are taken up to the first without an
// id, each time read as epoch seconds when it reads.
int update_one_terminal_ledger(const terminal_dev& received, terminal_dev& record, const TerminalUpdateForm& form);
// The same with the form in use; process_ledger_update applies it.
int update_one_terminal_ledger(const terminal_dev& received, terminal_dev& record);

// Local "%4d-%2d-%2d %2d:%2d:%2d" as epoch seconds; nullopt when it does not
// read or convert (fields out of range are normalised, as mktime does).
// With `report`, a failure prints "Error: invalid timestamp format." or
// "Error: mktime failed." on standard error.
std::optional<std::time_t> read_update_time(const std::string& text, bool report);
