// The supervised thread slots of velmora: ten slots, of which slot 0
// carries velmorathread (the application), slot 1 the device links and
// slot 2 the frame decoder. main() checks them once a second and starts a
// slot's thread again when it has ended.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

constexpr int kThreadSlots = 10;

enum SlotState { SLOT_RUNNING = 0, SLOT_STOPPED = 1, SLOT_STARTING = 2, SLOT_FAILED = 3 };

struct ThreadSlot {
  pthread_t thread{};
  int index = 0;
  int state = SLOT_STOPPED;
  pthread_mutex_t mutex;
  // A thread was created in this slot and has not been joined yet.
  bool needs_join = false;
};

extern ThreadSlot thread_info[kThreadSlots];

class Front;
// velmorathread's Front once it is built (null before): the orderly stop,
// run by main, works on it.
extern std::atomic<Front*> g_velmora_front;
extern pthread_mutex_t global_lock;

// The argument block of velmorathread; it belongs to the thread it is
// handed to, which frees it.
struct ThreadArgs {
  int argc = 0;
  char** argv = nullptr;
};

ThreadArgs* make_thread_args_from_strs(const std::vector<std::string>& strs);
void cleanup_args(ThreadArgs* args);

// Slot thread bodies.
void* velmorathread(void* args);
void* client_manager_thread(void* arg);
void* message_processor_thread(void* arg);

// Sets every slot to its index, state stopped, fresh mutex.
void init_thread_slots();
// Creates the thread of a slot as main() does at start (state 2 before, 1
// when creation fails). Returns false when it could not be created, after a
// line naming the thread and the system's reason (also put in *why).
bool start_slot(int index, std::string* why = nullptr);
// Starts slots 1 and 2 (the device links, the frame decoder) as main() does
// once Front is built. Without either the process would run on doing
// nothing useful: a thread the system refuses ends it (end_after_failed_start,
// app/front.h).
void start_device_slots();
void restart_thread(int index);
bool is_thread_alive(pthread_t thread);
// The orderly stop's device step: closes every link (slot 1's event loop
// ends), then waits until the frames received are decoded, by `deadline_ms`
// (monotonic ms of the process clock). The monitor no longer runs then, so
// nothing starts the links again.
void stop_device_slots(std::uint64_t deadline_ms);
// One monitor pass over the ten slots, then the queue-size line every 20th
// pass (counted in queue_monitor).
void monitor_pass(int& queue_monitor);
