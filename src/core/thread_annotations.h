// Lock rules the compiler checks. With clang, libc++ and
// _LIBCPP_ENABLE_THREAD_SAFETY_ANNOTATIONS, std::mutex is a capability and
// std::lock_guard a scoped one, so these marks on the data and on functions
// that expect a lock held are checked by -Wthread-safety (the thread-safety
// build of the test command, VELMORA_THREAD_SAFETY). Elsewhere they are empty.
//
//   extern std::mutex ledgermtx;
//   extern std::vector<terminal_dev> terminal_devlist GUARDED_BY(ledgermtx);
//   void apply_batch(...) REQUIRES(ledgermtx);
//
// std::unique_lock and std::condition_variable are not annotated: data that
// a condition variable waits on takes Mutex, MutexLock and CondVar of
// core/mutex.h instead, whose waits the analysis follows.
#pragma once

#if defined(__clang__) && defined(_LIBCPP_ENABLE_THREAD_SAFETY_ANNOTATIONS)
#define VELMORA_TSA(x) __attribute__((x))
#else
#define VELMORA_TSA(x)
#endif

#define GUARDED_BY(m) VELMORA_TSA(guarded_by(m))
#define PT_GUARDED_BY(m) VELMORA_TSA(pt_guarded_by(m))
#define REQUIRES(...) VELMORA_TSA(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) VELMORA_TSA(locks_excluded(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) VELMORA_TSA(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) VELMORA_TSA(acquired_after(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS VELMORA_TSA(no_thread_safety_analysis)
// For a lock type of our own (core/mutex.h).
#define CAPABILITY(x) VELMORA_TSA(capability(x))
#define SCOPED_CAPABILITY VELMORA_TSA(scoped_lockable)
#define ACQUIRE(...) VELMORA_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VELMORA_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) VELMORA_TSA(try_acquire_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) VELMORA_TSA(assert_capability(x))

// Tells the analysis that `m` is held from here on (after a lock it cannot
// see, such as a std::unique_lock).
#if defined(__clang__) && defined(_LIBCPP_ENABLE_THREAD_SAFETY_ANNOTATIONS)
#include <mutex>
inline void velmora_assert_held(const std::mutex& m) __attribute__((assert_capability(m))) {}
#define ASSERT_HELD(m) velmora_assert_held(m)
#else
#define ASSERT_HELD(m) ((void)0)
#endif
