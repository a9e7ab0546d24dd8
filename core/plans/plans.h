#pragma once

// The plan of a run: laid out with plan_set, moved step by step with plan_step, and kept nowhere
// but in the ledger (kind::kPlanSet, kind::kStepUpdated); every operation rebuilds it from the
// events.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json_writer.h"
#include "base/result.h"
#include "store/store.h"

namespace brenvik::plans {

inline constexpr size_t kMaxPlanSteps = 30;

struct PlanStep {
  std::string title;
  std::string
      status;  // "pending", "in_progress", "done", "failed", "skipped" (or what an event held)
  std::optional<std::string> note;
  bool operator==(const PlanStep&) const = default;
};

struct Plan {
  uint64_t revision = 1;
  std::vector<PlanStep> steps;
  // {"revision", "steps": [{"note", "status", "title"}]}.
  JsonValue to_value() const;
  bool operator==(const Plan&) const = default;
};

// The state of a run that paused on approval requests that all expired, and the outcome of the
// kind::kRunEnded a new message records for it once it refused their calls: nobody can decide them
// any more.
inline constexpr std::string_view kRunExpired = "expired";

// One run of a session as its events show it.
struct RunRecord {
  std::string run;
  std::string state;  // "running", the outcome of its kind::kRunEnded, "waiting" or "expired"
  std::optional<Plan> plan;
  std::vector<std::string> calls;
  bool operator==(const RunRecord&) const = default;
};

// The session's runs in the order they first started. The last one is "waiting" when it still
// runs and one of its calls has a pending approval that can still be decided, and "expired" when
// it paused on requests that all expired.
Result<std::vector<RunRecord>> session_runs(Store& store, const std::string& session);

// The last run; "there is no request in progress to plan for" when there is none.
Result<RunRecord> current_run(Store& store, const std::string& session);

// Records a new plan (titles trimmed, blank ones dropped, 1 to 30 left) for the current run.
Result<RunRecord> set_plan(Store& store, const std::string& session,
                           const std::vector<std::string>& titles);

// Moves one step (1-based) to `status` when the move is allowed; at most one step is in progress.
Result<RunRecord> update_plan_step(Store& store, const std::string& session, uint64_t step,
                                   const std::string& status,
                                   const std::optional<std::string>& note);

// One line per step: "[x] 2. Title (done: note)".
std::string render_plan(const Plan& plan);

}  // namespace brenvik::plans
