/*
 * Turns 3-second trigger commands into XML files and reads them back. createXmlFile writes a start
 * or stop file atomically into the trigger directory. check_3s_config, at most once per 3000 ms of
 * wall clock, calls parse_3s_xml repeatedly: each call picks the newest ".xml" file, parses its
 * Work/New/Delete/Modify groups through tinyxml2 into one reused record, and renames the file to a
 * fixed backup name. The only state kept between calls is the time of the last pass.
 */
#include "events/trigger_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include <tinyxml2.h>

#include "core/atomic_file.h"
#include "core/clock.h"
#include "core/console_sink.h"
#include "core/ledger_records.h"
#include "core/process_globals.h"
#include "log/log.h"

namespace fs = std::filesystem;

namespace {

// The name has no ".xml", so once a file is renamed to it, get_3s_trig_fn no longer picks it up.
constexpr const char* kBackupName = "bak_3s_trig_command.txt";

int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(process_clock().wall_now().time_since_epoch())
      .count();
}

// Starts at zero, so the first call runs a pass whenever the wall clock reads at least 3000 ms
// past the epoch.
int64_t last_check_3s_config_time = 0;   // FrontThread only

// strtol stops at the first character that is not a digit, so "12ab" gives 12 and "abc" gives 0; a
// missing attribute also gives 0, and values beyond the int range are clamped to it.
int read_int(const char* text) {
  if (text == nullptr) return 0;
  const long v = std::strtol(text, nullptr, 10);
  return static_cast<int>(std::clamp<long>(v, INT_MIN, INT_MAX));
}

}  // namespace

std::string trigger3s_dir() { return FRONT_PATH + "/etc/trigger3s/"; }

// Matches only the exact lowercase words; parse_3s_trigger lowercases first, so "TRUE" gives 1 and
// "yes" gives -1.
int getValueFromElemAttrStr(const std::string& str) {
  if (str == "true") return 1;
  if (str == "false") return 0;
  return -1;
}

void process_3s_config(trigger_3s_xml_t*) {}

void print_trigger(const trigger_t& t) {
  ConsoleOut() << "  dev_idx: " << t.dev_idx << ", line_id: " << t.line_id << ", real_data: " << t.real_data
               << ", soe_data: " << t.soe_data << ", limit: " << t.limit << ", count: " << t.count << "\n";
}

void print_trigger_3s_xml(const trigger_3s_xml_t& x) {
  // Label, count and array for each of the four lists, so one loop prints them all.
  const std::tuple<const char*, int, const std::array<trigger_t, kTriggerListMax>*> lists[] = {
      {"Work", x.work_trigger_num, &x.work_triggers},
      {"New", x.new_trigger_num, &x.new_triggers},
      {"Delete", x.delete_trigger_num, &x.delete_triggers},
      {"Modify", x.modify_trigger_num, &x.modify_triggers},
  };
  for (const auto& [word, num, list] : lists) {
    ConsoleOut() << word << " Trigger Count: " << num << "\n";
    for (int i = 0; i < num; ++i) {
      ConsoleOut() << "  " << word << " Trigger [" << (i + 1) << "]:\n";
      print_trigger((*list)[static_cast<size_t>(i)]);
    }
  }
}

void parse_3s_trigger(trigger_3s_xml_t* x, const std::string& parentTag, const tinyxml2::XMLElement* e) {
  // A missing attribute gives -1, the same as an unrecognised word.
  auto flag = [&](const char* name) {
    const char* v = e->Attribute(name);
    if (v == nullptr) return -1;
    std::string s = v;
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return getValueFromElemAttrStr(s);
  };
  trigger_t t;
  t.dev_idx = read_int(e->Attribute("DevSeries"));
  t.line_id = read_int(e->Attribute("Line"));
  t.real_data = flag("RealData");
  t.soe_data = flag("SOEData");
  t.limit = read_int(e->Attribute("Limit"));
  t.count = read_int(e->Attribute("Count"));
  // A group name other than the four leaves num null, so the element is dropped; once a list holds
  // kTriggerListMax entries, further elements are dropped too.
  int* num = nullptr;
  std::array<trigger_t, kTriggerListMax>* list = nullptr;
  if (parentTag == "Work") num = &x->work_trigger_num, list = &x->work_triggers;
  else if (parentTag == "New") num = &x->new_trigger_num, list = &x->new_triggers;
  else if (parentTag == "Delete") num = &x->delete_trigger_num, list = &x->delete_triggers;
  else if (parentTag == "Modify") num = &x->modify_trigger_num, list = &x->modify_triggers;
  if (num != nullptr && *num < kTriggerListMax) (*list)[static_cast<size_t>((*num)++)] = t;
  // The whole record is printed after every element, so a file with n triggers prints n times.
  print_trigger_3s_xml(*x);
}

int load_3s_data_from_xml(trigger_3s_xml_t* x, const std::string& xml_fn) {
  if (x == nullptr) return 1;
  tinyxml2::XMLDocument doc;
  // On a load failure the record keeps the reset state that parse_3s_xml gave it.
  if (doc.LoadFile(xml_fn.c_str()) != tinyxml2::XML_SUCCESS) return 1;
  const tinyxml2::XMLElement* root = doc.RootElement();
  if (root == nullptr) return 1;
  for (const tinyxml2::XMLElement* group = root->FirstChildElement(); group != nullptr;
       group = group->NextSiblingElement()) {
    const std::string tag = group->Name();
    // The root's own tag is not checked; only its children named as one of the four groups are
    // read.
    if (tag != "Work" && tag != "New" && tag != "Delete" && tag != "Modify") continue;
    for (const tinyxml2::XMLElement* e = group->FirstChildElement("Trigger"); e != nullptr;
         e = e->NextSiblingElement("Trigger")) {
      parse_3s_trigger(x, tag, e);
    }
  }
  return 0;
}

std::string get_3s_trig_fn() {
  std::error_code ec;
  fs::directory_iterator it(FRONT_PATH + "/etc/trigger3s", ec);
  if (ec) return {};
  std::vector<std::pair<time_t, std::string>> found;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    // A trigger file being written (its temporary name) is not one yet.
    if (name.find(".xml") == std::string::npos || is_atomic_write_temporary(name)) continue;
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    found.emplace_back(st.st_mtime, name);
  }
  if (found.empty()) return {};
  // Sorted newest first by modification time: with mtimes 100 and 200, the file at 200 is
  // returned. Files with equal times keep the directory's iteration order.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  return found.front().second;
}

bool parse_3s_xml(trigger_3s_xml_t* x) {
  console_line("begin 3s xml...\n");
  *x = trigger_3s_xml_t{};
  const std::string name = get_3s_trig_fn();
  // Any name that contains ".xml" is at least 4 characters long, so this rejects both an empty
  // name and a name that is exactly ".xml".
  if (name.size() < 5) {
    console_line("3s xml fail...\n");
    return true;
  }
  process_clock().sleep_for(std::chrono::milliseconds(100), nullptr);
  const std::string path = trigger3s_dir() + name;
  if (load_3s_data_from_xml(x, path) != 0) {
    console_error("Failed to load 3s data from XML: " + path + "\n");
    return true;
  }
  const std::string backup = trigger3s_dir() + kBackupName;
  // rename replaces an existing backup in one step.
  if (std::rename(path.c_str(), backup.c_str()) != 0) {
    console_error(std::string("Rename failed: ") + std::strerror(errno) + "\n");
    // Returning true ends the loop in check_3s_config. The file was not moved aside, so continuing
    // would take the same file again and again.
    return true;
  }
  console_line("/etc/trigger3s/*.xml success...\n");
  log_warn("process", "【WARN】前置读取实时数据触发文件成功,即将注册实时数据报告");
  return false;
}

void check_3s_config() {
  if (three_secs_enabled == 0) return;
  const int64_t now = wall_ms();
  // llabs lets a clock set backward by 3000 ms or more still count as a due pass.
  if (std::llabs(now - last_check_3s_config_time) < 3000) return;
  last_check_3s_config_time = now;
  // The record holds 4 × 300 triggers of 6 ints each, about 28 KB, so it lives on the heap and is
  // reused for every file in the pass.
  auto record = std::make_unique<trigger_3s_xml_t>();
  while (!parse_3s_xml(record.get())) process_3s_config(record.get());
}

std::string createnewXmlContent(int devindex, int mpindex, bool realData, bool soeData, int limit) {
  // The content has the shape load_3s_data_from_xml reads: a root element with one New group
  // holding one Trigger, with Count always 0.
  return std::string("<?xml version=\"1.0\" encoding=\"gb2312\"?>\n<Trigger3S>\n    <New>\n") +
         "        <Trigger Line=\"" + std::to_string(mpindex) + "\" RealData=\"" + (realData ? "true" : "false") +
         "\" DevSeries=\"" + std::to_string(devindex) + "\" Limit=\"" + std::to_string(limit) +
         "\" Count=\"0\" SOEData=\"" + (soeData ? "true" : "false") + "\"/>\n    </New>\n</Trigger3S>\n";
}

std::string createdeleteXmlContent(int devindex, int mpindex) {
  return std::string("<?xml version=\"1.0\" encoding=\"gb2312\"?>\n<Trigger3S>\n    <Delete>\n") +
         "        <Trigger Line=\"" + std::to_string(mpindex) + "\" RealData=\"false\" DevSeries=\"" +
         std::to_string(devindex) + "\" Limit=\"0\" Count=\"0\" SOEData=\"false\"/>\n    </Delete>\n</Trigger3S>\n";
}

// File names are fixed, so a second command of the same type replaces a file the reader has not
// yet taken.
bool createXmlFile(int devindex, int mpindex, bool realData, bool soeData, int limit, const std::string& type) {
  std::string content;
  std::string name;
  if (type == "new") {
    content = createnewXmlContent(devindex, mpindex, realData, soeData, limit);
    name = "newtrigger.xml";
  } else if (type == "delete") {
    content = createdeleteXmlContent(devindex, mpindex);
    name = "deletetrigger.xml";
  } else {
    console_error("Failed to create xmlfile,type error: \n");
    return false;
  }
  const std::string dir = trigger3s_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir, ec)) {
    console_error("Failed to create directory: " + dir + "\n");
    return false;
  }
  // Writing atomically means get_3s_trig_fn sees either no file or a complete one, because it
  // skips atomic-write temporaries.
  const AtomicWriteResult written = write_file_atomically(dir + name, content);
  if (!written.ok) {
    console_error("Failed to open file for writing: " + dir + name + "\n");
    log_error("process", ("【ERROR】无法写入实时数据触发文件: " + written.error).c_str());
    return false;
  }
  console_line("XML file created at: " + dir + name + "\n");
  return true;
}

// Returns the position of the first terminal with this id, or -1.
int find_dev_index_from_dev_id(const std::string& dev_id) {
  for (size_t i = 0; i < terminal_devlist.size(); ++i) {
    if (terminal_devlist[i].terminal_id == dev_id) return static_cast<int>(i);
  }
  return -1;
}

// Returns the point's position within its own terminal's line list, from the first terminal that
// has the id. The terminal is not reported, so a result of 0 can mean the first point of any
// terminal.
int find_mp_index_from_mp_id(const std::string& mp_id) {
  for (const auto& t : terminal_devlist) {
    for (size_t j = 0; j < t.line.size(); ++j) {
      if (t.line[j].monitor_id == mp_id) return static_cast<int>(j);
    }
  }
  return -1;
}
