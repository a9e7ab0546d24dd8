// Compiled by thread_safety_check.cmake, never linked: with BRENVIK_UNGUARDED defined it touches a
// guarded member without its lock, which clang's thread-safety analysis must refuse.
#include <condition_variable>

#include "base/mutex.h"

namespace brenvik {

class Counter {
 public:
  void add() EXCLUDES(m_mutex) {
    MutexLock lock(m_mutex);
    ++m_count;
    m_changed.notify_all();
  }
  void wait_for(int n) EXCLUDES(m_mutex) {
    MutexLock lock(m_mutex);
    m_changed.wait(m_mutex, [&]() REQUIRES(m_mutex) { return m_count >= n; });
  }
#ifdef BRENVIK_UNGUARDED
  int peek() {
    return m_count;
  }
#endif

 private:
  Mutex m_mutex;
  int m_count GUARDED_BY(m_mutex) = 0;
  std::condition_variable_any m_changed;
};

}  // namespace brenvik
