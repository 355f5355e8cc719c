// quarrin's transient-event report: keyed by the monitoring point, with the
// phase as a letter found from the device model's phase texts. It is posted
// and cached through the main program's one report flow (post_qvvr_report),
// with its own text, cache name and log lines as the flow's hook.
#pragma once

#include <cstdint>
#include <string>

namespace role {

// The four phase texts of a device model's settings.
struct PhaseTexts {
  std::string flag;   // WavePhasicFlag
  std::string a;
  std::string b;
  std::string c;
};

// Copies the phase texts of `devtype`'s model (else the default model's)
// under ledgermtx, which guards the models.
PhaseTexts phase_texts_for(const std::string& devtype);

// "A", "B" or "C" by the first phase text the report name contains (flag
// "1" only), else "unknow".
std::string qvvr_phase(const PhaseTexts& texts, const std::string& report_name);

// The report (keys in byte order, 4-space indent).
std::string build_qvvr_report(double mag, double dur, int dis_kind, const std::string& mp_id,
                              const std::string& phase, int64_t start_tm, const std::string& wave_path);

// Posts one report to Http.WebEvent. True when it was stored because no
// answer came; false otherwise (posted, or refused for an empty point id).
bool transfer_json_qvvr_data(unsigned func_type, int monitor_id, double mag, double dur, int64_t start_tm,
                             int64_t end_tm, int dis_kind, const std::string& uuid_cfg, const std::string& uuid_dat,
                             const std::string& mp_id, const std::string& Qvvr_rptname, const std::string& devtype);

// The test shell's "qvvr" command.
void qvvr_test();

}  // namespace role
