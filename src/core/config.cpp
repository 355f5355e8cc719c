/*
 * Loads front.cfg, a file of [section] headers and key = value lines, into the process-wide
 * setting variables below. Two tables map each "Section.Key" name to the address of its string or
 * int variable. loadConfig, is_registered, key_in_other_section, setting_table and
 * warn_empty_required_settings all search these tables, so a new setting needs both a variable and
 * a table row. loadConfig warns, with the line number, about malformed lines, unknown or misplaced
 * keys and non-numeric ints. It returns the count of registered keys it met, which
 * config_file_refusal turns into a start refusal. printConfig and the warn_ functions run after
 * loading and read what it set.
 */
#include "core/config.h"

#include "core/clock.h"
#include "core/console_sink.h"
#include "core/program_role.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <fstream>
#include <iomanip>
#include <iostream>

std::string FRONT_INST;
std::string FRONT_IP;
// Initial values stay in effect when front.cfg has no line for the key, since loadConfig only
// overwrites variables whose key it meets.
std::string GATEWAY_IP = "127.0.0.1";
int GATEWAY_PORT = 1056;
int IED_COUNT = 300;
int UPLOAD_WORKERS = 4;
int EVENT_POST_WORKERS = 4;
std::string TERMINAL_STATUS;
std::string MONITOR_STATUS;
std::string ICD_FLAG;
std::string WEB_DEVICE;
std::string WEB_ICD;
std::string WEB_EVENT;
std::string WEB_FILEUPLOAD;
std::string WEB_FILEDOWNLOAD;
std::string BROKER_LIST;
std::string TOPIC_RTDATA;
std::string TOPIC_STAT;
std::string TOPIC_PST;
std::string TOPIC_PLT;
std::string TOPIC_EVENT;
std::string TOPIC_ALARM;
std::string TOPIC_SNG;
std::string G_ROCKETMQ_TAG;
std::string G_ROCKETMQ_KEY;
std::string G_ROCKETMQ_PRODUCER;
std::string G_MQPRODUCER_IPPORT;
std::string G_MQPRODUCER_ACCESSKEY;
std::string G_MQPRODUCER_SECRETKEY;
std::string G_LOG_TOPIC;
std::string G_LOG_TAG;
std::string G_LOG_KEY;
std::string G_CONNECT_TOPIC;
std::string G_CONNECT_TAG;
std::string G_CONNECT_KEY;
std::string Heart_Beat_Topic;
std::string Heart_Beat_Tag;
std::string Heart_Beat_Key;
std::string Topic_Reply_Topic;
std::string Topic_Reply_Tag;
std::string Topic_Reply_Key;
std::string G_ROCKETMQ_CONSUMER;
std::string G_MQCONSUMER_IPPORT;
std::string G_MQCONSUMER_ACCESSKEY;
std::string G_MQCONSUMER_SECRETKEY;
std::string G_MQCONSUMER_CHANNEL;
std::string G_MQCONSUMER_TOPIC_RT;
std::string G_MQCONSUMER_TAG_RT;
std::string G_MQCONSUMER_KEY_RT;
std::string G_MQCONSUMER_TOPIC_UD;
std::string G_MQCONSUMER_TAG_UD;
std::string G_MQCONSUMER_KEY_UD;
std::string G_MQCONSUMER_TOPIC_RC;
std::string G_MQCONSUMER_TAG_RC;
std::string G_MQCONSUMER_KEY_RC;
std::string G_MQCONSUMER_TOPIC_SET;
std::string G_MQCONSUMER_TAG_SET;
std::string G_MQCONSUMER_KEY_SET;
std::string G_MQCONSUMER_TOPIC_LOG;
std::string G_MQCONSUMER_TAG_LOG;
std::string G_MQCONSUMER_KEY_LOG;
std::string G_MQCONSUMER_TOPIC_CLOUD;
std::string G_MQCONSUMER_TAG_CLOUD;
std::string G_MQCONSUMER_KEY_CLOUD;
std::string G_ROCKETMQ_TOPIC_TEST;
std::string G_ROCKETMQ_TAG_TEST;
std::string G_ROCKETMQ_KEY_TEST;
int G_TEST_FLAG = 0;
int G_TEST_NUM = 0;
int G_TEST_TYPE = 0;
int TEST_PORT = 11000;
// The queue and spool limits start from the default constants and can be overridden by
// RocketMq.SendQueueLimitMiB and RocketMq.SendSpoolLimitMiB.
int G_SEND_QUEUE_LIMIT_MIB = kDefaultSendQueueLimitMiB;
int G_SEND_SPOOL_LIMIT_MIB = kDefaultSendSpoolLimitMiB;
std::string G_TEST_LIST;
// TESTARRAY is derived and has no file key. rebuild_test_array fills it from G_TEST_LIST at the
// end of each loadConfig.
std::vector<std::string> TESTARRAY;

namespace {

// A row of the string table: the full "Section.Key" name and the variable it fills.
// key_in_other_section and warn_unknown_key split the name at its first dot, so the section part
// holds no dot.
struct StringKey {
  const char* key;
  std::string* value;
};
// The same for int settings. The value text is converted by leading_int and checked by
// read_whole_int.
struct IntKey {
  const char* key;
  int* value;
};

// Registration order of the file keys.
const StringKey kStringKeys[] = {
    {"Flag.FrontInst", &FRONT_INST},
    {"Flag.FrontIP", &FRONT_IP},
    {"Flag.GatewayIP", &GATEWAY_IP},
    {"Ledger.TerminalStatus", &TERMINAL_STATUS},
    {"Ledger.MonitorStatus", &MONITOR_STATUS},
    {"Ledger.IcdFlag", &ICD_FLAG},
    {"Http.WebDevice", &WEB_DEVICE},
    {"Http.WebIcd", &WEB_ICD},
    {"Http.WebEvent", &WEB_EVENT},
    {"Http.WebFileupload", &WEB_FILEUPLOAD},
    {"Http.WebFiledownload", &WEB_FILEDOWNLOAD},
    {"Queue.BrokerList", &BROKER_LIST},
    {"Queue.RTDataTopic", &TOPIC_RTDATA},
    {"Queue.HisTopic", &TOPIC_STAT},
    {"Queue.PSTTopic", &TOPIC_PST},
    {"Queue.PLTTopic", &TOPIC_PLT},
    {"Queue.EventTopic", &TOPIC_EVENT},
    {"Queue.AlmTopic", &TOPIC_ALARM},
    {"Queue.SngTopic", &TOPIC_SNG},
    {"Queue.QUEUE_TAG", &G_ROCKETMQ_TAG},
    {"Queue.QUEUE_KEY", &G_ROCKETMQ_KEY},
    {"RocketMq.producer", &G_ROCKETMQ_PRODUCER},
    {"RocketMq.Ipport", &G_MQPRODUCER_IPPORT},
    {"RocketMq.AccessKey", &G_MQPRODUCER_ACCESSKEY},
    {"RocketMq.SecretKey", &G_MQPRODUCER_SECRETKEY},
    {"RocketMq.LOGTopic", &G_LOG_TOPIC},
    {"RocketMq.LOGTag", &G_LOG_TAG},
    {"RocketMq.LOGKey", &G_LOG_KEY},
    {"RocketMq.CONNECTTopic", &G_CONNECT_TOPIC},
    {"RocketMq.CONNECTTag", &G_CONNECT_TAG},
    {"RocketMq.CONNECTKey", &G_CONNECT_KEY},
    {"RocketMq.Heart_Beat_Topic", &Heart_Beat_Topic},
    {"RocketMq.Heart_Beat_Tag", &Heart_Beat_Tag},
    {"RocketMq.Heart_Beat_Key", &Heart_Beat_Key},
    {"RocketMq.Topic_Reply_Topic", &Topic_Reply_Topic},
    {"RocketMq.Topic_Reply_Tag", &Topic_Reply_Tag},
    {"RocketMq.Topic_Reply_Key", &Topic_Reply_Key},
    {"RocketMq.consumer", &G_ROCKETMQ_CONSUMER},
    {"RocketMq.ConsumerIpport", &G_MQCONSUMER_IPPORT},
    {"RocketMq.ConsumerAccessKey", &G_MQCONSUMER_ACCESSKEY},
    {"RocketMq.ConsumerSecretKey", &G_MQCONSUMER_SECRETKEY},
    {"RocketMq.ConsumerChannel", &G_MQCONSUMER_CHANNEL},
    {"RocketMq.ConsumerTopicRT", &G_MQCONSUMER_TOPIC_RT},
    {"RocketMq.ConsumerTagRT", &G_MQCONSUMER_TAG_RT},
    {"RocketMq.ConsumerKeyRT", &G_MQCONSUMER_KEY_RT},
    {"RocketMq.ConsumerTopicUD", &G_MQCONSUMER_TOPIC_UD},
    {"RocketMq.ConsumerTagUD", &G_MQCONSUMER_TAG_UD},
    {"RocketMq.ConsumerKeyUD", &G_MQCONSUMER_KEY_UD},
    {"RocketMq.ConsumerTopicRC", &G_MQCONSUMER_TOPIC_RC},
    {"RocketMq.ConsumerTagRC", &G_MQCONSUMER_TAG_RC},
    {"RocketMq.ConsumerKeyRC", &G_MQCONSUMER_KEY_RC},
    {"RocketMq.ConsumerTopicSET", &G_MQCONSUMER_TOPIC_SET},
    {"RocketMq.ConsumerTagSET", &G_MQCONSUMER_TAG_SET},
    {"RocketMq.ConsumerKeySET", &G_MQCONSUMER_KEY_SET},
    {"RocketMq.ConsumerTopicLOG", &G_MQCONSUMER_TOPIC_LOG},
    {"RocketMq.ConsumerTagLOG", &G_MQCONSUMER_TAG_LOG},
    {"RocketMq.ConsumerKeyLOG", &G_MQCONSUMER_KEY_LOG},
    {"RocketMq.ConsumerTopicCLOUD", &G_MQCONSUMER_TOPIC_CLOUD},
    {"RocketMq.ConsumerTagCLOUD", &G_MQCONSUMER_TAG_CLOUD},
    {"RocketMq.ConsumerKeyCLOUD", &G_MQCONSUMER_KEY_CLOUD},
    {"RocketMq.Topic_Test", &G_ROCKETMQ_TOPIC_TEST},
    {"RocketMq.Tag_Test", &G_ROCKETMQ_TAG_TEST},
    {"RocketMq.Key_Test", &G_ROCKETMQ_KEY_TEST},
    {"RocketMq.TestList", &G_TEST_LIST},
};

// loadConfig searches the string table first, so a name listed in both tables would only ever be
// set as a string.
const IntKey kIntKeys[] = {
    {"Flag.GatewayPort", &GATEWAY_PORT},
    {"Ledger.IedCount", &IED_COUNT},
    {"Http.UploadWorkers", &UPLOAD_WORKERS},
    {"Http.EventPostWorkers", &EVENT_POST_WORKERS},
    {"RocketMq.Testflag", &G_TEST_FLAG},
    {"RocketMq.Testnum", &G_TEST_NUM},
    {"RocketMq.Testtype", &G_TEST_TYPE},
    {"RocketMq.TestPort", &TEST_PORT},
    {"RocketMq.SendQueueLimitMiB", &G_SEND_QUEUE_LIMIT_MIB},
    {"RocketMq.SendSpoolLimitMiB", &G_SEND_SPOOL_LIMIT_MIB},
};

// Leading number of a value as the standard string-to-int conversion reads
// it; 0 when there is none or it does not fit an int.
int leading_int(const std::string& value) {
  // stoi skips leading blanks and stops at the first non-digit, so "8080abc" gives 8080. "abc"
  // throws invalid_argument and "99999999999" throws out_of_range; both are caught and give 0.
  try {
    return std::stoi(value);
  } catch (const std::exception&) {
    return 0;
  }
}

// "GatewayPort = abc" is read as 0: a port, a count or a switch the
// operator did not mean. Said, with the number it is read as.
void warn_not_a_number(int line_no, const std::string& full, const std::string& value, int read_as) {
  // read_as is the value already stored in the variable, so the line tells the operator what the
  // process will actually use.
  console_error("【WARN】front.cfg line " + std::to_string(line_no) + ": " + full + " = \"" + value +
                "\" is not a whole number; it is read as " + std::to_string(read_as));
}

// Splits G_TEST_LIST on commas, trimming each item and dropping empty ones. For example " a, ,b,"
// gives [a, b], and an empty list gives an empty array.
void rebuild_test_array() {
  TESTARRAY.clear();
  size_t start = 0;
  while (true) {
    size_t comma = G_TEST_LIST.find(',', start);
    // For the last item comma is npos, so substr takes the rest of the string; otherwise it takes
    // the text up to the comma.
    std::string item = G_TEST_LIST.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    trim(item);
    if (!item.empty()) TESTARRAY.push_back(item);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
}

// The registered key of that name under another section, or null.
const char* key_in_other_section(const std::string& name) {
  // Compares only the part after the first dot. It is called only for names that are not
  // registered, so a match here means the key exists under a different section.
  const auto other = [&](const char* registered) {
    const char* dot = std::strchr(registered, '.');
    return dot != nullptr && name == dot + 1;
  };
  // The first match wins, with the string table searched before the int table.
  for (const auto& k : kStringKeys) {
    if (other(k.key)) return k.key;
  }
  for (const auto& k : kIntKeys) {
    if (other(k.key)) return k.key;
  }
  return nullptr;
}

// A key that is no setting is most often a misspelling or a key under the
// wrong section header; either way the setting the operator meant keeps its
// default, so it is named rather than ignored silently.
void warn_unknown_key(int line_no, const std::string& section, const std::string& key) {
  std::string text = "【WARN】front.cfg line " + std::to_string(line_no) + ": ";
  const char* elsewhere = key_in_other_section(key);
  // Before any header the section is empty, and the text says "before any section" instead of
  // showing empty brackets.
  const std::string where = section.empty() ? "before any section" : "in [" + section + "]";
  if (elsewhere != nullptr) {
    // right is the registered key's section, the text before its dot: "Flag" for
    // "Flag.GatewayPort".
    const std::string right(elsewhere, std::strchr(elsewhere, '.'));
    text += "key \"" + key + "\" " + where + " belongs in [" + right + "]; ignored";
  } else {
    text += "unknown key \"" + key + "\" " + where + "; ignored";
  }
  console_error(text);
}

// "FrontInst: x" or "[Http" would otherwise vanish without a word.
void warn_malformed_line(int line_no, const std::string& line) {
  constexpr std::size_t kShown = 80;
  std::string shown = line;
  if (shown.size() > kShown) {
    std::size_t end = kShown;
    while (end > 0 && (static_cast<unsigned char>(shown[end]) & 0xC0) == 0x80) --end;  // whole characters
    shown = shown.substr(0, end) + "...";
  }
  console_error("【WARN】front.cfg line " + std::to_string(line_no) + ": \"" + shown +
                "\" is no section, key = value or comment; ignored");
}

// Exact, case-sensitive match on the full "Section.Key" name.
bool is_registered(const std::string& full) {
  for (const auto& k : kStringKeys) {
    if (full == k.key) return true;
  }
  for (const auto& k : kIntKeys) {
    if (full == k.key) return true;
  }
  return false;
}

// Printed in place of the two secret keys whatever their value, so printConfig's output never
// carries them; the access keys are printed as they are.
constexpr const char* kSecretMask = "******";

void print_line(const char* name, const std::string& value) {
  ConsoleOut() << std::left << std::setw(30) << name << " = " << value << "\n";
}
void print_line(const char* name, int value) { print_line(name, std::to_string(value)); }

}  // namespace

// Stringizes the argument, so the printed label is the C++ variable name, not the file key.
#define PRINT_SETTING(g) print_line(#g, g)

int loadConfig(const std::string& path) {
  // errno is cleared first, so a failed open that sets no errno is reported as EIO rather than as
  // a stale code.
  errno = 0;
  std::ifstream in(path);
  if (!in) {
    const int open_errno = errno != 0 ? errno : EIO;
    ConsoleErr() << "无法打开配置文件： " << path << "\n";
    // Returns a negative errno, which callers can tell apart from the zero-or-more count of a file
    // that opened.
    return -open_errno;
  }
  int settings = 0;
  std::string section;
  std::string line;
  int line_no = 0;
  while (std::getline(in, line)) {
    ++line_no;
    trim(line);
    // A comment is only a line whose first non-blank character is ';' or '#'. A ';' after a value
    // stays part of the value.
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    // A header needs both brackets. "[Http" falls through to the '=' test and is reported as
    // malformed. The current section lasts until the next header.
    if (line.front() == '[' && line.back() == ']') {
      section = line.substr(1, line.size() - 2);
      trim(section);
      continue;
    }
    // Splits at the first '=', so a value may contain '=' itself: "a=b=c" gives key "a" and value
    // "b=c".
    size_t eq = line.find('=');
    if (eq == std::string::npos) {
      warn_malformed_line(line_no, line);
      continue;
    }
    std::string key = line.substr(0, eq);
    std::string value = line.substr(eq + 1);
    trim(key);
    trim(value);
    // Removes one pair of surrounding double quotes. The size check leaves a lone '"' as it is.
    if (value.size() > 1 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    // Before any header the name becomes ".Key", which no row matches, so it gets the unknown-key
    // warning.
    const std::string full = section + "." + key;
    if (!is_registered(full)) {
      warn_unknown_key(line_no, section, key);
      continue;
    }
    // Every registered key is counted, including the other program's settings and repeated keys
    // (the last value wins). A file holding only the other program's settings is therefore not
    // refused as empty.
    ++settings;
    // A setting of the other program (one front.cfg serves both): no warning.
    if (!program_role().knows_setting(full)) continue;
    bool found = false;
    for (const auto& k : kStringKeys) {
      if (full == k.key) {
        *k.value = value;
        found = true;
        break;
      }
    }
    if (found) continue;
    for (const auto& k : kIntKeys) {
      if (full == k.key) {
        *k.value = leading_int(value);
        if (int whole = 0; !read_whole_int(value, whole)) warn_not_a_number(line_no, full, value, *k.value);
        break;
      }
    }
  }
  // This runs even when the file has no TestList line, so TESTARRAY always matches G_TEST_LIST
  // after a load.
  rebuild_test_array();
  return settings;
}

// An empty result means the start may go on. A negative load_result is loadConfig's -errno, turned
// back into strerror text here.
std::string config_file_refusal(const std::string& path, int load_result) {
  if (load_result < 0) {
    return "【ERROR】" + path + " cannot be read (" + std::strerror(-load_result) +
           "): without its settings the process does not start";
  }
  // Zero means the file opened but held no registered key; unknown or malformed lines do not
  // count.
  if (load_result == 0) {
    return "【ERROR】" + path +
           " holds no setting (it is empty, or blanks and comments only): without its settings the process does "
           "not start";
  }
  return {};
}

void printConfig() {
  console_line("------- Loaded Configuration -------\n");
  console_line("\n// 前置区分 —— 通用\n");
  PRINT_SETTING(IED_COUNT);
  PRINT_SETTING(FRONT_INST);
  PRINT_SETTING(FRONT_IP);
  PRINT_SETTING(GATEWAY_IP);
  PRINT_SETTING(GATEWAY_PORT);

  console_line("\n// 消息队列 —— 通用\n");
  PRINT_SETTING(BROKER_LIST);
  PRINT_SETTING(TOPIC_STAT);
  PRINT_SETTING(TOPIC_PST);
  PRINT_SETTING(TOPIC_PLT);
  PRINT_SETTING(TOPIC_EVENT);
  PRINT_SETTING(TOPIC_ALARM);
  PRINT_SETTING(TOPIC_SNG);
  PRINT_SETTING(TOPIC_RTDATA);

  console_line("\n// MQ —— 生产者\n");
  PRINT_SETTING(G_ROCKETMQ_PRODUCER);
  PRINT_SETTING(G_MQPRODUCER_IPPORT);
  PRINT_SETTING(G_MQPRODUCER_ACCESSKEY);
  print_line("G_MQPRODUCER_SECRETKEY", kSecretMask);
  PRINT_SETTING(G_LOG_TOPIC);
  PRINT_SETTING(G_LOG_TAG);
  PRINT_SETTING(G_LOG_KEY);
  PRINT_SETTING(G_CONNECT_TOPIC);
  PRINT_SETTING(G_CONNECT_TAG);
  PRINT_SETTING(G_CONNECT_KEY);

  console_line("\n// MQ —— 心跳 & 响应\n");
  PRINT_SETTING(Heart_Beat_Topic);
  PRINT_SETTING(Heart_Beat_Tag);
  PRINT_SETTING(Heart_Beat_Key);
  PRINT_SETTING(Topic_Reply_Topic);
  PRINT_SETTING(Topic_Reply_Tag);
  PRINT_SETTING(Topic_Reply_Key);

  console_line("\n// MQ —— 消费者\n");
  PRINT_SETTING(G_ROCKETMQ_CONSUMER);
  PRINT_SETTING(G_MQCONSUMER_IPPORT);
  PRINT_SETTING(G_MQCONSUMER_ACCESSKEY);
  print_line("G_MQCONSUMER_SECRETKEY", kSecretMask);
  PRINT_SETTING(G_MQCONSUMER_CHANNEL);

  console_line("\n// MQ —— 主题细分类\n");
  PRINT_SETTING(G_MQCONSUMER_TOPIC_RT);
  PRINT_SETTING(G_MQCONSUMER_TAG_RT);
  PRINT_SETTING(G_MQCONSUMER_KEY_RT);
  PRINT_SETTING(G_MQCONSUMER_TOPIC_UD);
  PRINT_SETTING(G_MQCONSUMER_TAG_UD);
  PRINT_SETTING(G_MQCONSUMER_KEY_UD);
  PRINT_SETTING(G_MQCONSUMER_TOPIC_RC);
  PRINT_SETTING(G_MQCONSUMER_TAG_RC);
  PRINT_SETTING(G_MQCONSUMER_KEY_RC);
  PRINT_SETTING(G_MQCONSUMER_TOPIC_SET);
  PRINT_SETTING(G_MQCONSUMER_TAG_SET);
  PRINT_SETTING(G_MQCONSUMER_KEY_SET);
  PRINT_SETTING(G_MQCONSUMER_TOPIC_LOG);
  PRINT_SETTING(G_MQCONSUMER_TAG_LOG);
  PRINT_SETTING(G_MQCONSUMER_KEY_LOG);

  console_line("\n// MQ —— 测试用主题 & 参数\n");
  PRINT_SETTING(G_ROCKETMQ_TOPIC_TEST);
  PRINT_SETTING(G_ROCKETMQ_TAG_TEST);
  PRINT_SETTING(G_ROCKETMQ_KEY_TEST);
  PRINT_SETTING(G_TEST_FLAG);
  PRINT_SETTING(G_TEST_NUM);
  PRINT_SETTING(G_TEST_TYPE);
  PRINT_SETTING(TEST_PORT);
  PRINT_SETTING(G_SEND_QUEUE_LIMIT_MIB);
  PRINT_SETTING(G_SEND_SPOOL_LIMIT_MIB);
  PRINT_SETTING(G_TEST_LIST);
  ConsoleOut testarray;
  testarray << std::left << std::setw(30) << "TESTARRAY" << " = [";
  for (size_t i = 0; i < TESTARRAY.size(); ++i) {
    if (i) testarray << ", ";
    testarray << TESTARRAY[i];
  }
  testarray << "]\n";

  console_line("\n// 终端 & 监测点状态筛选\n");
  PRINT_SETTING(TERMINAL_STATUS);
  PRINT_SETTING(MONITOR_STATUS);
  PRINT_SETTING(ICD_FLAG);

  console_line("\n// Web 接口\n");
  PRINT_SETTING(WEB_DEVICE);
  PRINT_SETTING(WEB_ICD);
  PRINT_SETTING(WEB_EVENT);
  PRINT_SETTING(EVENT_POST_WORKERS);
  PRINT_SETTING(WEB_FILEUPLOAD);
  PRINT_SETTING(WEB_FILEDOWNLOAD);
  PRINT_SETTING(UPLOAD_WORKERS);
  console_line("-------------------------------------\n");
}

#undef PRINT_SETTING

// Stricter than leading_int: it accepts only an optional sign followed by at least one digit, with
// no blanks. "", "+" and "12a" fail, and a number beyond int range fails through stoi's
// out_of_range. out is written only on success.
bool read_whole_int(const std::string& text, int& out) {
  // digits is the index where the digits must start: 1 after a sign, otherwise 0.
  const std::size_t digits = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
  if (digits == text.size()) return false;
  for (std::size_t k = digits; k < text.size(); ++k) {
    if (!std::isdigit(static_cast<unsigned char>(text[k]))) return false;
  }
  try {
    out = std::stoi(text);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Trims in place using isspace. An all-blank string becomes empty because b reaches e. A string
// with nothing to trim returns without copying.
void trim(std::string& s) {
  size_t b = 0;
  while (b < s.size() && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  size_t e = s.size();
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  if (b == 0 && e == s.size()) return;
  s = s.substr(b, e - b);
}

// An empty string also counts as blank, so warn_empty_required_settings treats whitespace-only and
// empty values alike.
bool is_blank(const std::string& s) {
  for (unsigned char c : s) {
    if (!std::isspace(c)) return false;
  }
  return true;
}

// Wall-clock milliseconds since the epoch, read through process_clock, so a test clock moves this
// value too.
double sGetMsTime() {
  using namespace std::chrono;
  return static_cast<double>(duration_cast<milliseconds>(process_clock().wall_now().time_since_epoch()).count());
}

// A snapshot of every registered setting with its current value as text, strings first and then
// ints, in table order. The second field is true for int settings.
std::vector<SettingInfo> setting_table() {
  std::vector<SettingInfo> out;
  for (const auto& k : kStringKeys) out.push_back({k.key, false, *k.value});
  for (const auto& k : kIntKeys) out.push_back({k.key, true, std::to_string(*k.value)});
  return out;
}

// Warns once for each command topic that this program consumes but front.cfg leaves empty. Topics
// whose taken flag is false are skipped even when empty.
void warn_unset_command_topics() {
  const ProgramRole& role = program_role();
  const struct {
    const char* key;
    const std::string& topic;
    const char* kind;
    // taken says whether this program subscribes to that kind. The UD, SET and LOG topics are
    // taken by every role.
    bool taken;
  } commands[] = {
      {"RocketMq.ConsumerTopicRT", G_MQCONSUMER_TOPIC_RT, "real-time", role.subscribes_realtime()},
      {"RocketMq.ConsumerTopicUD", G_MQCONSUMER_TOPIC_UD, "ledger-update", true},
      {"RocketMq.ConsumerTopicRC", G_MQCONSUMER_TOPIC_RC, "recall", role.subscribes_recall()},
      {"RocketMq.ConsumerTopicSET", G_MQCONSUMER_TOPIC_SET, "process-control", true},
      {"RocketMq.ConsumerTopicLOG", G_MQCONSUMER_TOPIC_LOG, "log", true},
      {"RocketMq.ConsumerTopicCLOUD", G_MQCONSUMER_TOPIC_CLOUD, "cloud-control",
       role.knows_setting("RocketMq.ConsumerTopicCLOUD")},
  };
  for (const auto& c : commands) {
    if (!c.taken || !c.topic.empty()) continue;
    console_error(std::string("【WARN】front.cfg: ") + c.key + " is empty: " + c.kind +
                  " commands are not received");
  }
}

const std::vector<RequiredSetting>& required_settings() {
  // Built once on the first call. The bool marks settings checked only in a program that links
  // devices, and the text says what goes wrong when the setting is empty.
  static const std::vector<RequiredSetting> table = {
      {"Flag.FrontInst", false,
       "commands are subscribed on \"_<topic>\" topics no platform sends to, and replies, heartbeats and log "
       "records name no front instance"},
      {"Flag.FrontIP", false, "the ledger request names no front address, so the web service cannot tell this "
                              "front's terminals"},
      {"Flag.GatewayIP", true, "no terminal link can connect"},
      {"Ledger.TerminalStatus", false, "the ledger request carries no runFlag and the web service refuses it"},
      {"Http.WebDevice", false, "no ledger is fetched: start-up waits for the ledger cache in dat/ledger/"},
      {"Http.WebIcd", false, "device models are not fetched: etc/Default_Config.xml is used"},
      {"Http.WebFiledownload", false, "device model files are not downloaded: etc/Default_Config.xml is used"},
      {"Http.WebEvent", true, "event reports are not delivered; they wait in dat/qvvr/"},
      {"Http.WebFileupload", true, "waveform files and files the platform asks for are not uploaded"},
      {"Queue.RTDataTopic", true, "real-time data messages are dropped"},
      {"Queue.HisTopic", true, "statistics messages are dropped"},
      {"RocketMq.producer", false, "the producer cannot start: nothing is published"},
      {"RocketMq.Ipport", false, "the producer has no name server: nothing is published"},
      {"RocketMq.Heart_Beat_Topic", false, "heartbeats are dropped"},
      {"RocketMq.Topic_Reply_Topic", false, "command acknowledgements and replies are dropped"},
      {"RocketMq.ConsumerIpport", false, "the command consumer has no name server: no command is received"},
  };
  return table;
}

void warn_empty_required_settings() {
  const ProgramRole& role = program_role();
  for (const RequiredSetting& r : required_settings()) {
    if (r.device_links_only && !role.links_devices()) continue;
    const StringKey* setting = nullptr;
    // A linear search of the string table; the last matching row wins. A key found in neither
    // table, such as an int key, leaves setting null and is skipped below.
    for (const auto& k : kStringKeys) {
      if (std::strcmp(k.key, r.key) == 0) setting = &k;
    }
    if (setting == nullptr || !is_blank(*setting->value)) continue;
    console_error(std::string("【WARN】front.cfg: ") + r.key + " is empty: " + r.when_empty);
  }
}
