/*
 * Keeps each run's plan as events in a session's ledger and rebuilds it by replaying those events.
 * session_runs folds run-start, run-end, plan-set, step-update and tool-proposal events into one
 * record per run. It then derives a waiting or expired state for the last run from its pending
 * approvals. set_plan and update_plan_step check their input against the current run, append one
 * or two events, and replay the ledger again to return the new state. Each step's status moves
 * only along fixed transitions, and at most one step is in progress at a time.
 */
#include "core/plans/plans.h"

#include <algorithm>

#include "base/id.h"
#include "base/json_members.h"
#include "base/utf8.h"
#include "ledger/event_kinds.h"
#include "store/append.h"
#include "store/approvals.h"
#include "store/ledger_reads.h"

namespace brenvik::plans {

namespace {

// Reads a whole non-negative number. A missing member, a non-integer or a negative value gives
// nothing.
std::optional<uint64_t> whole_member(const JsonValue& data, std::string_view key) {
  if (!data.is_object())
    return std::nullopt;
  auto it = data.find(key);
  if (it == data.end() || !it->is_number_integer())
    return std::nullopt;
  if (it->is_number_unsigned())
    return it->get<uint64_t>();
  int64_t value = it->get<int64_t>();
  if (value < 0)
    return std::nullopt;
  return static_cast<uint64_t>(value);
}

// The checkbox drawn for each status. Unknown statuses, pending among them, get an empty box.
std::string_view mark(std::string_view status) {
  if (status == "done")
    return "[x]";
  if (status == "failed")
    return "[!]";
  if (status == "skipped")
    return "[-]";
  if (status == "in_progress")
    return "[>]";
  return "[ ]";
}

// pending can become in_progress or skipped, in_progress can end as done, failed or skipped, and
// failed can be retried. done and skipped are final.
bool move_allowed(std::string_view from, std::string_view to) {
  if (from == "pending")
    return to == "in_progress" || to == "skipped";
  if (from == "in_progress")
    return to == "done" || to == "failed" || to == "skipped";
  if (from == "failed")
    return to == "in_progress";
  return false;
}

// Step numbers in the message count from 1.
Result<void> none_in_progress(const Plan& plan) {
  for (size_t i = 0; i < plan.steps.size(); ++i)
    if (plan.steps[i].status == "in_progress")
      return fail("step " + std::to_string(i + 1) + " is still in progress; finish it first",
                  ErrorKind::InvalidInput);
  return {};
}

// The note is written as null when absent, so replaying the event clears any earlier note.
Result<void> append_step(Store& store, const std::string& session, const std::string& run,
                         uint64_t step, std::string_view status,
                         const std::optional<std::string>& note) {
  JsonValue data = {{"note", note ? JsonValue(*note) : JsonValue(nullptr)},
                    {"run", run},
                    {"status", status},
                    {"step", step}};
  TRY(append_event(store, session, kind::kStepUpdated, "agent", data));
  return {};
}

}  // namespace

// A step without a note is written as null instead of being left out.
JsonValue Plan::to_value() const {
  JsonValue list = JsonValue::array();
  for (const PlanStep& step : steps)
    list.push_back({{"note", step.note ? JsonValue(*step.note) : JsonValue(nullptr)},
                    {"status", step.status},
                    {"title", step.title}});
  return {{"revision", revision}, {"steps", std::move(list)}};
}

Result<std::vector<RunRecord>> session_runs(Store& store, const std::string& session) {
  std::vector<StoredEvent> events = TRY(events_since(store, session, 0));
  std::vector<RunRecord> runs;
  // Finds the record whose id matches the event's "run". Events without a run, or for a run not
  // yet started, give null and are ignored.
  auto named = [&](const StoredEvent& event) -> RunRecord* {
    std::optional<std::string> run = optional_string_member(event.data, "run");
    if (!run)
      return nullptr;
    auto it =
        std::find_if(runs.begin(), runs.end(), [&](const RunRecord& r) { return r.run == *run; });
    return it == runs.end() ? nullptr : &*it;
  };
  for (const StoredEvent& event : events) {
    // A repeated start of a known run sets it back to running without adding a second record.
    if (event.kind == kind::kRunStarted) {
      if (RunRecord* record = named(event)) {
        record->state = "running";
      } else {
        runs.push_back(
            {optional_string_member(event.data, "run").value_or(""), "running", std::nullopt, {}});
      }
    } else if (event.kind == kind::kRunEnded) {
      if (RunRecord* record = named(event))
        record->state = optional_string_member(event.data, "outcome").value_or("done");
    } else if (event.kind == kind::kPlanSet) {
      if (RunRecord* record = named(event)) {
        // Each plan-set event rebuilds the plan from scratch, so every step is pending again.
        // Titles that are not strings are dropped, and a missing revision counts as 1.
        Plan plan;
        plan.revision = whole_member(event.data, "revision").value_or(1);
        auto steps = event.data.find("steps");
        if (steps != event.data.end() && steps->is_array())
          for (const JsonValue& title : *steps)
            if (title.is_string())
              plan.steps.push_back({title.get<std::string>(), "pending", std::nullopt});
        record->plan = std::move(plan);
      }
    } else if (event.kind == kind::kStepUpdated) {
      RunRecord* record = named(event);
      std::optional<uint64_t> step = whole_member(event.data, "step");
      // Step numbers count from 1. An update for a step outside the plan, or for a run without a
      // plan, is ignored.
      if (record && record->plan && step && *step >= 1 && *step <= record->plan->steps.size()) {
        PlanStep& moved = record->plan->steps[*step - 1];
        moved.status = optional_string_member(event.data, "status").value_or("pending");
        moved.note = optional_string_member(event.data, "note");
      }
    } else if (event.kind == kind::kToolProposed && !runs.empty()) {
      runs.back().calls.push_back(optional_string_member(event.data, "call_id").value_or(""));
    }
  }
  // Only a running last run that proposed calls is checked against pending approvals.
  if (!runs.empty() && runs.back().state == "running" && !runs.back().calls.empty()) {
    std::vector<Approval> pending = TRY(pending_approvals(store, session));
    const std::vector<std::string>& calls = runs.back().calls;
    const int64_t now = now_ms();
    bool asks = false;
    bool expired = false;
    for (const Approval& a : pending) {
      if (std::find(calls.begin(), calls.end(), a.call_id) == calls.end())
        continue;
      (now > a.expires_at ? expired : asks) = true;
    }
    // Paused on a request nobody can decide any more: the person's next message settles it.
    if (asks)
      runs.back().state = "waiting";
    else if (expired)
      runs.back().state = std::string(kRunExpired);
  }
  return runs;
}

// The current run is the last one started in the session, in whatever state it is.
Result<RunRecord> current_run(Store& store, const std::string& session) {
  std::vector<RunRecord> runs = TRY(session_runs(store, session));
  if (runs.empty())
    return fail("there is no request in progress to plan for", ErrorKind::InvalidInput);
  return std::move(runs.back());
}

Result<RunRecord> set_plan(Store& store, const std::string& session,
                           const std::vector<std::string>& titles) {
  std::vector<std::string> steps;
  for (const std::string& title : titles) {
    // Titles are trimmed and blank ones are dropped before counting. ["  a ", "", "b"] gives two
    // steps.
    std::string_view trimmed = trim_white_space(title);
    if (!trimmed.empty())
      steps.emplace_back(trimmed);
  }
  if (steps.empty())
    return fail("a plan needs at least one step", ErrorKind::InvalidInput);
  if (steps.size() > kMaxPlanSteps)
    return fail("a plan has at most " + std::to_string(kMaxPlanSteps) +
                    " steps; group smaller ones together",
                ErrorKind::InvalidInput);
  RunRecord run = TRY(current_run(store, session));
  // A new plan gets the previous revision plus one, so replacing revision 2 writes revision 3.
  uint64_t revision = run.plan ? run.plan->revision + 1 : 1;
  JsonValue data = {{"revision", revision}, {"run", run.run}, {"steps", steps}};
  TRY(append_event(store, session, kind::kPlanSet, "agent", data));
  // The ledger is read again so the returned record reflects the event just appended.
  return current_run(store, session);
}

Result<RunRecord> update_plan_step(Store& store, const std::string& session, uint64_t step,
                                   const std::string& status,
                                   const std::optional<std::string>& note) {
  RunRecord run = TRY(current_run(store, session));
  if (!run.plan)
    return fail("there is no plan yet: set one first", ErrorKind::InvalidInput);
  const Plan& plan = *run.plan;
  if (step == 0 || step > plan.steps.size())
    return fail("the plan has steps 1 to " + std::to_string(plan.steps.size()) +
                    "; there is no step " + std::to_string(step),
                ErrorKind::InvalidInput);
  const std::string current = plan.steps[step - 1].status;
  // A pending step reported as done or failed first passes through in_progress. Step 2 pending and
  // "done" appends in_progress and then done, and the note goes only on the second event.
  if (current == "pending" && (status == "done" || status == "failed")) {
    TRY(none_in_progress(plan));
    TRY(append_step(store, session, run.run, step, "in_progress", std::nullopt));
  } else {
    // This is where the rule of a single step in progress is enforced. The existing step cannot be
    // the one moving, because in_progress to in_progress is refused.
    if (!move_allowed(current, status))
      return fail("step " + std::to_string(step) + " is `" + current + "` and cannot become `" +
                      status + "`",
                  ErrorKind::InvalidInput);
    if (status == "in_progress")
      TRY(none_in_progress(plan));
  }
  TRY(append_step(store, session, run.run, step, status, note));
  return current_run(store, session);
}

// One line per step, such as "[x] 1. Read the files (done: all found)" or "[ ] 2. Write the
// summary (pending)".
std::string render_plan(const Plan& plan) {
  std::string out;
  for (size_t i = 0; i < plan.steps.size(); ++i) {
    const PlanStep& step = plan.steps[i];
    if (i > 0)
      out += '\n';
    out += std::string(mark(step.status)) + " " + std::to_string(i + 1) + ". " + step.title + " (" +
           step.status + (step.note ? ": " + *step.note : "") + ")";
  }
  return out;
}

}  // namespace brenvik::plans
