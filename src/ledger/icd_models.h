// ICD models: asks the platform's ICD service which model belongs to a
// device type, downloads the model file into FRONT_PATH/dat/<model id>.xml
// and records it in xmlinfo_list (and xmlinfo_list2 for delta wiring).
//
// The model maps are guarded by ledgermtx. A ledger update asks the service
// and downloads without holding it (fetch_icd_model), then puts the model in
// place under it (install_icd_model), so a slow or silent service holds up
// only the update that needs the model. The role program's start-up
// (parse_model_cfg_web) runs before any other thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/ledger_records.h"
#include "core/thread_annotations.h"
#include "ledger/device_model.h"

struct icd_model {
  std::string model_id;       // "id"
  std::string tmnl_type;      // "devType"
  std::string tmnl_type_id;   // "devTypeId"
  std::string tmnl_factory;   // "devFactory"
  std::string file_name;      // "fileName"
  std::string file_path;      // "filePath"
  std::string updatetime;     // "updateTime"
};

using IcdModelMap = std::map<std::string, std::unique_ptr<icd_model>>;

// True for a model id that may name a file: letters, digits, "_", "-" and
// "." only, and not "." or "..".
bool is_valid_model_id(const std::string& id);

// Asks WEB_ICD with `body` (up to three attempts). 0 when a reply was read
// (`models` may be empty), 1 after three failures. `models` is emptied first.
int parse_model_web(IcdModelMap& models, const std::string& body);

// A device type's model as fetched: the model the service named (the
// smallest id it gave for the type), whether its file was downloaded, and
// the model file parsed for star and for delta wiring, ready to be put in
// place.
struct FetchedModel {
  std::string dev_type;
  std::string model_id;   // empty: the service failed or named no model
  std::string file_path;
  std::string file_name;
  std::string updatetime;
  bool recordable = false;   // the record names a model file that may be kept
  bool downloaded = false;
  bool star_parsed = false;
  XmlConfig star_cfg;
  std::vector<CTopic> star_topics;
  bool delta_parsed = false;
  XmlConfig delta_cfg;
  std::vector<CTopic> delta_topics;
};

// Asks the ICD service for the type's model, downloads its file and parses
// it: web requests and file work only, no lock needed or taken.
FetchedModel fetch_icd_model(const std::string& dev_type);

// Records a fetched model in xmlinfo_list (and xmlinfo_list2 when
// isdelta_flag is 1) and, when its file is new or changed, puts its parsed
// trees in place (as Set_xml_nodeinfo_one would parse them). Its model id,
// or an empty text when there is none. The trees are moved out of `model`.
std::string install_icd_model(FetchedModel& model) REQUIRES(ledgermtx);

// fetch_icd_model, then install_icd_model under ledgermtx: its id, or an
// empty text when there is none.
std::string parse_model_cfg_web_one(const std::string& dev_type) EXCLUDES(ledgermtx);

// Fetches and downloads the models of every device type of the ledger. The
// caller holds ledgermtx. 1 when a download threw, otherwise 0.
int parse_model_cfg_web() REQUIRES(ledgermtx);

// Records the model for the type in the model maps and downloads its file
// (replaced only by a complete file that parses as XML).
void download_xml_for_icd(const std::string& model_id, const std::string& tmnl_type,
                          const std::string& file_path, const std::string& file_name,
                          const std::string& updatetime);
