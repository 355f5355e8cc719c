// web_driver: runs one web-service operation of the front against a real
// HTTP service, for the process-level tests. The installation root holds
// config/front.cfg with the endpoint settings.
//
//   web_driver ROOT model TYPE [delta]     fetch, download and parse one model
//   web_driver ROOT qvvr DEV CPU MS KIND   post one event report (wave path empty)
//   web_driver ROOT qvvrtest               post the fixed test report
//   web_driver ROOT upload LOCAL REMOTE    upload one file, print the wave path
//
// The model summary is printed as "MODEL <key>=<value>" lines.
#include <cstdlib>
#include <iostream>
#include <string>

#include "core/config.h"
#include "core/ledger_records.h"
#include "core/process_globals.h"
#include "events/event_report_queue.h"
#include "ledger/device_model.h"
#include "ledger/icd_models.h"
#include "ledger/web_client.h"

namespace {

void print_model(const char* which, const Xmldata& m) {
  const std::string p = std::string("MODEL ") + which + ".";
  std::cout << p << "id=" << m.xmlbase.MODEL_ID << "\n";
  std::cout << p << "ied=" << m.xmlcfg.IEDname << "\n";
  std::cout << p << "soe=" << m.xmlcfg.SOEList.size() << "\n";
  std::cout << p << "topics=" << m.topicList.size() << "\n";
  for (const CTopic& t : m.topicList) {
    for (const CDataType& dt : t.DataTypeList) {
      std::cout << p << t.strTopic << ".basecount=" << dt.BaseFlag1 << "/" << dt.BaseFlag0 << "\n";
      for (const CMonitor& mon : dt.MonitorList) {
        for (const CItem& item : mon.ItemList) {
          std::string seqs;
          size_t values = 0;
          for (const CSequence& s : item.SequenceList) {
            seqs += s.strSeq;
            values += s.DataValueList.size();
          }
          std::cout << p << t.strTopic << "." << mon.strMonitor << "." << item.strItemName << "=" << seqs << ":"
                    << values << "\n";
        }
      }
    }
  }
}

int usage() {
  std::cerr << "usage: web_driver ROOT model TYPE [delta] | qvvr DEV CPU MS KIND | qvvrtest | upload LOCAL REMOTE\n";
  return 2;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc < 3) return usage();
  FRONT_PATH = argv[1];
  loadConfig(FRONT_PATH + "/config/front.cfg");
  const std::string cmd = argv[2];

  if (cmd == "model" && argc >= 4) {
    const std::string type = argv[3];
    isdelta_flag = argc >= 5 && std::string(argv[4]) == "delta" ? 1 : 0;
    const std::string id = parse_model_cfg_web_one(type);
    std::cout << "MODEL fetched=" << id << std::endl;
    if (id.empty()) return 1;
    Set_xml_nodeinfo_one(type);
    print_model("star", *xmlinfo_list.at(type));
    if (isdelta_flag == 1) print_model("delta", *xmlinfo_list2.at(type));
    std::cout.flush();
    return 0;
  }
  if (cmd == "qvvr" && argc >= 7) {
    transfer_json_qvvr_data(argv[3], static_cast<uint16_t>(std::atoi(argv[4])), 0.35, 0.12,
                            std::atoll(argv[5]), std::atoi(argv[6]), 1, "");
    return 0;
  }
  if (cmd == "qvvrtest") {
    qvvr_test();
    return 0;
  }
  if (cmd == "upload" && argc >= 5) {
    std::string wavepath;
    const long status = SendFileWeb(WEB_FILEUPLOAD, argv[3], argv[4], wavepath);
    std::cout << "UPLOAD status=" << status << " wavepath=" << wavepath << std::endl;
    return 0;
  }
  return usage();
}
