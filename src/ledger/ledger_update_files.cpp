/*
 * Builds, hands over and reads back ledger-update XML files in a per-process directory, and
 * appends a change log. On the writing side, a consume thread takes a LedgerUpdateTurn on arrival
 * and calls LedgerUpdateHandOver::run, which waits under g_hand_over_mu for earlier turns and then
 * lets its callback call write() once per terminal. write() renders the text with prepare_update
 * and names the file with the next order number. On the reading side, parse_ledger_update_xml
 * lists this process's files in name order, loads each through tinyxml2, deletes it, and turns its
 * terminals into LedgerChange entries. The active LedgerUpdateForm decides which child elements
 * are written and read for terminals and points.
 */
#include "ledger/ledger_update_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <iostream>
#include <sstream>
#include <thread>
#include <tuple>
#include <utility>

#include <tinyxml2.h>

#include "core/atomic_file.h"
#include "core/clock.h"
#include "core/console_sink.h"
#include "core/mutex.h"
#include "core/process_globals.h"
#include "ledger/ledger_text_check.h"
#include "log/log.h"

namespace fs = std::filesystem;

namespace {

// Default form: each entry pairs an element name with a terminal_dev or ledger_monitor member. The
// four CT/PT entries leave the text member null, so they are written and read as numbers. The
// order here is the order of the children after <id> in written files.
const LedgerUpdateForm kVelmoraForm{
    {
        {"ip", &terminal_dev::addr_str},
        {"devType", &terminal_dev::dev_type},
        {"maintName", &terminal_dev::maint_name},
        {"orgName", &terminal_dev::org_name},
        {"port", &terminal_dev::port},
        {"stationName", &terminal_dev::station_name},
        {"terminalCode", &terminal_dev::terminal_code},
        {"updateTime", &terminal_dev::timestamp},
        {"manufacturer", &terminal_dev::tmnl_factory},
        {"status", &terminal_dev::tmnl_status},
        {"series", &terminal_dev::dev_series},
        {"processNo", &terminal_dev::processNo},
        {"devKey", &terminal_dev::dev_key},
        {"mac", &terminal_dev::mac},
    },
    {
        {"id", &ledger_monitor::monitor_id},
        {"name", &ledger_monitor::monitor_name},
        {"lineNo", &ledger_monitor::logical_device_seq},
        {"voltageLevel", &ledger_monitor::voltage_level},
        {"ptType", &ledger_monitor::terminal_connect},
        {"timestamp", &ledger_monitor::timestamp},
        {"terminal_id", &ledger_monitor::terminal_id},
        {"CT1", nullptr, &ledger_monitor::CT1},
        {"CT2", nullptr, &ledger_monitor::CT2},
        {"PT1", nullptr, &ledger_monitor::PT1},
        {"PT2", nullptr, &ledger_monitor::PT2},
        {"status", &ledger_monitor::status},
    },
    &print_terminal,
    false,
};

// Read without a lock by every writer and reader, so it is only replaced at start-up through
// set_ledger_update_form.
const LedgerUpdateForm* g_form = &kVelmoraForm;

}  // namespace

const LedgerUpdateForm& ledger_update_form() { return *g_form; }
// A null form puts the default back instead of leaving g_form null, so ledger_update_form never
// dereferences null.
void set_ledger_update_form(const LedgerUpdateForm* form) { g_form = form ? form : &kVelmoraForm; }

std::string ledger_update_dir() { return FRONT_PATH + "/etc/ledgerupdate"; }

std::string ledger_update_prefix() {
  // With node 3 and index 1 the prefix is "3_1_". The trailing underscore keeps it from matching
  // files of node 3, index 10, whose names begin "3_10_".
  return std::to_string(g_node_id) + "_" + std::to_string(g_front_seg_index) + "_";
}

// Maps a change kind to the word the files and console use. remove is spelled "delete", and a
// value outside the enum gives "?".
const char* ledger_change_word(LedgerChange::Kind kind) {
  switch (kind) {
    case LedgerChange::add: return "add";
    case LedgerChange::modify: return "modify";
    case LedgerChange::remove: return "delete";
  }
  return "?";
}

// --- writer ---------------------------------------------------------------

std::string xml_escape(const std::string& text) {
  // Each special character becomes its entity and everything else is copied as is, so a<b&c
  // becomes a&lt;b&amp;c. Reserving the input size covers the common case with no special
  // characters.
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

void add_indent(std::ostream& out, int n) {
  for (int i = 0; i < n; ++i) out << "  ";
}

namespace {

void leaf(std::ostream& out, int depth, const char* name, const std::string& value) {
  add_indent(out, depth);
  out << '<' << name << '>' << xml_escape(value) << "</" << name << ">\n";
}

// Numbers go out with the stream's default formatting, so 100 is written as "100" and 0.5 as
// "0.5". child_number reads them back with strtod.
void leaf(std::ostream& out, int depth, const char* name, double value) {
  add_indent(out, depth);
  out << '<' << name << '>' << value << "</" << name << ">\n";
}

void open_tag(std::ostream& out, int depth, const char* name) {
  add_indent(out, depth);
  out << '<' << name << ">\n";
}

void close_tag(std::ostream& out, int depth, const char* name) {
  add_indent(out, depth);
  out << "</" << name << ">\n";
}

// Writes one leaf per form entry, in form order. An entry with a text member is written escaped;
// otherwise its number member is written.
template <class Record>
void write_children(std::ostream& out, int depth, const std::vector<UpdateFileChild<Record>>& children,
                    const Record& r) {
  for (const auto& c : children) {
    if (c.text != nullptr) leaf(out, depth, c.name, r.*(c.text));
    else leaf(out, depth, c.name, r.*(c.number));
  }
}

}  // namespace

// The command code picks the action element: add_terminal gives <add>, ledger_modify gives
// <modify> and delete_terminal gives <delete>. Any other code yields an empty string, which
// write() treats as failure. A delete carries only the terminal id. Add and modify also carry
// every form child and one <monitorData> per point, nested as ledger_update, guid, action,
// terminalData, with two spaces of indent per depth.
std::string prepare_update(const std::string& code, const terminal_dev& t, const std::string& guid) {
  console_line("prepare update\n");
  const char* tag = nullptr;
  if (code == "add_terminal") tag = "add";
  else if (code == "ledger_modify") tag = "modify";
  else if (code == "delete_terminal") tag = "delete";
  if (tag == nullptr) {
    console_error("code_str error\n");
    return {};
  }
  std::ostringstream out;
  open_tag(out, 0, "ledger_update");
  leaf(out, 1, "guid", guid);
  open_tag(out, 1, tag);
  open_tag(out, 2, "terminalData");
  leaf(out, 3, "id", t.terminal_id);
  if (std::strcmp(tag, "delete") != 0) {
    const LedgerUpdateForm& form = ledger_update_form();
    write_children(out, 3, form.terminal, t);
    for (const auto& p : t.line) {
      // Points are written up to the first one with an empty monitor id; that point and every
      // point after it are left out of the file.
      if (p.monitor_id.empty()) break;
      open_tag(out, 3, "monitorData");
      write_children(out, 4, form.point, p);
      close_tag(out, 3, "monitorData");
    }
  }
  close_tag(out, 2, "terminalData");
  close_tag(out, 1, tag);
  close_tag(out, 0, "ledger_update");
  return out.str();
}

bool writeToFile(const std::string& path, const std::string& text) {
  // The temporary name is the path followed by ".tmp...": no reader of
  // update or trigger files takes it for one of theirs.
  const AtomicWriteResult written = write_file_atomically(path, text);
  if (!written) {
    console_error("Failed to open file for writing: " + path + "\n");
    console_error("[ledger] " + written.error + "; the old file, if any, stays");
    return false;
  }
  console_line("XML file created at: " + path + "\n");
  return true;
}

namespace {

// Serializes every hand-over and guards the order counter and the turn bookkeeping below.
// LedgerUpdateTurn and LedgerUpdateHandOver take it in their own methods.
Mutex g_hand_over_mu;
// The order of the last file this process handed over.
std::uint64_t g_last_order GUARDED_BY(g_hand_over_mu) = 0;
// Turns: the number the next command takes, and those not yet ended.
CondVar g_turn_ended;
std::uint64_t g_next_turn GUARDED_BY(g_hand_over_mu) = 0;
// An ordered set, so begin() is the earliest turn still open. run() compares it with its own
// number to decide whether to wait.
std::set<std::uint64_t> g_open_turns GUARDED_BY(g_hand_over_mu);

// The highest order a file of this process in `dir` carries (0: none).
std::uint64_t highest_order_in(const std::string& dir) {
  const std::string prefix = ledger_update_prefix();
  std::uint64_t highest = 0;
  std::error_code ec;
  // A directory that cannot be opened or read stops the scan and returns the highest order found
  // so far, or 0 when there is none.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    const std::size_t digits = name.find('_', prefix.size());
    // The order is the text between the prefix and the next underscore, and it must be non-empty
    // and at most 19 characters. For "3_1_0000000000000000042_T7_add_terminal.xml" the digits are
    // "0000000000000000042" and the order is 42. Nineteen nines stay below the 64-bit maximum, so
    // from_chars cannot overflow here.
    if (digits == std::string::npos || digits == prefix.size() || digits - prefix.size() > 19) continue;
    std::uint64_t order = 0;
    const char* first = name.data() + prefix.size();
    const auto [ptr, err] = std::from_chars(first, name.data() + digits, order);
    // from_chars must consume every character up to the underscore, so a segment such as "12x" is
    // skipped rather than read as 12.
    if (err == std::errc() && ptr == name.data() + digits) highest = std::max(highest, order);
  }
  return highest;
}

}  // namespace

// Takes the next turn number under the lock and marks it open. Numbers rise by one per constructed
// turn, so they record the order in which the commands arrived.
LedgerUpdateTurn::LedgerUpdateTurn() {
  MutexLock lock(g_hand_over_mu);
  number_ = g_next_turn++;
  g_open_turns.insert(number_);
}

// Ends the turn if run() did not, for example when a command is dropped before any hand-over.
// Later commands waiting on this turn are then woken and go on.
LedgerUpdateTurn::~LedgerUpdateTurn() {
  MutexLock lock(g_hand_over_mu);
  end();
}

// Repeat calls do nothing because of ended_, so the destructor after run() is harmless. Waking all
// waiters lets each one recheck whether the earliest open turn is now its own.
void LedgerUpdateTurn::end() {
  g_hand_over_mu.assert_held();   // both callers hold it
  if (ended_) return;
  ended_ = true;
  g_open_turns.erase(number_);
  g_turn_ended.signal_all();
}

// Without a turn the wait is skipped and the files are written at once under the lock. With a
// turn, the loop runs while an earlier turn is still open, for example turns 4 and 5 open while
// this one is 6. The condition variable releases the lock while it waits, and each wakeup
// recomputes the time left.
void LedgerUpdateHandOver::run(const std::string& dir, const std::function<void(LedgerUpdateHandOver&)>& write_files,
                               LedgerUpdateTurn* turn) {
  MutexLock lock(g_hand_over_mu);
  if (turn != nullptr) {
    const std::uint64_t until = process_clock().monotonic_ms() + kLedgerUpdateTurnWaitMs;
    while (!g_open_turns.empty() && *g_open_turns.begin() < turn->number_) {
      const std::uint64_t now = process_clock().monotonic_ms();
      if (now >= until) {
        const std::string line = "[ledger] an update that arrived earlier has not written its files after " +
                                 std::to_string(kLedgerUpdateTurnWaitMs / 1000) +
                                 " s; this one is written now and may apply before it";
        console_error(line);
        log_error("process", line.c_str());
        // Passed over once: the commands after this one do not wait for it again.
        g_open_turns.erase(g_open_turns.begin(), g_open_turns.find(turn->number_));
        g_turn_ended.signal_all();
        break;
      }
      g_turn_ended.wait_for(g_hand_over_mu, std::chrono::milliseconds(until - now));
    }
  }
  // Files left by the run before (a restart) go first: the count goes on
  // after the highest of them.
  g_last_order = std::max(g_last_order, highest_order_in(dir));
  // dir_ is a reference to `dir`, which lives only for the whole of run(), so the object must not
  // outlive the callback.
  LedgerUpdateHandOver hand_over(dir);
  write_files(hand_over);
  // The turn ends before the lock is released, so the next command is woken only once these files
  // are written.
  if (turn != nullptr) turn->end();
}

bool LedgerUpdateHandOver::write(const std::string& code, const terminal_dev& t, const std::string& guid,
                                 std::string& path) {
  g_hand_over_mu.assert_held();   // run() holds it while this object exists
  // prepare_update runs before an order number is taken, so an unknown code consumes no number.
  const std::string text = prepare_update(code, t, guid);
  if (text.empty()) return false;
  char order[24];
  // Nineteen zero-padded digits make name order equal numeric order: 42 becomes
  // "0000000000000000042", which sorts before 100's "0000000000000000100". A failed writeToFile
  // still uses up its number, so numbers can skip without changing the order.
  std::snprintf(order, sizeof order, "%019llu", static_cast<unsigned long long>(++g_last_order));
  // Gives, for example, "3_1_0000000000000000042_T7_add_terminal.xml" for prefix "3_1_", terminal
  // T7 and code add_terminal.
  path = dir_ + "/" + ledger_update_prefix() + order + "_" + t.terminal_id + "_" + code + ".xml";
  return writeToFile(path, text);
}

// --- reader ---------------------------------------------------------------

namespace {

// Tells a missing child, which gives `missing`, apart from a child that is present but empty,
// which gives an empty string.
std::string child_text(const tinyxml2::XMLElement* parent, const char* name, const char* missing) {
  const tinyxml2::XMLElement* e = parent->FirstChildElement(name);
  if (e == nullptr) return missing;
  const char* t = e->GetText();
  return t == nullptr ? std::string() : std::string(t);
}

double child_number(const tinyxml2::XMLElement* parent, const char* name) {
  const std::string text = child_text(parent, name, "");
  if (text.empty()) return 0;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  return end == text.c_str() ? 0 : v;
}

// A missing text child gives `missing`, one without text an empty text; a
// missing or unreadable number gives 0.
template <class Record>
void read_children(const tinyxml2::XMLElement* parent, const std::vector<UpdateFileChild<Record>>& children,
                   Record& r, const char* missing) {
  for (const auto& c : children) {
    if (c.text != nullptr) r.*(c.text) = child_text(parent, c.name, missing);
    else r.*(c.number) = child_number(parent, c.name);
  }
}

// Compares only the text after the last dot, so "x.xml" passes while "xml" (no dot) does not. A
// name ending ".xml.tmp" plus more also fails, since its last part begins "tmp", so temporary
// files of an atomic write are skipped.
bool ends_in_xml(const std::string& name) {
  const auto dot = name.rfind('.');
  return dot != std::string::npos && name.compare(dot + 1, std::string::npos, "xml") == 0;
}

}  // namespace

// Lists, as full paths, every directory entry whose name has this process's prefix and an xml
// extension. A directory that cannot be opened gives an empty list after a console line.
std::vector<std::string> find_xml_belong_to_this_process() {
  std::vector<std::string> found;
  const std::string dir = ledger_update_dir() + "/";
  const std::string prefix = ledger_update_prefix();
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    console_line("Failed to open directory: " + dir + "\n");
    return found;
  }
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    console_line("find" + name + "in" + dir + "\n");
    if (name.rfind(prefix, 0) == 0 && ends_in_xml(name)) found.push_back(dir + name);
  }
  // The names carry the order in which the commands arrived.
  std::sort(found.begin(), found.end());
  return found;
}

void add_terminal_to_trigger_update(trigger_update_xml_t& batch, const std::string& tag,
                                    const terminal_dev& terminal) {
  // Only "add" and "modify" are stored here; deletes take parse_ledger_update's own branch, so any
  // other tag is reported and dropped.
  if (tag == "add") {
    console_line("new ledger!!!!\n");
    batch.new_updates.push_back(terminal);
  } else if (tag == "modify") {
    console_line("modify ledger!!!\n");
    batch.modify_updates.push_back(terminal);
  } else {
    console_error("Unknown tag: " + tag + "\n");
  }
}

void parse_terminal_from_data(trigger_update_xml_t& batch, const std::string& tag, const std::string& data,
                              const std::string& guid) {
  // Reparses the one <terminalData> element that is given as text. The terminal is dropped when
  // the text does not parse, when the id is missing or empty, or when drop_control_texts rejects
  // it. Missing terminal children read as empty strings and missing point children as "N/A".
  tinyxml2::XMLDocument doc;
  if (doc.Parse(data.c_str(), data.size()) != tinyxml2::XML_SUCCESS) return;
  const tinyxml2::XMLElement* root = doc.FirstChildElement("terminalData");
  if (root == nullptr) return;
  const LedgerUpdateForm& form = ledger_update_form();
  terminal_dev t;
  t.guid = guid;
  t.terminal_id = child_text(root, "id", "");
  if (t.terminal_id.empty()) {
    // Without an id the update names no terminal; applied, it would add or
    // change a ledger terminal with an empty id.
    console_error("Missing id element in " + tag + " tag.\n");
    return;
  }
  read_children(root, form.terminal, t, "");
  for (const tinyxml2::XMLElement* m = root->FirstChildElement("monitorData"); m != nullptr;
       m = m->NextSiblingElement("monitorData")) {
    ledger_monitor p;
    read_children(m, form.point, p, "N/A");
    // Every <monitorData> element becomes a point, in document order, including elements without
    // an id.
    t.line.push_back(std::move(p));
  }
  if (!drop_control_texts(t, "ledger-update file")) return;
  add_terminal_to_trigger_update(batch, tag, t);
}

void parse_ledger_update(trigger_update_xml_t& batch, const std::string& tag, const std::string& data,
                         const std::string& guid) {
  console_line("record one xml..\n");
  if (tag == "add" || tag == "modify") {
    parse_terminal_from_data(batch, tag, data, guid);
  } else if (tag == "delete") {
    // A delete keeps only the id and the guid, and its other children are ignored. An id element
    // that has no text is rejected like a missing one.
    tinyxml2::XMLDocument doc;
    if (doc.Parse(data.c_str(), data.size()) != tinyxml2::XML_SUCCESS) {
      console_error("Failed to parse XML for delete tag.\n");
      return;
    }
    const tinyxml2::XMLElement* root = doc.FirstChildElement("terminalData");
    if (root == nullptr) {
      console_error("Missing terminalData element in delete tag.\n");
      return;
    }
    const tinyxml2::XMLElement* id = root->FirstChildElement("id");
    if (id == nullptr || id->GetText() == nullptr) {
      console_error("Missing id element in delete tag.\n");
      return;
    }
    terminal_dev t;
    t.terminal_id = id->GetText();
    t.guid = guid;
    if (!drop_control_texts(t, "ledger-update file")) return;
    batch.delete_updates.push_back(std::move(t));
  } else {
    console_error("Unsupported strTag: " + tag + "\n");
  }
}

// Reads the whole file and requires a <ledger_update> root. It takes the first of <add>, <modify>
// and <delete> found, in that order, and ignores any others in the same file. Each <terminalData>
// under it is printed back to text and parsed on its own. Returns 0 once the structure is read,
// even if every terminal in it was rejected.
int load_ledger_update_from_xml(trigger_update_xml_t& batch, const std::string& path) {
  console_line("start to load one xml..\n");
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    console_error("Failed to open file: " + path + "\n");
    return -1;
  }
  std::ostringstream content;
  content << in.rdbuf();
  const std::string text = content.str();
  tinyxml2::XMLDocument doc;
  if (doc.Parse(text.c_str(), text.size()) != tinyxml2::XML_SUCCESS) {
    console_error("Failed to parse XML content.\n");
    return -1;
  }
  const tinyxml2::XMLElement* root = doc.FirstChildElement("ledger_update");
  if (root == nullptr) {
    console_error("Missing <ledger_update> root tag.\n");
    return -1;
  }
  const tinyxml2::XMLElement* code = nullptr;
  for (const char* name : {"add", "modify", "delete"}) {
    code = root->FirstChildElement(name);
    if (code != nullptr) break;
  }
  if (code == nullptr) {
    console_error("No <add>, <modify>, or <delete> tag found!\n");
    return -1;
  }
  // The guid is optional. Without one, or with an empty element, each terminal gets an empty guid.
  std::string guid;
  if (const tinyxml2::XMLElement* g = root->FirstChildElement("guid")) {
    if (g->GetText() != nullptr) guid = g->GetText();
    console_line("Found guid: " + guid + "\n");
  }
  const std::string tag = code->Name();
  for (const tinyxml2::XMLElement* d = code->FirstChildElement("terminalData"); d != nullptr;
       d = d->NextSiblingElement("terminalData")) {
    tinyxml2::XMLPrinter printer;
    d->Accept(&printer);
    const std::string data = printer.CStr();
    console_line("ledger data_content is " + data + "\n");
    parse_ledger_update(batch, tag, data, guid);
  }
  console_line("load one xml finish\n");
  return 0;
}

// Loads at most max_files files in order, deletes each one, and appends its changes. Returns 0
// when `changes` ends non-empty, which also counts changes already in it on entry, and 1
// otherwise.
int parse_ledger_update_xml(std::vector<LedgerChange>& changes, std::size_t max_files) {
  std::vector<std::string> paths = find_xml_belong_to_this_process();
  // With 1500 files and the default bound of 1000, the first 1000 by name are taken now. The last
  // 500 stay on disk for the next pass, still in order.
  if (paths.size() > max_files) {
    console_line("ledger update: " + std::to_string(paths.size()) + " files, " + std::to_string(max_files) +
                 " taken in this pass, the rest in the next");
    paths.resize(max_files);
  }
  for (const std::string& path : paths) {
    console_line("Found XML: " + path + "\n");
    // Each file costs at least 100 ms, so a full pass of 1000 files takes at least 100 s.
    process_clock().sleep_for(std::chrono::milliseconds(100), nullptr);
    trigger_update_xml_t one;
    if (load_ledger_update_from_xml(one, path) == 0) {
      log_format(log_warn, "process", kLogTextBytes, "【WARN】成功读取台账更新文件: %s", path.c_str());
    }
    // The file is deleted whether or not it loaded, so a file that cannot be parsed is removed and
    // adds no changes.
    if (::unlink(path.c_str()) != 0) {
      // Its updates wait for the pass that can delete it, so they are never
      // applied twice; the other files' updates are still applied.
      log_format(log_error, "process", kLogTextBytes, "【ERROR】删除台账更新文件失败: %s", path.c_str());
      continue;
    }
    log_format(log_info, "process", kLogTextBytes, "【NORMAL】成功删除台账更新文件: %s", path.c_str());
    // A file holds one kind of change.
    const std::pair<LedgerChange::Kind, std::vector<terminal_dev>*> kinds[] = {
        {LedgerChange::add, &one.new_updates},
        {LedgerChange::modify, &one.modify_updates},
        {LedgerChange::remove, &one.delete_updates},
    };
    // The three lists are appended in a fixed order. Because a file holds one kind of change, the
    // order of the changes follows the order of the files.
    for (const auto& [kind, list] : kinds) {
      for (terminal_dev& t : *list) changes.push_back(LedgerChange{kind, std::move(t)});
    }
  }
  if (!changes.empty()) {
    console_line("ledger update xml have data...\n");
    return 0;
  }
  console_line("ledger update xml no data...\n");
  return 1;
}

void print_trigger_update_xml(const trigger_update_xml_t& batch) {
  // Prints the counts, then each terminal through the form's printer. work_updates is listed as
  // well, though nothing in these functions fills it.
  ConsoleOut() << "Work Updates Count: " << batch.work_updates.size() << "\n"
               << "New Updates Count: " << batch.new_updates.size() << "\n"
               << "Delete Updates Count: " << batch.delete_updates.size() << "\n"
               << "Modify Updates Count: " << batch.modify_updates.size() << "\n";
  const std::pair<const char*, const std::vector<terminal_dev>*> sections[] = {
      {"Work", &batch.work_updates},
      {"New", &batch.new_updates},
      {"Delete", &batch.delete_updates},
      {"Modify", &batch.modify_updates},
  };
  for (const auto& [word, list] : sections) {
    ConsoleOut() << word << " Updates:\n";
    for (size_t i = 0; i < list->size(); ++i) {
      ConsoleOut() << word << " Update " << (i + 1) << ":\n";
      ledger_update_form().print((*list)[i]);
    }
  }
}

void print_ledger_changes(const std::vector<LedgerChange>& changes) {
  ConsoleOut() << "Ledger changes in order: " << changes.size() << "\n";
  for (size_t i = 0; i < changes.size(); ++i) {
    ConsoleOut() << "Change " << (i + 1) << " (" << ledger_change_word(changes[i].kind) << "):\n";
    // A removal prints only its id, since a delete carries nothing else.
    if (changes[i].kind == LedgerChange::remove) {
      ConsoleOut() << "Terminal ID: " << changes[i].terminal.terminal_id << "\n";
    } else {
      ledger_update_form().print(changes[i].terminal);
    }
  }
}

// --- change log -------------------------------------------------------------

std::string get_current_time() {
  const std::time_t now = process_time_t();
  std::tm tm{};
  // localtime_r writes into the local tm, so concurrent callers share no static buffer. The
  // formatted text is 19 characters, well inside the 32-byte buffer.
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

void write_log_entry(std::ostream& out, const std::string& word, const std::string& terminal_id,
                     const std::string& time) {
  // The word and "time:" are joined with no separator, as in T7, a tab, then "addtime:" followed
  // by the time.
  out << terminal_id << "\t" << word << "time:" << time << "\n";
}

// Each call appends one entry and stamps every line in it with a single time. Empty lists write no
// block, so an empty batch appends nothing. A log file that cannot be opened is reported, and the
// batch is not logged.
void create_ledger_log(const trigger_update_xml_t& batch) {
  console_line("create_ledger_log.\n");
  const std::string path = FRONT_PATH + "/etc/" + LEDGER_UPDATE_FN;
  std::ofstream out(path, std::ios::app);
  if (!out) {
    console_error("Failed to open log file: " + path + "\n");
    return;
  }
  const std::string time = get_current_time();
  const std::tuple<const char*, const char*, const std::vector<terminal_dev>*> blocks[] = {
      {"new", "add", &batch.new_updates},
      {"modify", "modify", &batch.modify_updates},
      {"delete", "delete", &batch.delete_updates},
  };
  for (const auto& [block, word, list] : blocks) {
    if (list->empty()) continue;
    out << "<" << block << ">\n";
    for (const auto& t : *list) write_log_entry(out, word, t.terminal_id, time);
    out << "</" << block << ">\n";
  }
  out.flush();
  console_line("Ledger log has been updated.\n");
}
