/*
 * Queues recall periods per monitoring point and turns them into XML recall files under
 * FRONT_PATH/etc/recall, then reads those files back. CreateRecallXml drains the shared list under
 * its lock and writes one file per point, named subdir_index_point_stamp_Recall.xml. Pieces whose
 * file failed go back to the head of the list for the next pass. create_recall_xml first prunes
 * files older than two days, then writes. On the reader side, parse_recall_xml loads each file of
 * this process index and one point, and parse_recall places each complete Recall element into that
 * record's Work or New array.
 */
#include "events/recall.h"

#include <fnmatch.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <set>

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

std::mutex g_StatisticLackList_list_mutex;
// The queue of pending recall periods; CreateRecallXml empties it each pass, and it takes back
// only pieces whose file failed.
std::list<JournalRecall> g_StatisticLackList GUARDED_BY(g_StatisticLackList_list_mutex);

namespace {

// Seconds, compared against each file's modification time in DeletcRecallXml.
constexpr int64_t kRecallMaxAge = 172800;   // two days

std::time_t wall_seconds() { return std::chrono::system_clock::to_time_t(process_clock().wall_now()); }

// The 32-byte buffer holds the 14 characters that "%Y%m%d%H%M%S" produces.
std::string epoch_to_local_text(int64_t t, const char* fmt) {
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof(buf), fmt, &tm);
  return buf;
}

// Recall files that could not be written, counted between two lines. Only
// the writer's thread touches it.
struct WriteFailures {
  // Number of points whose file failed since the last error line.
  uint64_t pending = 0;
  // Monotonic time of the last error line.
  uint64_t last_line_ms = 0;
  // False until the first error line, so the first failure is logged at once rather than after a
  // minute.
  bool reported = false;
};
WriteFailures g_write_failures;

constexpr uint64_t kWriteFailureLineIntervalMs = 60000;

}  // namespace

std::string recall_dir() { return FRONT_PATH + "/etc/recall"; }

// --- writer -----------------------------------------------------------------

void CreateRecallXml() {
  // One stamp per pass at second resolution, shared by every file written in this pass.
  const std::string stamp = epoch_to_local_text(static_cast<int64_t>(wall_seconds()), "%Y%m%d%H%M%S");
  // The pieces are taken out under the lock and written without it: the
  // command intake queues new pieces meanwhile, however slow the disk.
  std::list<JournalRecall> pending;
  {
    std::lock_guard<std::mutex> lock(g_StatisticLackList_list_mutex);
    pending.splice(pending.end(), g_StatisticLackList);
  }
  if (pending.empty()) return;
  const std::string idx = std::to_string(g_front_seg_index);
  log_format(log_info, "process", kLogTextBytes, "【NORMAL】前置的%s%d号进程 开始写入补招文件",
             program_role().log_name().c_str(), g_front_seg_index);
  std::map<std::string, std::vector<const JournalRecall*>> groups;
  // Points are grouped by MonitorID so each point gets one file; the map visits points in id
  // order.
  for (const auto& j : pending) groups[j.MonitorID].push_back(&j);
  std::set<std::string> unwritten;   // points whose file could not be written this pass
  std::string first_failure;
  for (const auto& [id, pieces] : groups) {
    // The path is built before the name check so the error line can show it.
    const std::string path = recall_dir() + "/" + subdir + "_" + idx + "_" + id + "_" + stamp + "_Recall.xml";
    // An id that fails the check is not added to unwritten, so its pieces are never requeued and
    // are lost here.
    if (!is_safe_name_component(id)) {
      // Never writable: its pieces go with this line.
      log_format(log_error, "process", kLogTextBytes, "【ERROR】前置的%s%d号进程 无法将补招文件写入路径: %s",
                 program_role().log_name().c_str(), g_front_seg_index, path.c_str());
      continue;
    }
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
    const AtomicWriteResult written =
        write_file_atomically(path, std::string_view(printer.CStr(), static_cast<size_t>(printer.CStrSize() - 1)));
    if (!written && !written.in_place) {
      // Only the first failure's path and error reach the log line; later failures only add to the
      // count.
      if (unwritten.empty()) first_failure = path + ": " + written.error;
      unwritten.insert(id);
    }
  }
  if (unwritten.empty()) return;
  // A disk that keeps failing is told once a minute, with a count, not a
  // line per point and pass.
  g_write_failures.pending += unwritten.size();
  const uint64_t now = process_clock().monotonic_ms();
  // Example: a failure at 5000 ms logs at once; failures at 20000 and 40000 ms only add to
  // pending; the next failure at 65000 ms or later logs the sum.
  if (!g_write_failures.reported || now - g_write_failures.last_line_ms >= kWriteFailureLineIntervalMs) {
    log_format(log_error, "process", kLogTextBytes,
               "【ERROR】前置的%s%d号进程 无法将补招文件写入路径: %s; 自上次提示以来%llu次补招文件写入失败,其补招时段留待下次写入",
               program_role().log_name().c_str(), g_front_seg_index, first_failure.c_str(),
               static_cast<unsigned long long>(g_write_failures.pending));
    g_write_failures = WriteFailures{0, now, true};
  }
  // What could not be written waits for the next pass, ahead of what came
  // in meanwhile (it is older), within the list's bound.
  std::list<JournalRecall> back;
  // next is saved first because the splice moves the node into back.
  for (auto it = pending.begin(); it != pending.end();) {
    auto next = std::next(it);
    if (unwritten.count(it->MonitorID) != 0) back.splice(back.end(), pending, it);
    it = next;
  }
  size_t dropped = 0;
  {
    std::lock_guard<std::mutex> lock(g_StatisticLackList_list_mutex);
    // Requeued pieces fill only the room left under kRecallMaxQueuedPieces. With room for 10 and
    // 15 pieces coming back, the first (oldest) 5 are dropped.
    const size_t room =
        g_StatisticLackList.size() < kRecallMaxQueuedPieces ? kRecallMaxQueuedPieces - g_StatisticLackList.size() : 0;
    while (back.size() > room) {
      back.pop_front();
      ++dropped;
    }
    // They go in at the front, ahead of pieces queued during this pass.
    g_StatisticLackList.splice(g_StatisticLackList.begin(), back);
  }
  if (dropped != 0) {
    log_format(log_error, "process", kLogTextBytes, "【ERROR】前置的%s%d号进程 补招队列已满,丢弃了%zu个未能写入的补招时段",
               program_role().log_name().c_str(), g_front_seg_index, dropped);
  }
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
  // Unlike point_pattern, this matches files of every process index and every point.
  const std::string pattern = subdir + "_*_Recall.xml";
  const std::time_t cutoff = wall_seconds() - kRecallMaxAge;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (fnmatch(pattern.c_str(), name.c_str(), 0) != 0) continue;
    struct stat st {};
    // Files that cannot be stat'ed are skipped. Example: at now 1,000,000 the cutoff is 827,200,
    // and only files last modified before it are removed.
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
  // Pruning runs first, and files written in this pass carry a fresh time, so the prune never
  // removes them.
  DeletcRecallXml();
  CreateRecallXml();
}

namespace {

std::string point_pattern(const std::string& id) {
  // Restricted to this process index and one point, so other processes' files are left alone.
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
    // Every matching file of the point is removed, whatever its stamp.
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
  // An unreadable time becomes 0, which is stored as is, not refused.
  r.start_time = parse_time_to_epoch(attrs.at("StartTime"));
  r.end_time = parse_time_to_epoch(attrs.at("EndTime"));
  // A non-numeric STEADY or VOLTAGE makes std::stoi throw, and the whole piece is skipped.
  try {
    r.need_steady = std::stoi(attrs.at("STEADY"));
    r.need_voltage = std::stoi(attrs.at("VOLTAGE"));
  } catch (const std::exception&) {
    return;
  }
  console_line(parentTag + " -> " + r.line_id + " " + std::to_string(r.need_steady) + " " +
               std::to_string(r.need_voltage) + " " + std::to_string(r.start_time) + " " +
               std::to_string(r.end_time) + "\n");
  // Pieces past kRecallListMax in either group are dropped without a message.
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
    // A file that fails to load or has no root element is logged and skipped; the other files are
    // still read.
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
      // Only the Work and New groups are read; any other child element is ignored.
      if (tag != "Work" && tag != "New") continue;
      for (const tinyxml2::XMLElement* e = group->FirstChildElement("Recall"); e != nullptr;
           e = e->NextSiblingElement("Recall")) {
        std::map<std::string, std::string> attrs;
        bool complete = true;
        // A Recall element missing any of the four attributes is skipped entirely.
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
  // Each call parses into a fresh record, so files read by an earlier call never add to this one.
  auto record = std::make_unique<recall_xml_t>();
  parse_recall_xml(record.get(), id);
  process_recall_config(record.get());
}
