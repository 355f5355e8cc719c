// A fixture for tests that record events at monitoring points and post them:
// local time CST-8, a temporary root, the event URL set, a ledger of one
// terminal "T1" whose points have the logical sequence numbers the test
// names, and a web transport that keeps every posted JSON body and answers
// "{}".
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config.h"
#include "core/ledger_records.h"
#include "ledger/web_client.h"
#include "support/scoped_override.h"
#include "support/temp_root.h"

class EventLedgerFixture : public testing::Test {
 protected:
  explicit EventLedgerFixture(std::vector<std::string> point_seqs) : point_seqs_(std::move(point_seqs)) {}

  void SetUp() override {
    setenv("TZ", "CST-8", 1);
    tzset();
    terminal_dev t;
    t.terminal_id = "T1";
    for (const std::string& seq : point_seqs_) {
      ledger_monitor m;
      m.logical_device_seq = seq;
      t.line.push_back(m);
    }
    {
      std::lock_guard lk(ledgermtx);
      terminal_devlist = {t};
    }
    set_json_transport_for_test([this](const std::string&, const std::string&, const std::string& body,
                                       std::string& reply) -> long {
      posted.push_back(nlohmann::json::parse(body));
      reply = "{}";
      return 200;
    });
  }
  void TearDown() override {
    set_json_transport_for_test({});
    std::lock_guard lk(ledgermtx);
    terminal_devlist.clear();
    unsetenv("TZ");
    tzset();
  }
  // The ledger's point `i` of "T1", as the code under test left it.
  static ledger_monitor point(std::size_t i = 0) {
    std::lock_guard lk(ledgermtx);
    return terminal_devlist[0].line[i];
  }

  TempRoot root;
  ScopedOverride<std::string> event_url{WEB_EVENT, "event"};
  std::vector<nlohmann::json> posted;

 private:
  std::vector<std::string> point_seqs_;
};
