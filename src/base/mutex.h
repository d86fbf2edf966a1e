// A mutex whose lock rules the compiler checks: clang's thread-safety analysis (-Wthread-safety) sees
// which data a Mutex guards (GUARDED_BY) and which functions need it held (REQUIRES); gcc ignores it.
#pragma once

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define MIREVALE_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define MIREVALE_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) MIREVALE_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY MIREVALE_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) MIREVALE_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) MIREVALE_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) MIREVALE_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) MIREVALE_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))
#define REQUIRES(...) MIREVALE_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) MIREVALE_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) MIREVALE_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) MIREVALE_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) MIREVALE_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define RETURN_CAPABILITY(x) MIREVALE_THREAD_ATTRIBUTE(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS MIREVALE_THREAD_ATTRIBUTE(no_thread_safety_analysis)

namespace base {

// std::mutex with the annotations; usable with std::unique_lock and std::condition_variable_any.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }
  // The plain mutex, for a std::condition_variable (wait with MutexLock::native()).
  std::mutex& native() RETURN_CAPABILITY(this) { return m_; }

 private:
  std::mutex m_;
};

// Holds a Mutex for its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) ACQUIRE(m) : lock_(m.native()) {}
  ~MutexLock() RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // For waits on a std::condition_variable: the wait lets the mutex go and takes it back before it
  // returns, so the analysis's view (held for the whole scope) stays true at every line it checks.
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace base
