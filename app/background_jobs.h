#pragma once

// The state of the core's background jobs: the graph tool's install, the map build of each
// workspace and the skill jobs. Each kind has its own lock, taken only inside these methods and
// never while a job works, the store is read or an event is sent; readers get copies. The threads
// that run the jobs belong to the LocalApi, which joins them before this state goes.
//
//   if (jobs.begin_map_build(workspace, cancel))
//     start the build; when it ends: jobs.set_map_build(workspace, {.state = Done, ...});
//   std::optional<MapBuild> build = jobs.map_build(workspace);  // a copy of the moment

#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "base/mutex.h"

namespace brenvik::app {

// The install state of the graph tool.
struct GraphInstall {
  enum class State { Idle, Installing, Failed };
  State state = State::Idle;
  std::string error;  // with Failed
};

// The last or running map build of one workspace.
struct MapBuild {
  enum class State { Building, Failed, Done };
  State state = State::Building;
  std::stop_source cancel;  // with Building: stops the build
  std::string text;         // the error with Failed, the summary with Done
};

// The record of one skill job.
struct SkillJob {
  std::optional<std::string> session;  // the build's session, once the builder names it
  std::optional<std::string> error;    // with "failed", and with a stop at a spending limit
  // "reading", "distilling", "saving" while it runs; "ready", "failed", "stopped" once ended.
  std::string state = "reading";
  std::stop_source stop;  // shared with the builder
  uint64_t chapter = 0;   // counted from 1; 0 before distilling
  uint64_t chapters = 0;  // 0 until known
};

// Whether a skill job in this state still blocks a new one.
bool is_running_state(std::string_view state);

class BackgroundJobs {
 public:
  BackgroundJobs() = default;
  BackgroundJobs(const BackgroundJobs&) = delete;
  BackgroundJobs& operator=(const BackgroundJobs&) = delete;

  // The graph tool's install state at this moment.
  GraphInstall graph_install() EXCLUDES(m_graph_mutex);
  // Marks the install as running; false, with nothing changed, when one already runs.
  bool begin_graph_install() EXCLUDES(m_graph_mutex);
  void set_graph_install(GraphInstall install) EXCLUDES(m_graph_mutex);

  // The last or running map build of `workspace`, when there is one.
  std::optional<MapBuild> map_build(const std::string& workspace) EXCLUDES(m_maps_mutex);
  // Records a build of `workspace` as running, stopped through `cancel`; false, with nothing
  // changed, when one already runs there.
  bool begin_map_build(const std::string& workspace, std::stop_source cancel)
      EXCLUDES(m_maps_mutex);
  void set_map_build(const std::string& workspace, MapBuild build) EXCLUDES(m_maps_mutex);
  // Forgets the workspace's build, as if none had ever run.
  void forget_map_build(const std::string& workspace) EXCLUDES(m_maps_mutex);
  // Raises the stop of the workspace's build when one runs.
  void cancel_map_build(const std::string& workspace) EXCLUDES(m_maps_mutex);

  // The skill job `id` ("skilljob_" and 16 hex digits), when it is known. Jobs live in memory
  // only and are never removed.
  std::optional<SkillJob> skill_job(const std::string& id) EXCLUDES(m_skills_mutex);
  // Registers the job under `id`; false, with nothing changed, while another job is in a running
  // state.
  bool add_skill_job(const std::string& id, SkillJob job) EXCLUDES(m_skills_mutex);
  // Runs `change` on the job's record under the lock; false when the job is unknown. `change`
  // only edits the record: it takes no other lock and does no work.
  template <typename Change>
  bool update_skill_job(const std::string& id, Change&& change) EXCLUDES(m_skills_mutex) {
    MutexLock lock(m_skills_mutex);
    auto found = m_skill_jobs.find(id);
    if (found == m_skill_jobs.end())
      return false;
    change(found->second);
    return true;
  }

 private:
  Mutex m_graph_mutex;
  GraphInstall m_graph_install GUARDED_BY(m_graph_mutex);

  Mutex m_maps_mutex;
  std::map<std::string, MapBuild> m_map_builds GUARDED_BY(m_maps_mutex);  // by workspace path

  Mutex m_skills_mutex;
  std::map<std::string, SkillJob> m_skill_jobs GUARDED_BY(m_skills_mutex);
};

}  // namespace brenvik::app
