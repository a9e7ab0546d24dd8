#pragma once

// Skill jobs: a document turned into a skill in the background, on a thread the LocalApi owns,
// one job at a time. Jobs live in memory only, are never removed and are unknown after a restart.
// The jobs lock is held only to look up, insert or update a record: never while the store is
// read, the builder works or an event is sent.
//
// A job's status, as `skill.job`, `skill.stop` and the "skill" event carry it:
//   {"job", "state", "chapter", "chapters", "cost" (dollars or null), "error" (text or null)}

#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>

#include "base/json_writer.h"
#include "base/mutex.h"
#include "base/result.h"

namespace brenvik::skills {
struct SkillProgress;
}

namespace brenvik::app {

class LocalApi;

// The record of one job.
struct SkillJob {
  std::optional<std::string> session;  // the build's session, once the builder names it
  std::optional<std::string> error;    // with "failed", and with a stop at a spending limit
  // "reading", "distilling", "saving" while it runs; "ready", "failed", "stopped" once ended.
  std::string state = "reading";
  std::stop_source stop;  // shared with the builder
  uint64_t chapter = 0;   // counted from 1; 0 before distilling
  uint64_t chapters = 0;  // 0 until known
};

// The jobs of the process, by id ("skilljob_" and 16 hex digits).
struct SkillJobs {
  Mutex mutex;
  std::map<std::string, SkillJob> jobs GUARDED_BY(mutex);
};

// Whether a job in this state still blocks a new one.
bool is_running_state(std::string_view state);

// `skill.add`: checks the parameters, the name and the model in their fixed order, registers the
// job and starts it; {"job": id}. A failed check leaves nothing behind.
Result<JsonValue> start_skill_job(LocalApi& api, const JsonValue& params);

// The progress callback: copies the report into the job, then sends its status as a "skill"
// event when the status can be computed.
void emit_skill_job_state(LocalApi& api, const std::string& id,
                          const skills::SkillProgress& progress);

// The job's status, its cost summed afresh from the build session's events. "Unknown skill job",
// or the store's text.
Result<JsonValue> get_skill_job_status(LocalApi& api, const std::string& id);

// Raises the job's stop and answers its status of the moment; never waits for the job.
Result<JsonValue> stop_skill_job(LocalApi& api, const std::string& id);

}  // namespace brenvik::app
