/*
 * Runs each task on its own jthread, which sets a shared done flag when its body returns. start
 * and reap splice the flagged tasks out under the mutex and join them only after the lock is
 * released, so a join never waits while the lock is held.
 */
#include "base/task_group.h"

#include <utility>

namespace brenvik {

TaskGroup::~TaskGroup() {
  close();
}

std::list<TaskGroup::Task> TaskGroup::take_finished() {
  std::list<Task> finished;
  for (auto it = m_tasks.begin(); it != m_tasks.end();) {
    auto next = std::next(it);
    if (it->done->load())
      finished.splice(finished.end(), m_tasks, it);
    it = next;
  }
  return finished;
}

bool TaskGroup::start(Body body) {
  // Declared before the lock, so the finished threads are joined after it is released.
  std::list<Task> finished;
  MutexLock lock(m_mutex);
  if (m_closed)
    return false;
  finished = take_finished();
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread([body = std::move(body), stop = m_stop.get_token(), done] {
    body(stop);
    done->store(true);
  });
  m_tasks.push_back(Task{std::move(done), std::move(thread)});
  return true;
}

void TaskGroup::reap() {
  std::list<Task> finished;
  {
    MutexLock lock(m_mutex);
    finished = take_finished();
  }
  // Dropping them joins them, outside the lock.
}

void TaskGroup::close() {
  std::list<Task> tasks;
  {
    MutexLock lock(m_mutex);
    m_closed = true;
    tasks.swap(m_tasks);
  }
  m_stop.request_stop();
  // m_closed was set under the lock first, so a body that starts another task now gets false
  // rather than adding a thread left unjoined.
  tasks.clear();  // joins
}

size_t TaskGroup::size() const {
  MutexLock lock(m_mutex);
  return m_tasks.size();
}

}  // namespace brenvik
