#include "events/recall.h"

#include <fnmatch.h>
#include <sys/stat.h>

#include <charconv>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>
#include <tinyxml2.h>

#include "core/atomic_file.h"
#include "core/clock.h"
#include "core/console_sink.h"
#include "core/ledger_records.h"
#include "core/process_globals.h"
#include "core/program_role.h"
#include "core/safe_name.h"
#include "events/local_time.h"
#include "log/log.h"

namespace fs = std::filesystem;

std::list<JournalRecall> g_StatisticLackList;
std::mutex g_StatisticLackList_list_mutex;

namespace {

constexpr int64_t kHour = 3600;
constexpr int64_t kRecallMaxAge = 172800;   // two days

std::time_t wall_seconds() { return std::chrono::system_clock::to_time_t(process_clock().wall_now()); }

std::string epoch_to_local_text(int64_t t, const char* fmt) {
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), fmt, &tm);
  return buf;
}

// The number of slices Get_Recall_Time_Char makes of a span, without
// making them.
size_t slice_count(const std::string& start, const std::string& end) {
  const int64_t s = parse_time_to_epoch(start);
  const int64_t e = parse_time_to_epoch(end);
  if (s == 0 || e == 0 || s >= e) return 0;
  return static_cast<size_t>((e - s) / kHour + 1);
}

// A terminal whose process number is not a number (a hand-edited update
// file can carry anything) belongs to no process but the all-in-one one.
bool this_process(const terminal_dev& t) {
  if (g_front_seg_index == 0) return true;
  const char* first = t.processNo.data();
  const char* last = first + t.processNo.size();
  while (first != last && (*first == ' ' || *first == '\t')) ++first;
  if (first != last && *first == '+') ++first;
  int number = 0;
  const auto [ptr, ec] = std::from_chars(first, last, number);
  return ec == std::errc() && number == g_front_seg_index;
}

RecallResult refuse_recall(const std::string& why) {
  console_error("recall command refused: " + why + "\n");
  log_format(log_error, "process", kLogTextBytes, "【ERROR】前置的%s%d号进程拒绝补招指令: %s",
             program_role().log_name().c_str(), g_front_seg_index, why.c_str());
  return RecallResult::TooLarge;
}

RecallResult refuse_too_many_requests() {
  return refuse_recall("more than " + std::to_string(kRecallMaxPiecesPerCommand) + " requests in one command");
}

struct Request {
  std::string id, start, end, steady, voltage;
};

// False once `out` holds more requests than one command may queue pieces
// (every request with a readable span gives at least one piece): the ids and
// the intervals of a small command multiply, so they are not collected whole
// before the bound is checked.
bool add_requests(std::vector<Request>& out, const std::string& id, const nlohmann::json& intervals,
                  const std::string& steady, const std::string& voltage) {
  for (const auto& iv : intervals) {
    if (out.size() >= kRecallMaxPiecesPerCommand) return false;
    const std::string text = iv.get<std::string>();
    const auto tilde = text.find('~');
    Request r{id, text, text, steady, voltage};
    if (tilde != std::string::npos) {
      r.start = text.substr(0, tilde);
      r.end = text.substr(tilde + 1);
    }
    out.push_back(std::move(r));
  }
  return true;
}

}  // namespace

std::string recall_dir() { return FRONT_PATH + "/etc/recall"; }

void Get_Recall_Time_Char(const std::string& start_time_str, const std::string& end_time_str,
                          std::vector<RecallInfo>& list) {
  const int64_t start = parse_time_to_epoch(start_time_str);
  const int64_t end = parse_time_to_epoch(end_time_str);
  if (start == 0 || end == 0 || start >= end) return;
  const int64_t d = end - start;
  for (int64_t k = 0; k * kHour <= d; ++k) {
    RecallInfo slice;
    slice.starttime = start + k * kHour;
    slice.endtime = (k * kHour + kHour - 1 < d) ? slice.starttime + kHour - 1 : end;
    list.push_back(slice);
  }
}

RecallResult recall_json_handle(const std::string& jstr) {
  std::vector<Request> requests;
  try {
    const nlohmann::json root = nlohmann::json::parse(jstr);
    if (!root.is_array()) {
      console_line("json root解析错误\n");
      return RecallResult::Malformed;
    }
    for (const auto& item : root) {
      if (!item.is_object() || !item.contains("monitorId") || !item.contains("timeInterval") ||
          !item.contains("dataType")) {
        console_line("json内容解析错误\n");
        return RecallResult::Malformed;
      }
      const std::string type = item["dataType"].get<std::string>();
      int steady = 0;
      int voltage = 0;
      if (type.empty()) steady = voltage = 1;
      else if (type == "0") steady = 1;
      else if (type == "1") voltage = 1;
      const std::string st = steady ? "1" : "0";
      const std::string vo = voltage ? "1" : "0";
      const auto& ids = item["monitorId"];
      const auto& intervals = item["timeInterval"];
      if (ids.is_array() && intervals.is_array() && !ids.empty()) {
        for (const auto& idj : ids) {
          const std::string id = idj.get<std::string>();
          bool matched = false;
          for (const auto& t : terminal_devlist) {
            if (!this_process(t)) continue;
            for (const auto& p : t.line) {
              if (!p.monitor_id.empty() && p.monitor_id == id) {
                console_line("Matched monitorId " + id + " in terminal " + t.terminal_id + "\n");
                matched = true;
                break;
              }
            }
            if (matched) break;
          }
          if (matched && !add_requests(requests, id, intervals, st, vo)) return refuse_too_many_requests();
        }
      } else if (ids.is_array() && ids.empty()) {
        console_line("monitorIdArray is null,补招所有监测点\n");
        for (const auto& t : terminal_devlist) {
          if (!this_process(t)) continue;
          for (const auto& p : t.line) {
            if (!p.monitor_id.empty() && !add_requests(requests, p.monitor_id, intervals, st, vo))
              return refuse_too_many_requests();
          }
        }
      } else {
        console_line("monitorIdArray 不存在或类型不正确\n");
      }
    }
  } catch (const std::exception& e) {
    console_line(std::string("处理客户端发送的消息错误，原因：") + e.what() + "\n");
    return RecallResult::Malformed;
  }

  size_t pieces = 0;
  for (const auto& r : requests) {
    pieces += slice_count(r.start, r.end);
    if (pieces > kRecallMaxPiecesPerCommand) break;
  }
  {
    std::lock_guard<std::mutex> lock(g_StatisticLackList_list_mutex);
    const bool too_many = pieces > kRecallMaxPiecesPerCommand;
    if (too_many || g_StatisticLackList.size() + pieces > kRecallMaxQueuedPieces) {
      return refuse_recall(too_many ? "more than " + std::to_string(kRecallMaxPiecesPerCommand) +
                                          " pieces in one command"
                                    : "the recall list would hold more than " +
                                          std::to_string(kRecallMaxQueuedPieces) + " pieces");
    }
  }
  for (const auto& r : requests) {
    console_line("mp_id " + r.id + " start_time " + r.start + " end_time " + r.end + " stat " + r.steady +
                 " voltage " + r.voltage + "\n");
    std::vector<RecallInfo> slices;
    Get_Recall_Time_Char(r.start, r.end, slices);
    for (const auto& s : slices) {
      JournalRecall j{r.id, epoch_to_local_text(s.starttime, "%Y-%m-%d %H:%M:%S"),
                      epoch_to_local_text(s.endtime, "%Y-%m-%d %H:%M:%S"), r.steady, r.voltage};
      std::lock_guard<std::mutex> lock(g_StatisticLackList_list_mutex);
      g_StatisticLackList.push_back(std::move(j));
    }
  }
  return RecallResult::Taken;
}

// --- writer -----------------------------------------------------------------

void CreateRecallXml() {
  const std::string stamp = epoch_to_local_text(static_cast<int64_t>(wall_seconds()), "%Y%m%d%H%M%S");
  std::lock_guard<std::mutex> lock(g_StatisticLackList_list_mutex);
  if (g_StatisticLackList.empty()) return;
  const std::string idx = std::to_string(g_front_seg_index);
  log_format(log_info, "process", kLogTextBytes, "【NORMAL】前置的%s%d号进程 开始写入补招文件",
             program_role().log_name().c_str(), g_front_seg_index);
  std::map<std::string, std::vector<const JournalRecall*>> groups;
  for (const auto& j : g_StatisticLackList) groups[j.MonitorID].push_back(&j);
  for (const auto& [id, pieces] : groups) {
    const std::string path = recall_dir() + "/" + subdir + "_" + idx + "_" + id + "_" + stamp + "_Recall.xml";
    tinyxml2::XMLDocument doc;
    doc.InsertEndChild(doc.NewDeclaration("xml version=\"1.0\" encoding=\"UTF-8\""));
    tinyxml2::XMLElement* root = doc.NewElement("RecallList");
    doc.InsertEndChild(root);
    root->InsertEndChild(doc.NewElement("Work"));
    tinyxml2::XMLElement* news = doc.NewElement("New");
    root->InsertEndChild(news);
    for (const JournalRecall* j : pieces) {
      tinyxml2::XMLElement* e = doc.NewElement("Recall");
      e->SetAttribute("MonitorID", j->MonitorID.c_str());
      e->SetAttribute("StartTime", j->StartTime.c_str());
      e->SetAttribute("EndTime", j->EndTime.c_str());
      e->SetAttribute("STEADY", j->STEADY.c_str());
      e->SetAttribute("VOLTAGE", j->VOLTAGE.c_str());
      news->InsertEndChild(e);
    }
    tinyxml2::XMLPrinter printer;
    doc.Print(&printer);
    // A reader never sees half a recall file.
    if (!is_safe_name_component(id) ||
        !write_file_atomically(path, std::string_view(printer.CStr(), static_cast<size_t>(printer.CStrSize() - 1)))) {
      log_format(log_error, "process", kLogTextBytes, "【ERROR】前置的%s%d号进程 无法将补招文件写入路径: %s",
                 program_role().log_name().c_str(), g_front_seg_index, path.c_str());
    }
  }
  g_StatisticLackList.clear();
}

void DeletcRecallXml() {
  const std::string dir = recall_dir();
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    console_error("folder does not exist!\n");
    log_format(log_error, "process", kLogTextBytes,
               "【ERROR】前置的%s%d号进程 删除旧的补招文件失败,补招文件路径FRONT_PATH + /etc/recall/不存在",
               program_role().log_name().c_str(), g_front_seg_index);
    return;
  }
  const std::string pattern = subdir + "_*_Recall.xml";
  const std::time_t cutoff = wall_seconds() - kRecallMaxAge;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (fnmatch(pattern.c_str(), name.c_str(), 0) != 0) continue;
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) != 0 || st.st_mtime >= cutoff) continue;
    if (std::remove(entry.path().c_str()) == 0) {
      log_format(log_info, "process", kLogTextBytes, "【NORMAL】前置的%s%d号进程 删除超过两天的补招文件",
                 program_role().log_name().c_str(), g_front_seg_index);
    } else {
      console_error("Failed to remove file: " + entry.path().string() + "\n");
    }
  }
}

void create_recall_xml() {
  DeletcRecallXml();
  CreateRecallXml();
}

namespace {

std::string point_pattern(const std::string& id) {
  return subdir + "_" + std::to_string(g_front_seg_index) + "_" + id + "_*_Recall.xml";
}

}  // namespace

void delete_recall_xml(const std::string& id) {
  const std::string dir = recall_dir();
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    console_error("Folder does not exist or cannot be opened: " + dir + "\n");
    return;
  }
  const std::string pattern = point_pattern(id);
  for (const auto& entry : it) {
    if (fnmatch(pattern.c_str(), entry.path().filename().c_str(), 0) != 0) continue;
    if (std::remove(entry.path().c_str()) == 0) console_line("Deleted: " + entry.path().string() + "\n");
    else console_error("Failed to delete: " + entry.path().string() + "\n");
  }
}

// --- reader -----------------------------------------------------------------

void process_recall_config(recall_xml_t*) {}

void parse_recall(recall_xml_t* rx, const std::string& parentTag, const std::map<std::string, std::string>& attrs,
                  const std::string& id) {
  recall_t r;
  r.line_id = id;
  r.start_time = parse_time_to_epoch(attrs.at("StartTime"));
  r.end_time = parse_time_to_epoch(attrs.at("EndTime"));
  try {
    r.need_steady = std::stoi(attrs.at("STEADY"));
    r.need_voltage = std::stoi(attrs.at("VOLTAGE"));
  } catch (const std::exception&) {
    return;
  }
  console_line(parentTag + " -> " + r.line_id + " " + std::to_string(r.need_steady) + " " +
               std::to_string(r.need_voltage) + " " + std::to_string(r.start_time) + " " +
               std::to_string(r.end_time) + "\n");
  if (parentTag == "Work" && rx->work_recall_num < kRecallListMax) {
    rx->work_recalls[static_cast<size_t>(rx->work_recall_num++)] = r;
  } else if (parentTag == "New" && rx->new_recall_num < kRecallListMax) {
    rx->new_recalls[static_cast<size_t>(rx->new_recall_num++)] = r;
  }
}

void parse_recall_xml(recall_xml_t* rx, const std::string& id) {
  const std::string dir = recall_dir();
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    log_format(log_error, "process", kLogTextBytes,
               "【ERROR】前置的%s%d号进程 无法解析补招文件，补招文件路径FRONT_PATH + /etc/recall/不存在",
               program_role().log_name().c_str(), g_front_seg_index);
    return;
  }
  const std::string pattern = point_pattern(id);
  for (const auto& entry : it) {
    if (fnmatch(pattern.c_str(), entry.path().filename().c_str(), 0) != 0) continue;
    tinyxml2::XMLDocument doc;
    const tinyxml2::XMLElement* root = nullptr;
    if (doc.LoadFile(entry.path().c_str()) == tinyxml2::XML_SUCCESS) root = doc.RootElement();
    if (root == nullptr) {
      log_format(log_error, "process", kLogTextBytes, "【ERROR】前置的%s%d号进程 无法解析补招文件%s,补招内容无效",
                 program_role().log_name().c_str(), g_front_seg_index,
                 entry.path().c_str());
      continue;
    }
    for (const tinyxml2::XMLElement* group = root->FirstChildElement(); group != nullptr;
         group = group->NextSiblingElement()) {
      const std::string tag = group->Name();
      if (tag != "Work" && tag != "New") continue;
      for (const tinyxml2::XMLElement* e = group->FirstChildElement("Recall"); e != nullptr;
           e = e->NextSiblingElement("Recall")) {
        std::map<std::string, std::string> attrs;
        bool complete = true;
        for (const char* name : {"StartTime", "EndTime", "STEADY", "VOLTAGE"}) {
          const char* v = e->Attribute(name);
          if (v == nullptr) {
            complete = false;
            break;
          }
          attrs[name] = v;
        }
        if (complete) parse_recall(rx, tag, attrs, id);
      }
    }
  }
}

void Check_Recall_Config(const std::string& id) {
  auto record = std::make_unique<recall_xml_t>();
  parse_recall_xml(record.get(), id);
  process_recall_config(record.get());
}
