/*
 * Holds the shared state of three kinds of background job, each behind its own mutex. Every method
 * takes that mutex only for its own lookup or change and hands back copies. The begin_ and add_
 * methods act as gates: they refuse while a job of that kind is running, and for map builds this
 * applies per workspace. Callers start work only when a gate returns true and report the end
 * through the set_ methods.
 */
#include "app/background_jobs.h"

#include <utility>

namespace brenvik::app {

bool is_running_state(std::string_view state) {
  return state == "reading" || state == "distilling" || state == "saving";
}

GraphInstall BackgroundJobs::graph_install() {
  MutexLock lock(m_graph_mutex);
  return m_graph_install;
}

bool BackgroundJobs::begin_graph_install() {
  MutexLock lock(m_graph_mutex);
  if (m_graph_install.state == GraphInstall::State::Installing)
    return false;
  // Starting a new install clears the error text of any earlier failure.
  m_graph_install = {.state = GraphInstall::State::Installing, .error = {}};
  return true;
}

void BackgroundJobs::set_graph_install(GraphInstall install) {
  MutexLock lock(m_graph_mutex);
  m_graph_install = std::move(install);
}

std::optional<MapBuild> BackgroundJobs::map_build(const std::string& workspace) {
  MutexLock lock(m_maps_mutex);
  auto found = m_map_builds.find(workspace);
  if (found == m_map_builds.end())
    return std::nullopt;
  return found->second;
}

bool BackgroundJobs::begin_map_build(const std::string& workspace, std::stop_source cancel) {
  MutexLock lock(m_maps_mutex);
  auto found = m_map_builds.find(workspace);
  // A Done or Failed build of the workspace is overwritten; only a Building one blocks.
  if (found != m_map_builds.end() && found->second.state == MapBuild::State::Building)
    return false;
  m_map_builds[workspace] = {
      .state = MapBuild::State::Building, .cancel = std::move(cancel), .text = {}};
  return true;
}

void BackgroundJobs::set_map_build(const std::string& workspace, MapBuild build) {
  MutexLock lock(m_maps_mutex);
  m_map_builds[workspace] = std::move(build);
}

void BackgroundJobs::forget_map_build(const std::string& workspace) {
  MutexLock lock(m_maps_mutex);
  m_map_builds.erase(workspace);
}

void BackgroundJobs::cancel_map_build(const std::string& workspace) {
  MutexLock lock(m_maps_mutex);
  auto found = m_map_builds.find(workspace);
  // A finished build's stop_source is left untouched.
  if (found != m_map_builds.end() && found->second.state == MapBuild::State::Building)
    found->second.cancel.request_stop();
}

std::optional<SkillJob> BackgroundJobs::skill_job(const std::string& id) {
  MutexLock lock(m_skills_mutex);
  auto found = m_skill_jobs.find(id);
  if (found == m_skill_jobs.end())
    return std::nullopt;
  return found->second;
}

bool BackgroundJobs::add_skill_job(const std::string& id, SkillJob job) {
  MutexLock lock(m_skills_mutex);
  // A job in a running state blocks whatever its id, so no new skill job is added alongside one
  // that still runs.
  for (const auto& [known, kept] : m_skill_jobs)
    if (is_running_state(kept.state))
      return false;
  m_skill_jobs.emplace(id, std::move(job));
  return true;
}

}  // namespace brenvik::app
