// Parsers of the platform's commands. Each unpacks the envelope (a JSON
// object whose string member "messageBody" holds the command as JSON text),
// checks the command's members, acknowledges it (step "1") and, for process
// control, log control and ledger updates, executes it. Console and log
// texts are the platform's operators' own.
#pragma once

#include <string>

// Real-time data: true when the five members were read (the out-parameters
// are meaningful only then); acknowledges when the command has a string guid.
bool parseJsonMessageRT(const std::string& body, std::string& devSeries, unsigned short& line, bool& realData,
                        bool& soeData, int& limit);
// The role program's form: "line" is the monitoring point id, a JSON string
// (a number there is a type error).
bool parseJsonMessageRT(const std::string& body, std::string& devSeries, std::string& line, bool& realData,
                        bool& soeData, int& limit);

// Recall: the "data" array as compact JSON text, or an empty text on any
// failure. Acknowledges as soon as the guid is read. `guid` receives it.
std::string parseJsonMessageRC(const std::string& inputJson, std::string& guid);

// Process control: false when malformed, true otherwise (also when not for
// this process or not executable). A "delete" schedules the end of the
// process (see process_exit.h) and returns.
bool parseJsonMessageSET(const std::string& json_str);

// Log control: the same contract.
bool parseJsonMessageLOG(const std::string& json_str);

// Ledger update: false when malformed (nothing written, nothing
// acknowledged), true otherwise. Every terminal of the command is checked
// before the first file is written into `output_dir`.
bool parseJsonMessageUD(const std::string& json_str, const std::string& output_dir);
