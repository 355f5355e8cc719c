// Settings read once from FRONT_PATH/config/front.cfg at start-up.
//
// Every recognised key lands in one of the process-wide globals below. They
// are written once by loadConfig() before any worker thread exists and read
// without locks afterwards (only the test shell changes G_TEST_NUM and
// G_TEST_TYPE, under its own mutex).
#pragma once

#include <string>
#include <vector>

// Flag
extern std::string FRONT_INST;
extern std::string FRONT_IP;
extern std::string GATEWAY_IP;    // device gateway address, default "127.0.0.1"
extern int GATEWAY_PORT;          // device gateway port, default 1056
// Ledger
extern int IED_COUNT;
extern std::string TERMINAL_STATUS;
extern std::string MONITOR_STATUS;
extern std::string ICD_FLAG;
// Http
extern std::string WEB_DEVICE;
extern std::string WEB_ICD;
extern std::string WEB_EVENT;
extern std::string WEB_FILEUPLOAD;
extern std::string WEB_FILEDOWNLOAD;
extern int UPLOAD_WORKERS;        // waveform uploads at once, default 4
extern int EVENT_POST_WORKERS;    // event reports posted at once, default 4
// Queue
extern std::string BROKER_LIST;
extern std::string TOPIC_RTDATA;
extern std::string TOPIC_STAT;
extern std::string TOPIC_PST;
extern std::string TOPIC_PLT;
extern std::string TOPIC_EVENT;
extern std::string TOPIC_ALARM;
extern std::string TOPIC_SNG;
extern std::string G_ROCKETMQ_TAG;
extern std::string G_ROCKETMQ_KEY;
// RocketMq
extern std::string G_ROCKETMQ_PRODUCER;
extern std::string G_MQPRODUCER_IPPORT;
extern std::string G_MQPRODUCER_ACCESSKEY;
extern std::string G_MQPRODUCER_SECRETKEY;
extern std::string G_LOG_TOPIC;
extern std::string G_LOG_TAG;
extern std::string G_LOG_KEY;
extern std::string G_CONNECT_TOPIC;
extern std::string G_CONNECT_TAG;
extern std::string G_CONNECT_KEY;
extern std::string Heart_Beat_Topic;
extern std::string Heart_Beat_Tag;
extern std::string Heart_Beat_Key;
extern std::string Topic_Reply_Topic;
extern std::string Topic_Reply_Tag;
extern std::string Topic_Reply_Key;
extern std::string G_ROCKETMQ_CONSUMER;
extern std::string G_MQCONSUMER_IPPORT;
extern std::string G_MQCONSUMER_ACCESSKEY;
extern std::string G_MQCONSUMER_SECRETKEY;
extern std::string G_MQCONSUMER_CHANNEL;
extern std::string G_MQCONSUMER_TOPIC_RT;
extern std::string G_MQCONSUMER_TAG_RT;
extern std::string G_MQCONSUMER_KEY_RT;
extern std::string G_MQCONSUMER_TOPIC_UD;
extern std::string G_MQCONSUMER_TAG_UD;
extern std::string G_MQCONSUMER_KEY_UD;
extern std::string G_MQCONSUMER_TOPIC_RC;
extern std::string G_MQCONSUMER_TAG_RC;
extern std::string G_MQCONSUMER_KEY_RC;
extern std::string G_MQCONSUMER_TOPIC_SET;
extern std::string G_MQCONSUMER_TAG_SET;
extern std::string G_MQCONSUMER_KEY_SET;
extern std::string G_MQCONSUMER_TOPIC_LOG;
extern std::string G_MQCONSUMER_TAG_LOG;
extern std::string G_MQCONSUMER_KEY_LOG;
extern std::string G_MQCONSUMER_TOPIC_CLOUD;
extern std::string G_MQCONSUMER_TAG_CLOUD;
extern std::string G_MQCONSUMER_KEY_CLOUD;
extern std::string G_ROCKETMQ_TOPIC_TEST;
extern std::string G_ROCKETMQ_TAG_TEST;
extern std::string G_ROCKETMQ_KEY_TEST;
extern int G_TEST_FLAG;
extern int G_TEST_NUM;
extern int G_TEST_TYPE;
extern int TEST_PORT;
// The send queue's memory bound and the send spool's disk budget, in MiB
// ("RocketMq.SendQueueLimitMiB", "RocketMq.SendSpoolLimitMiB"); a value
// below 1 is said at start and the default holds.
inline constexpr int kDefaultSendQueueLimitMiB = 256;
inline constexpr int kDefaultSendSpoolLimitMiB = 2048;
extern int G_SEND_QUEUE_LIMIT_MIB;
extern int G_SEND_SPOOL_LIMIT_MIB;
extern std::string G_TEST_LIST;
extern std::vector<std::string> TESTARRAY;

// Reads the file into the settings. A line whose key is not a setting, or
// names a setting under another section, and a line that is no section,
// "key = value" or comment, are ignored with one WARN line on standard error
// naming the line number. A number setting whose
// value is not a whole number takes its leading number (0 when there is
// none), with one WARN line saying what it is read as.
// Returns the number of lines that set a setting (of either program), or
// minus the errno when the file cannot be opened (settings unchanged then).
int loadConfig(const std::string& path);

// The refusal of a start whose front.cfg at `path` gave `load_result`
// (loadConfig's): a file that cannot be opened, or one that holds no setting
// (empty, blanks and comments only, or unreadable past its opening), leaves
// a process that cannot do its job. Empty when the file serves.
std::string config_file_refusal(const std::string& path, int load_result);
void printConfig();

// One front.cfg setting: its file key ("Section.Key"), whether it is read as
// a number, and the value it holds now (at start, its default).
struct SettingInfo {
  std::string key;
  bool integer;
  std::string value;
};
// Every setting of the file, in registration order, the ones this program
// does not read included.
std::vector<SettingInfo> setting_table();

// Names once, on standard error, each command topic setting this program
// subscribes that is empty: its subscription is the bare "FrontInst_" topic,
// to which no platform sends, so commands of that kind are not received.
void warn_unset_command_topics();

// A setting without which the program does not do its job, and what
// happens when it is empty.
struct RequiredSetting {
  const char* key;           // "Section.Key"
  bool device_links_only;    // needed only by a program with device links
  const char* when_empty;    // what happens then
};
const std::vector<RequiredSetting>& required_settings();

// Names once, on standard error, each required setting of this program
// that is empty (blank), and what follows from it:
//   【WARN】front.cfg: Flag.FrontInst is empty: <what happens>
void warn_empty_required_settings();

// A whole decimal number as front.cfg's number settings and the command
// line are meant to hold it: an optional sign and digits only, fitting an
// int. False (out unchanged) for anything else.
bool read_whole_int(const std::string& text, int& out);

void trim(std::string& s);
bool is_blank(const std::string& s);
double sGetMsTime();
