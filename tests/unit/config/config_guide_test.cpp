// The operator's guide and the shipped sample front.cfg against the key
// table of the code: a key added, renamed or given another default in one
// place and not in the others fails here.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "core/config.h"
#include "support/fake_console.h"

namespace {

const std::string kGuide = std::string(PROJECT_ROOT) + "/docs/operations.md";
const std::string kSample = std::string(PROJECT_ROOT) + "/packaging/front.cfg";

// "Section.Key" -> default as the code holds it at start ("" for empty).
std::map<std::string, std::string> code_defaults() {
  std::map<std::string, std::string> out;
  for (const SettingInfo& s : setting_table()) out[s.key] = s.value;
  return out;
}

struct GuideRow {
  std::string default_value;  // "" for "empty"
  std::string required;       // the required column as written
};

// "Section.Key" -> the default and required columns of the guide's key table.
std::map<std::string, GuideRow> guide_rows() {
  std::ifstream in(kGuide);
  EXPECT_TRUE(in) << kGuide;
  std::map<std::string, GuideRow> out;
  const std::regex row(R"(^\| `([^`]+)` \| (\w+) \| (empty|`([^`]*)`) \| ([^|]+) \|)");
  std::string line;
  bool in_table = false;
  while (std::getline(in, line)) {
    if (line.rfind("## ", 0) == 0) in_table = line == "## front.cfg keys";
    std::smatch m;
    if (!in_table || !std::regex_search(line, m, row)) continue;
    const std::string key = m[2].str() + "." + m[1].str();
    EXPECT_EQ(out.count(key), 0u) << "listed twice: " << key;
    out[key] = GuideRow{m[3] == "empty" ? "" : m[4].str(), m[5].str()};
  }
  return out;
}

std::map<std::string, std::string> guide_defaults() {
  std::map<std::string, std::string> out;
  for (const auto& [key, row] : guide_rows()) out[key] = row.default_value;
  return out;
}

TEST(OperatorGuide, ListsEveryKeyWithItsSectionAndDefault) {
  const auto code = code_defaults();
  const auto guide = guide_defaults();
  for (const auto& [key, value] : code) {
    auto it = guide.find(key);
    if (it == guide.end()) {
      ADD_FAILURE() << key << " is missing from the guide's key table";
      continue;
    }
    EXPECT_EQ(it->second, value) << key << ": default in the guide differs from the code";
  }
  for (const auto& [key, value] : guide) {
    EXPECT_EQ(code.count(key), 1u) << key << " is in the guide but is no setting";
  }
}

// "yes" in the guide is exactly what the programs name at start when it is
// empty; "yes (velmora)" what only the program with device links needs.
TEST(OperatorGuide, RequiredColumnIsWhatTheProgramsWarnAbout) {
  std::map<std::string, std::string> warned;
  for (const RequiredSetting& r : required_settings()) warned[r.key] = r.device_links_only ? "yes (velmora)" : "yes";
  for (const auto& [key, row] : guide_rows()) {
    const auto it = warned.find(key);
    if (it == warned.end()) {
      EXPECT_EQ(row.required.rfind("yes", 0), std::string::npos) << key << " is required in the guide only";
    } else {
      EXPECT_EQ(row.required, it->second) << key;
    }
  }
  for (const auto& [key, required] : warned) EXPECT_EQ(guide_rows().count(key), 1u) << key;
}

TEST(OperatorGuide, SampleSetsEveryKeyAndLoadsWithoutWarnings) {
  std::ifstream in(kSample);
  ASSERT_TRUE(in) << kSample;
  std::set<std::string> in_sample;
  std::string line, section;
  while (std::getline(in, line)) {
    trim(line);
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    if (line.front() == '[') {
      section = line.substr(1, line.size() - 2);
      continue;
    }
    std::string key = line.substr(0, line.find('='));
    trim(key);
    in_sample.insert(section + "." + key);
  }
  for (const auto& [key, value] : code_defaults()) EXPECT_EQ(in_sample.count(key), 1u) << key << " not in the sample";

  // Loading it changes the settings: restore every one afterwards.
  std::map<std::string, std::string> before = code_defaults();
  {
    FakeConsoleSink console;
    loadConfig(kSample);
    EXPECT_EQ(console.err(), "");
  }
  // Put the start values back, through a file that sets each key to it.
  std::string restore;
  std::string current;
  for (const SettingInfo& s : setting_table()) {
    const std::string sec = s.key.substr(0, s.key.find('.'));
    if (sec != current) restore += "[" + (current = sec) + "]\n";
    restore += s.key.substr(s.key.find('.') + 1) + " = \"" + before[s.key] + "\"\n";
  }
  const std::string tmp = ::testing::TempDir() + "restore.cfg";
  std::ofstream(tmp) << restore;
  loadConfig(tmp);
  EXPECT_EQ(code_defaults(), before);
}

}  // namespace
