// ICD models: asks the platform's ICD service which model belongs to a
// device type, downloads the model file into FRONT_PATH/dat/<model id>.xml
// and records it in xmlinfo_list (and xmlinfo_list2 for delta wiring).
//
// Runs on the ledger-update thread under ledgermtx (and at start-up in the
// role program); the model maps have no lock of their own.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "core/ledger_records.h"
#include "core/thread_annotations.h"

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

// Fetches and downloads the model of one device type; its id, or an empty
// text when there is none.
std::string parse_model_cfg_web_one(const std::string& dev_type);

// Fetches and downloads the models of every device type of the ledger. The
// caller holds ledgermtx. 1 when a download threw, otherwise 0.
int parse_model_cfg_web() REQUIRES(ledgermtx);

// Records the model for the type in the model maps and downloads its file
// (replaced only by a complete file that parses as XML).
void download_xml_for_icd(const std::string& model_id, const std::string& tmnl_type,
                          const std::string& file_path, const std::string& file_name,
                          const std::string& updatetime);
