#pragma once

// Threads owned as a group: each task runs on a thread of its own until its body returns; the
// threads of finished tasks are joined at the next start (or reap), and close stops and joins the
// rest. No thread outlives the group, and none is ever detached.
//
//   TaskGroup tasks;
//   if (!tasks.start([](std::stop_token stop) { serve(stop); }))
//     return;  // closing: nothing started
//   ...
//   tasks.close();  // asks every body to stop, then joins them all (the destructor does too)
//
// A body watches the stop token it is given, or another stop its owner ends before closing. It
// may start further tasks of the same group; once the group is closing they are refused.

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <stop_token>
#include <thread>

#include "base/mutex.h"

namespace brenvik {

class TaskGroup {
 public:
  using Body = std::function<void(std::stop_token)>;

  TaskGroup() = default;
  // Closes the group.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Joins the tasks that have finished, then runs `body` on a new thread with the group's stop
  // token. False, with nothing started, once the group is closing. When no thread can be had,
  // the thread's std::system_error passes on and nothing is kept.
  bool start(Body body) EXCLUDES(m_mutex);

  // Joins the tasks that have finished.
  void reap() EXCLUDES(m_mutex);

  // Refuses every later start, asks every body to stop through the token and joins every task.
  // Later calls find nothing left to join.
  void close() EXCLUDES(m_mutex);

  // The tasks kept: running, or finished and not yet joined.
  size_t size() const EXCLUDES(m_mutex);

 private:
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;  // joined when the task is dropped
  };

  // Moves the finished tasks out, to be joined once the lock is released.
  std::list<Task> take_finished() REQUIRES(m_mutex);

  std::stop_source m_stop;
  mutable Mutex m_mutex;
  std::list<Task> m_tasks GUARDED_BY(m_mutex);
  bool m_closed GUARDED_BY(m_mutex) = false;
};

}  // namespace brenvik
