#include "mq/producer_thread.h"

#include <cstdio>
#include <ctime>
#include <iostream>
#include <mutex>
#include <optional>

#include "core/process_globals.h"

namespace {

std::optional<queue_data_t> take_oldest() {
  std::lock_guard<std::mutex> lock(queue_data_list_mutex);
  if (queue_data_list.empty()) return std::nullopt;
  std::optional<queue_data_t> item(std::move(queue_data_list.front()));
  queue_data_list.pop_front();
  return item;
}

void print_send_line(const char* what, uint32_t counter, const char* ending) {
  std::string line = what;
  line += std::to_string(counter) + " >>>> " + format_send_stamp(std::chrono::system_clock::now()) + ending;
  std::cout << line << std::flush;
}

}  // namespace

std::string format_send_stamp(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(when.time_since_epoch());
  const std::time_t secs = static_cast<std::time_t>(duration_cast<seconds>(ms).count());
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[40];
  const size_t n = std::strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
  char frac[8];
  std::snprintf(frac, sizeof(frac), ".%03d", static_cast<int>(ms.count() % 1000));
  return std::string(buf, n) + frac;
}

bool publish_next_queued(uint32_t& counter, const std::function<void(queue_data_t&)>& send) {
  if (INITFLAG.load() == 0) return false;
  std::optional<queue_data_t> item = take_oldest();
  if (!item) return false;
  print_send_line("BEGIN my_queue_send no.", counter, "\n");
  send(*item);
  print_send_line("END   my_queue_send no.", counter, "\n\n");
  ++counter;
  return true;
}
