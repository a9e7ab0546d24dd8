#pragma once

// Skill jobs: a document turned into a skill in the background, on a thread the LocalApi owns,
// one job at a time. Jobs live in memory only (the LocalApi's BackgroundJobs), are never removed
// and are unknown after a restart.
//
// A job's status, as `skill.job`, `skill.stop` and the "skill" event carry it:
//   {"job", "state", "chapter", "chapters", "cost" (dollars or null), "error" (text or null)}

#include <string>

#include "base/json_writer.h"
#include "base/result.h"

namespace brenvik::skills {
struct SkillProgress;
}

namespace brenvik::app {

class LocalApi;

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
