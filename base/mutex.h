#pragma once

// A mutex the compiler can check. Members that a lock guards say so with GUARDED_BY, functions
// that expect it held say REQUIRES; clang's -Wthread-safety then refuses any access without the
// lock. Other compilers see plain attributes-free code.
//
//   class Queue {
//    public:
//     void push(int v) EXCLUDES(m_mutex) {
//       MutexLock lock(m_mutex);
//       m_items.push_back(v);
//       m_changed.notify_all();
//     }
//     bool wait_nonempty(std::stop_token stop) EXCLUDES(m_mutex) {
//       MutexLock lock(m_mutex);
//       // A Mutex is BasicLockable: std::condition_variable_any waits on it directly. The
//       // predicate runs with the lock held, which the analysis learns from REQUIRES.
//       return m_changed.wait(m_mutex, stop, [&]() REQUIRES(m_mutex) { return !m_items.empty(); });
//     }
//
//    private:
//     Mutex m_mutex;
//     std::vector<int> m_items GUARDED_BY(m_mutex);
//     std::condition_variable_any m_changed;
//   };

#include <mutex>
#include <system_error>

#include "base/result.h"

#if defined(__clang__)
#define BRENVIK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define BRENVIK_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) BRENVIK_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY BRENVIK_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) BRENVIK_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) BRENVIK_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) BRENVIK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) BRENVIK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) BRENVIK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) BRENVIK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) BRENVIK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) BRENVIK_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) BRENVIK_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS BRENVIK_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace brenvik {

// std::mutex with its capability declared. Not recursive. A lock that fails to be taken is a
// broken invariant (a deadlock the system reports, or no resources), so it stops the process.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() {
    try {
      m_mutex.lock();
    } catch (const std::system_error&) {
      fatal("mutex lock");
    }
  }
  void unlock() RELEASE() { m_mutex.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return m_mutex.try_lock(); }

  // Tells the analysis that the caller holds this lock where it cannot see so itself.
  void assert_held() const ASSERT_CAPABILITY(this) {}

 private:
  std::mutex m_mutex;
};

// Holds a Mutex for the scope that declares it.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : m_mutex(mutex) { m_mutex.lock(); }
  ~MutexLock() RELEASE() { m_mutex.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& m_mutex;
};

}  // namespace brenvik
