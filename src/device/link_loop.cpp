// Running the event loop of the device links (see link_loop.h).
#include "device/link_loop.h"

#include <atomic>
#include <string>

#include "core/console_sink.h"
#include "device/client_manager.h"
#include "device/link_callbacks.h"
#include "device/link_handover.h"
#include "device/message_queue.h"

uv_loop_t* global_loop = nullptr;

namespace {

uv_timer_t monitor_timer;
bool monitor_running = false;  // loop thread
std::atomic<LoopInit> loop_init{nullptr};

// libuv sets up process-wide state (the pipe of its signal handling) with
// the first loop of the process and aborts when it cannot. Doing that at
// load, while descriptors are plentiful, leaves the links' loop only
// failures of its own, which it reports.
const bool libuv_process_state_ready = [] {
  uv_loop_t first;
  if (uv_loop_init(&first) != 0) return false;
  uv_loop_close(&first);
  return true;
}();

void resume_link(const std::string& device_id) { link_handover().resume(device_id); }

// The stop job of the hand-over: the monitor and every link close; the loop
// then runs out.
void stop_links() {
  if (monitor_running && !uv_is_closing(reinterpret_cast<uv_handle_t*>(&monitor_timer))) {
    uv_timer_stop(&monitor_timer);
    uv_close(reinterpret_cast<uv_handle_t*>(&monitor_timer), nullptr);
  }
  ClientManager::instance().stop_all();
}

void close_loop(uv_loop_t* loop) {
  const int r = uv_loop_close(loop);
  if (r == 0) return;
  console_error(std::string("uv_loop_close error: ") + uv_strerror(r) + "\n");
  uv_walk(loop, close_walk_cb, nullptr);
  uv_run(loop, UV_RUN_NOWAIT);
  uv_loop_close(loop);
}

}  // namespace

void set_loop_init_for_test(LoopInit init) { loop_init.store(init); }

void init_clients(uv_loop_t* loop, const std::vector<DeviceInfo>& devices) {
  ClientManager& mgr = ClientManager::instance();
  mgr.set_loop(loop);
  for (const DeviceInfo& d : devices) mgr.add_device(d);
}

bool start_client_connect(const std::vector<DeviceInfo>& devices) {
  // A loop of our own rather than libuv's default one: its set-up error
  // (most often no descriptor left for epoll or the wake-up) is then known
  // and told, instead of a null loop.
  static uv_loop_t loop_storage;
  uv_loop_t* loop = &loop_storage;
  const LoopInit init = loop_init.load();
  int r = init != nullptr ? init(loop) : uv_loop_init(loop);
  if (r < 0) {
    console_error(std::string("ERROR device links: event loop not started: ") + uv_strerror(r) + "\n");
    return false;
  }
  ClientManager& mgr = ClientManager::instance();
  LinkHandover& handover = link_handover();
  r = handover.attach(loop, &mgr, stop_links);
  if (r < 0) {
    console_error(std::string("ERROR device links: loop wake-up not set up: ") + uv_strerror(r) + "\n");
    close_loop(loop);
    return false;
  }
  mgr.set_port(&handover);
  mgr.set_driver(&uv_link_driver());
  set_received_frame_resume(resume_link);
  global_loop = loop;
  init_clients(loop, devices);
  r = uv_timer_init(loop, &monitor_timer);
  if (r == 0) r = uv_timer_start(&monitor_timer, monitor_connections, 1000, 1000);
  monitor_running = r == 0;
  if (r < 0) console_error(std::string("[Device links] connection monitor not started: ") + uv_strerror(r) + "\n");

  defer_received_frame_wakeups(true);
  uv_run(loop, UV_RUN_DEFAULT);
  if (uv_loop_alive(loop)) uv_run(loop, UV_RUN_DEFAULT);
  defer_received_frame_wakeups(false);

  mgr.stop_all();  // nothing left when the loop was stopped on purpose
  uv_run(loop, UV_RUN_NOWAIT);
  close_loop(loop);
  set_received_frame_resume(nullptr);
  mgr.set_port(nullptr);
  mgr.set_driver(nullptr);
  mgr.set_loop(nullptr);
  global_loop = nullptr;
  monitor_running = false;
  return true;
}

void stop_client_connect() { link_handover().request_stop(); }

void stop_all_clients() { ClientManager::instance().stop_all(); }

void monitor_connections(uv_timer_t*) {
  static int recovery_counter = 0;
  if (++recovery_counter < 5) return;
  recovery_counter = 0;
  try {
    console_line("Total connections: " + std::to_string(ClientManager::instance().link_count()) + "\n");
  } catch (...) {
  }
}

void close_walk_cb(uv_handle_t* handle, void*) {
  if (!uv_is_closing(handle)) uv_close(handle, nullptr);
}
