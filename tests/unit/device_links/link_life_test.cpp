// The life of links without a gateway: a refused connect waits for its
// back-off, and stopping the loop closes every link in whatever state it is.
#include <gtest/gtest.h>

#include <dirent.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include <fstream>
#include <mutex>
#include <sstream>

#include "core/config.h"
#include "core/ledger_records.h"
#include "log/log.h"
#include "device/client_manager.h"
#include "device/link_loop.h"
#include "support/fake_console.h"
#include "support/scoped_override.h"
#include "support/temp_root.h"

namespace {

using namespace std::chrono_literals;

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A loopback port on which nothing listens.
int closed_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(LinkLife, RefusedConnectWaitsTwentySecondsAndStopEndsTheLoop) {
  ScopedOverride ip(GATEWAY_IP, std::string("127.0.0.1"));
  ScopedOverride port(GATEWAY_PORT, closed_port());
  std::vector<DeviceInfo> devices(3);
  for (int i = 0; i < 3; ++i) {
    devices[static_cast<std::size_t>(i)].device_id = "L" + std::to_string(i);
    devices[static_cast<std::size_t>(i)].mac = "00-11-22-33-44-0" + std::to_string(i);
  }
  devices.push_back(devices[0]);  // a second entry with the same id is skipped
  // The terminals' loggers, so the refusals reach their log files.
  TempRoot root;
  ScopedOverride ledger(terminal_devlist);
  {
    std::lock_guard lk(ledgermtx);
    terminal_devlist.clear();
    for (int i = 0; i < 3; ++i) {
      terminal_dev t;
      t.terminal_id = "L" + std::to_string(i);
      terminal_devlist.push_back(t);
    }
    FakeConsoleSink quiet;
    init_loggers();
  }

  FakeConsoleSink console;
  auto loop = std::async(std::launch::async, [&] { start_client_connect(devices); });
  for (int i = 0; i < 100 && ClientManager::instance().link_count() < 3; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(300ms);  // the connects are refused meanwhile
  EXPECT_EQ(ClientManager::instance().link_count(), 3u);
  stop_client_connect();
  const bool ended = loop.wait_for(10s) == std::future_status::ready;
  const std::string out = console.out();
  const std::string err = console.err();
  ASSERT_TRUE(ended) << "loop did not end";

  EXPECT_NE(err.find("[Device L0] Already exists, skip adding"), std::string::npos);
  const std::string gateway = "127.0.0.1:" + std::to_string(GATEWAY_PORT);
  for (const char* id : {"L0", "L1", "L2"}) {
    EXPECT_NE(err.find(std::string("[Device ") + id + "] Connect failed: connection refused (gateway " + gateway + ")"),
              std::string::npos)
        << id;
    EXPECT_NE(out.find(std::string("[Device ") + id + "] Reconnecting in 20000ms (attempt 1)"), std::string::npos)
        << id;
    // The terminal's own log says it too, with the address, at WARN.
    const std::string log = read_file(log_root() + "/unknown/" + id + ".log");
    EXPECT_NE(log.find(std::string("[WARN] [terminal.") + id + ".COM] "), std::string::npos) << log;
    EXPECT_NE(log.find("【WARN】link to gateway " + gateway + " refused: connection refused; next attempt in 20 s\n"),
              std::string::npos)
        << log;
  }
  {
    std::lock_guard lk(ledgermtx);
    for (const char* id : {"L0", "L1", "L2"}) remove_loggers_by_terminal_id(id);
  }
  EXPECT_EQ(count(err, "Attempting reconnect"), 3u);  // one each: the next waits for its back-off
  EXPECT_EQ(err.find("uv_loop_close error"), std::string::npos);
  EXPECT_EQ(ClientManager::instance().link_count(), 0u);
}

// Descriptors open in this process now.
rlim_t open_descriptors() {
  rlim_t n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
    n -= 3;  // ".", ".." and the directory's own descriptor
  }
  return n;
}

int refuse_loop(uv_loop_t*) { return UV_EMFILE; }

// Without a loop there is no link at all: the start says why, in one line,
// and returns false (the slot thread then ends the process) instead of
// using a loop it does not have. Then, with descriptors again, links run.
TEST(LinkLife, LoopThatCannotBeHadIsAClearLineNotACrash) {
  ScopedOverride ip(GATEWAY_IP, std::string("127.0.0.1"));
  ScopedOverride port(GATEWAY_PORT, closed_port());
  std::vector<DeviceInfo> devices(2);
  devices[0].device_id = "N0";
  devices[0].mac = "00-11-22-33-44-A0";
  devices[1].device_id = "N1";
  devices[1].mac = "00:11:22:33:44:a1";
  const struct {
    const char* name;
    bool real_limit;  // a descriptor limit the process has reached, or the seam
  } cases[] = {{"seam", false}, {"descriptor limit", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeConsoleSink console;
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (c.real_limit) {
      rlimit tight = saved;
      tight.rlim_cur = open_descriptors();
      ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    } else {
      set_loop_init_for_test(refuse_loop);
    }
    const bool started = start_client_connect(devices);
    setrlimit(RLIMIT_NOFILE, &saved);
    set_loop_init_for_test(nullptr);
    EXPECT_FALSE(started);
    EXPECT_NE(console.err().find("ERROR device links: event loop not started: too many open files\n"),
              std::string::npos)
        << console.err();
    EXPECT_EQ(ClientManager::instance().link_count(), 0u);
    EXPECT_EQ(global_loop, nullptr);
  }

  FakeConsoleSink console;
  auto loop = std::async(std::launch::async, [&] { return start_client_connect(devices); });
  for (int i = 0; i < 100 && ClientManager::instance().link_count() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(ClientManager::instance().link_count(), 2u);
  stop_client_connect();
  const bool ended = loop.wait_for(10s) == std::future_status::ready;
  ASSERT_TRUE(ended) << "loop did not end";
  EXPECT_TRUE(loop.get());
}

// A terminal whose address is no MAC would log in with six zero bytes, the
// same for every such terminal: it is refused with a line naming it and its
// address, and gets no link; the others link as ever.
TEST(LinkLife, AnAddressThatIsNoMacGetsNoLink) {
  ScopedOverride ip(GATEWAY_IP, std::string("127.0.0.1"));
  ScopedOverride port(GATEWAY_PORT, closed_port());
  const std::pair<const char*, const char*> terminals[] = {
      {"OK", "00-B7-8D-A8-00-D6"}, {"Z", "zz-zz-zz-zz-zz-zz"}, {"FIVE", "00-B7-8D-A8-00"},
      {"SEVEN", "00-B7-8D-A8-00-D6-01"}, {"EMPTY", ""}, {"NULL", "N/A"},
  };
  std::vector<DeviceInfo> devices;
  for (const auto& [id, mac] : terminals) {
    DeviceInfo d;
    d.device_id = id;
    d.mac = mac;
    devices.push_back(d);
  }
  FakeConsoleSink console;
  auto loop = std::async(std::launch::async, [&] { return start_client_connect(devices); });
  for (int i = 0; i < 100 && ClientManager::instance().link_count() < 1; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ClientManager::instance().link_count(), 1u);
  stop_client_connect();
  ASSERT_EQ(loop.wait_for(10s), std::future_status::ready);
  const std::string err = console.err();
  for (const auto& [id, mac] : terminals) {
    const std::string line = std::string("[Device ") + id + "] refused: its address \"" + mac + "\" is no MAC";
    EXPECT_EQ(err.find(line) != std::string::npos, std::string(id) != "OK") << line << "\n" << err;
  }
  EXPECT_EQ(console.both().find("[GetMAC] parse failed"), std::string::npos);
}

}  // namespace
