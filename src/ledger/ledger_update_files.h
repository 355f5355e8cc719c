// Ledger-update files: the hand-over of a ledger-update command from the MQ
// consume thread to the ledger-update thread of the same process, through
// FRONT_PATH/etc/ledgerupdate, and the change log FRONT_PATH/etc/LedgerUpdate.log.
//
// File names: "<node>_<index>_<order>_<terminal id>_<code>.xml", one file
// per terminal of a command. <order> is a count of this process's files (19
// digits): one more than the highest that a file of this process in the
// directory carries or that this run wrote last. So two commands for one
// terminal never share a file, and the names sort in the order the commands
// arrived, also across a restart (the files of the run before come first)
// and whatever the wall clock does meanwhile. A file is written under a temporary name
// and renamed into place, so the reader never sees a half-written file. The
// reader takes exactly the files whose names begin with this process's
// "<node>_<index>_" and end in ".xml", in name order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "core/ledger_records.h"

// One pass's ledger changes. `work_updates` is carried but never filled.
struct trigger_update_xml_t {
  std::vector<terminal_dev> new_updates;
  std::vector<terminal_dev> modify_updates;
  std::vector<terminal_dev> delete_updates;
  std::vector<terminal_dev> work_updates;
};

constexpr const char* LEDGER_UPDATE_FN = "LedgerUpdate.log";

// --- the program's record form -----------------------------------------------
// One child element of a <terminalData> or <monitorData> element and the
// record member it carries: a text, or (velmora's transformer ratios) a
// number.
template <class Record>
struct UpdateFileChild {
  const char* name;
  std::string Record::*text = nullptr;
  double Record::*number = nullptr;
};

// How this program's ledger-update files carry a terminal: the children
// written after <id>, in order, and read back by name; the point children,
// likewise; the console printer of a received terminal; and whether a point
// built from a ledger-update command names its terminal by code (the
// terminal's "name") rather than by id. velmora's form by default; the role
// program, whose record has no MAC and no ratios, installs its own at start.
struct LedgerUpdateForm {
  std::vector<UpdateFileChild<terminal_dev>> terminal;
  std::vector<UpdateFileChild<ledger_monitor>> point;
  void (*print)(const terminal_dev& terminal);
  bool point_owner_is_code;
};
const LedgerUpdateForm& ledger_update_form();
// Start-up only (null restores velmora's form); the form must outlive its use.
void set_ledger_update_form(const LedgerUpdateForm* form);

// FRONT_PATH + "/etc/ledgerupdate".
std::string ledger_update_dir();
// "<g_node_id>_<g_front_seg_index>_": the name prefix of this process's files.
std::string ledger_update_prefix();

// One change of the ledger, as a ledger-update file carries it.
struct LedgerChange {
  enum Kind { add, modify, remove };
  Kind kind;
  terminal_dev terminal;
};
// "add", "modify" or "delete".
const char* ledger_change_word(LedgerChange::Kind kind);

// --- writer ---------------------------------------------------------------
// The file text for "add_terminal", "ledger_modify" or "delete_terminal";
// an empty text (after "code_str error" on standard error) for other codes.
// Values are XML-escaped.
std::string prepare_update(const std::string& code, const terminal_dev& terminal, const std::string& guid);
// Writes `text` to `path` atomically (core/atomic_file.h; an existing file
// is replaced). The directory is not created. False, after "Failed to open
// file for writing: <path>" and the reason on standard error, when the file
// could not be written; the old file then stays.
bool writeToFile(const std::string& path, const std::string& text);

// A command's place in the order in which ledger-update commands arrive,
// taken first thing on arrival. Two consume threads may take two commands
// of one terminal at once (a delete, then an add 0.1 s later), and the
// later one may reach its files first; a hand-over with a turn therefore
// waits until every command that arrived before it has written its files
// or ended its turn unused. The turn ends when its hand-over is through, or
// when it is destroyed. A wait is bounded (kLedgerUpdateTurnWaitMs): past
// it the files are written anyway, with an ERROR line, and the commands
// still open before it are passed over for good, so a command stuck
// elsewhere holds up the later ones once, for that wait.
class LedgerUpdateTurn {
 public:
  LedgerUpdateTurn();
  ~LedgerUpdateTurn();
  LedgerUpdateTurn(const LedgerUpdateTurn&) = delete;
  LedgerUpdateTurn& operator=(const LedgerUpdateTurn&) = delete;

 private:
  friend class LedgerUpdateHandOver;
  void end();
  std::uint64_t number_;
  bool ended_ = false;
};

constexpr std::uint64_t kLedgerUpdateTurnWaitMs = 30'000;

// The ledger-update files of one command, written into `dir`. run() holds
// the hand-over lock while `write_files` runs, so the files of two commands
// are named in the order they took it and the terminals of one command stay
// together: the reader applies them in that order. With a `turn`, it first
// waits (lock released) for the commands that arrived before it; then ends
// the turn. Consume threads only; under the lock it writes local files,
// nothing that waits on a peer.
class LedgerUpdateHandOver {
 public:
  static void run(const std::string& dir, const std::function<void(LedgerUpdateHandOver&)>& write_files,
                  LedgerUpdateTurn* turn = nullptr);

  // Writes the file of one terminal for `code` ("add_terminal",
  // "ledger_modify" or "delete_terminal"); its path goes to `path`. False
  // when the code is none of those or the file could not be written.
  bool write(const std::string& code, const terminal_dev& terminal, const std::string& guid, std::string& path);

 private:
  explicit LedgerUpdateHandOver(const std::string& dir) : dir_(dir) {}
  const std::string& dir_;
};
// Writes n times two spaces.
void add_indent(std::ostream& out, int n);
// `text` with & < > " ' replaced by their entities.
std::string xml_escape(const std::string& text);

// --- reader ---------------------------------------------------------------
// The most files one pass reads; the rest wait, in order, for the next pass.
constexpr std::size_t kMaxLedgerUpdateFilesPerPass = 1000;

// Reads and deletes this process's files, at most `max_files`, in the order
// the commands arrived, into `changes`: 0 when there are changes, 1
// otherwise. The changes of a file that cannot be deleted are not taken
// (the file is read again next pass); the other files still count.
int parse_ledger_update_xml(std::vector<LedgerChange>& changes,
                            std::size_t max_files = kMaxLedgerUpdateFilesPerPass);
// Paths of this process's update files, in name order (the order of arrival).
std::vector<std::string> find_xml_belong_to_this_process();
// 0 when the file was read (its terminals added to `batch`), -1 otherwise.
int load_ledger_update_from_xml(trigger_update_xml_t& batch, const std::string& path);
// One <terminalData> element, as XML text, into the batch under `tag`
// ("add", "modify" or "delete").
void parse_ledger_update(trigger_update_xml_t& batch, const std::string& tag, const std::string& data,
                         const std::string& guid);
void parse_terminal_from_data(trigger_update_xml_t& batch, const std::string& tag, const std::string& data,
                              const std::string& guid);
void add_terminal_to_trigger_update(trigger_update_xml_t& batch, const std::string& tag,
                                    const terminal_dev& terminal);
void print_trigger_update_xml(const trigger_update_xml_t& batch);
// The changes of one pass, in order, each with print of its terminal.
void print_ledger_changes(const std::vector<LedgerChange>& changes);

// --- change log -------------------------------------------------------------
// Appends one entry: a <new>, <modify> and <delete> block for each non-empty
// list, one "<id>\t<word>time:<local time>" line per terminal.
void create_ledger_log(const trigger_update_xml_t& batch);
void write_log_entry(std::ostream& out, const std::string& word, const std::string& terminal_id,
                     const std::string& time);
// Local time as "%Y-%m-%d %H:%M:%S".
std::string get_current_time();
