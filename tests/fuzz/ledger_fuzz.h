// A small ledger for the harnesses: what every input starts from.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/ledger_records.h"

namespace fuzz {

// Three terminals of this process with a few points each.
inline std::vector<terminal_dev> small_ledger() {
  std::vector<terminal_dev> out;
  const char* ids[] = {"T1", "T2", "T3"};
  const char* macs[] = {"00-1A-2B-3C-4D-5E", "aabbccddeeff", "10.0.0.3"};
  for (int i = 0; i < 3; ++i) {
    terminal_dev t;
    t.terminal_id = ids[i];
    t.addr_str = macs[i];
    t.processNo = "2";
    t.dev_type = "PQ";
    for (int j = 1; j <= 2 + i; ++j) {
      ledger_monitor p;
      p.monitor_id = "P" + std::to_string(i + 1) + std::to_string(j);
      p.terminal_id = t.terminal_id;
      p.logical_device_seq = std::to_string(j);
      p.terminal_connect = "0";
      t.line.push_back(p);
    }
    out.push_back(t);
  }
  return out;
}

inline void reset_ledger() {
  std::lock_guard<std::mutex> lock(ledgermtx);
  terminal_devlist = small_ledger();
}

}  // namespace fuzz
