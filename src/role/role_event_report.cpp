#include "role/role_event_report.h"

#include <mutex>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/console_sink.h"
#include "core/ledger_records.h"
#include "events/event_report.h"
#include "ledger/device_model.h"
#include "ledger/web_client.h"
#include "log/log.h"

namespace role {

PhaseTexts phase_texts_for(const std::string& devtype) {
  std::lock_guard<std::mutex> lock(ledgermtx);
  const XmlConfig* cfg = &xmlcfg;
  auto it = xmlinfo_list.find(devtype);
  if (it != xmlinfo_list.end() && it->second) cfg = &it->second->xmlcfg;
  return PhaseTexts{cfg->WavePhasicFlag, cfg->WavePhasicA, cfg->WavePhasicB, cfg->WavePhasicC};
}

std::string qvvr_phase(const PhaseTexts& texts, const std::string& report_name) {
  if (texts.flag != "1") return "unknow";
  if (report_name.find(texts.a) != std::string::npos) return "A";
  if (report_name.find(texts.b) != std::string::npos) return "B";
  if (report_name.find(texts.c) != std::string::npos) return "C";
  return "unknow";
}

std::string build_qvvr_report(double mag, double dur, int dis_kind, const std::string& mp_id,
                              const std::string& phase, int64_t start_tm, const std::string& wave_path) {
  nlohmann::json j;
  j["amplitude"] = mag;
  j["duration"] = dur;
  j["eventType"] = dis_kind;
  j["monitorId"] = mp_id;
  j["phase"] = phase;
  j["startTime"] = format_qvvr_start_time(start_tm);
  j["wavePath"] = wave_path;
  return j.dump(4, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool transfer_json_qvvr_data(unsigned /*func_type*/, int /*monitor_id*/, double mag, double dur, int64_t start_tm,
                             int64_t /*end_tm*/, int dis_kind, const std::string& /*uuid_cfg*/,
                             const std::string& uuid_dat, const std::string& mp_id, const std::string& Qvvr_rptname,
                             const std::string& devtype) {
  const std::string key = "monitor." + mp_id + ".DATA";
  const PhaseTexts texts = phase_texts_for(devtype);
  if (mp_id.empty()) {
    ConsoleOut() << "mp_id is null" << '\n';
    return false;
  }
  const std::string phase = qvvr_phase(texts, Qvvr_rptname);
  const std::string report = build_qvvr_report(mag, dur, dis_kind, mp_id, phase, start_tm, uuid_dat);
  ConsoleOut() << report << '\n';

  std::string reply;
  const long status = SendJsonAPI_web(WEB_EVENT, "", report, reply);
  const std::string file_name = mp_id + "-" + FormatTimeForFilename(format_qvvr_start_time(start_tm)) + "-" +
                                std::to_string(dis_kind) + ".txt";
  char buf[1024];
  // An error status is treated as no answer: the service did not take it.
  if (reply.empty() || !http_status_ok(status)) {
    format_log_msg(buf, sizeof buf, "【ERROR】暂态接口无响应,无法上送监测点%s的暂态事件", mp_id.c_str());
    log_error(key.c_str(), buf);
    ConsoleOut() << "qvvr send fail ,store in local" << '\n';
    store_qvvr_report(file_name, report);
    return true;
  }
  if (!nlohmann::json::accept(reply)) {
    format_log_msg(buf, sizeof buf, "【ERROR】暂态接口响应异常,无法上送监测点%s的暂态事件", mp_id.c_str());
    log_error(key.c_str(), buf);
    ConsoleOut() << "qvvr send fail ,store in local" << '\n';
    store_qvvr_report(file_name, report);
  }
  scanAndResendOfflineFiles(qvvr_cache_dir());
  ConsoleOut() << "current qvvr handle response" << '\n';
  handleCommentResponse(reply);
  return false;
}

void qvvr_test() {
  transfer_json_qvvr_data(1, 123456789, 220.0, 180.0, 1730894400, 1730894580, 1210001, "/comtrade/", "/comtrade/",
                          "qvvrtest123", "unknow", "01");
}

}  // namespace role
