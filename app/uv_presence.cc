/*
 * Keeps the last answer of a uv lookup and, under one mutex, lets each caller answer from it, run
 * the probe itself, or wait on m_ended for the lookup already running. m_probing marks that one
 * lookup, and m_lookups counts the ones that have ended.
 */
#include "app/uv_presence.h"

#include <utility>

#include "core/sandbox/runner.h"

namespace brenvik::app {
namespace {

constexpr auto kUvProbeTimeout = std::chrono::seconds(10);
// A waiter gives up on a running lookup well after the probe's own limit would have ended it.
constexpr auto kWaitForLookup = kUvProbeTimeout * 3;

}  // namespace

bool is_uv_available() {
  auto output =
      sandbox::run_sandboxed({.program = "uv", .args = {"--version"}, .timeout = kUvProbeTimeout});
  return output && output->code == 0;
}

UvPresence::UvPresence(Probe probe, std::chrono::steady_clock::duration max_age)
    : m_probe(std::move(probe)), m_max_age(max_age) {}

bool UvPresence::recent() {
  MutexLock lock(m_mutex);
  if (m_answer && std::chrono::steady_clock::now() - m_answered_at < m_max_age)
    return *m_answer;
  if (!m_probing)
    return look_up();
  if (m_answer)
    return *m_answer;
  return wait_for_running() && m_answer.value_or(false);
}

bool UvPresence::fresh() {
  MutexLock lock(m_mutex);
  if (!m_probing)
    return look_up();
  return wait_for_running() && m_answer.value_or(false);
}

uint64_t UvPresence::lookups() {
  MutexLock lock(m_mutex);
  return m_lookups;
}

// Drops the lock while the probe runs so other callers can answer meanwhile; m_probing, set first,
// keeps them from starting a second lookup.
bool UvPresence::look_up() {
  m_probing = true;
  m_mutex.unlock();
  const bool answer = m_probe();
  m_mutex.lock();
  m_answer = answer;
  m_answered_at = std::chrono::steady_clock::now();
  m_probing = false;
  ++m_lookups;
  m_ended.notify_all();
  return answer;
}

bool UvPresence::wait_for_running() {
  // The running lookup ends as number m_lookups + 1: with 1 ended, a waiter waits until m_lookups
  // reaches 2.
  const uint64_t running = m_lookups + 1;
  return m_ended.wait_for(m_mutex, kWaitForLookup,
                          [&]() REQUIRES(m_mutex) { return m_lookups >= running; });
}

}  // namespace brenvik::app
