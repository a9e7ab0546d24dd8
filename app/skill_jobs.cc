/*
 * Builds a skill from a document as a background job and reports on it. start_skill_job checks the
 * request, gathers the model, provider and prices into a JobWork, registers the job with a stop
 * source and hands the work to start_task. On that thread, run_skill_job calls build_skill, whose
 * progress passes through emit_skill_job_state, and then records the final state. Stopping only
 * raises the stop that the registry entry and the thread share.
 */
#include "app/skill_jobs.h"

#include <memory>
#include <utility>
#include <vector>

#include "app/background_jobs.h"
#include "app/local_api.h"
#include "app/params.h"
#include "app/provider_factory.h"
#include "app/session_methods.h"
#include "app/skill_methods.h"
#include "base/id.h"
#include "base/shown_value.h"
#include "base/utf8.h"
#include "core/agent/limits.h"
#include "core/pricing/prices.h"
#include "core/skill_builder/builder.h"
#include "core/skills/skill.h"
#include "ledger/event_kinds.h"
#include "store/ledger_reads.h"

namespace brenvik::app {
namespace {

// Longest error text a failed job keeps, as cut_scalars counts it; the builder's message is
// shortened to this length.
constexpr size_t kMaxErrorChars = 300;

std::string trimmed_text(std::string_view text) {
  return std::string(trim_white_space(text));
}

// Whether the session's events hold a kind::kLimitReached; a failed read counts as none.
bool stopped_at_limit(Store& store, const std::string& session) {
  // Reading from offset 0 searches every event the session holds.
  auto events = events_since(store, session, 0);
  if (!events)
    return false;
  for (const StoredEvent& event : *events)
    if (event.kind == kind::kLimitReached)
      return true;
  return false;
}

// Everything one job's thread needs, owned by that thread.
struct JobWork {
  std::string id;
  std::string path;
  skills::SkillRequest request;
  std::shared_ptr<providers::Provider> provider;
  ModelChoice model;
  pricing::PriceTable prices;
};

// A failed build ends "stopped" when the stop was raised. It ends "stopped" with a limit message
// when the session logged a reached limit, and "failed" otherwise. A successful build ends
// "ready", replacing the last progress phase.
void run_skill_job(LocalApi& api, const JobWork& work, std::stop_token stop) {
  const skills::SkillBuild build{
      .data_home = api.data_home(),
      .progress =
          [&api, &work](const skills::SkillProgress& progress) {
            emit_skill_job_state(api, work.id, progress);
          },
      .document = work.path,
      .store = api.store(),
      .provider = *work.provider,
      .provider_name = work.model.provider,
      .model = work.model.model,
      .prices = work.prices,
      .request = work.request,
      .stop = stop,
  };
  Result<skills::Skill> built = skills::build_skill(build);

  std::string state = "ready";
  std::optional<std::string> error;
  if (!built && stop.stop_requested()) {
    state = "stopped";
  } else if (!built) {
    // The job was registered before its thread started, so this lookup holds; the session is known
    // only once a progress report has carried one.
    std::optional<std::string> session = api.jobs().skill_job(work.id).value().session;
    if (session && stopped_at_limit(api.store(), *session)) {
      state = "stopped";
      error = "Spending limit reached";
    } else {
      state = "failed";
      error = std::string(cut_scalars(built.error().message(), kMaxErrorChars));
    }
  }
  api.jobs().update_skill_job(work.id, [&](SkillJob& job) {
    job.state = std::move(state);
    job.error = std::move(error);
  });
  // When the status cannot be computed, for example when the store read fails, the final state is
  // still stored but no event is sent.
  if (auto status = get_skill_job_status(api, work.id))
    api.sink()("skill", std::move(*status));
}

}  // namespace

Result<JsonValue> start_skill_job(LocalApi& api, const JsonValue& params) {
  JobWork work;
  work.path = TRY(get_required_field(params, "path"));
  TRY(check_document_path(work.path));
  const std::string name = trimmed_text(TRY(get_required_field(params, "name")));
  // These are trimmed and empty when absent, so a missing mode fails the check below just as an
  // unknown one does; " study " passes as study.
  const std::string mode = trimmed_text(optional_text(params, "mode").value_or(""));
  const std::string kind = trimmed_text(optional_text(params, "kind").value_or(""));
  const std::string focus = trimmed_text(optional_text(params, "focus").value_or(""));
  TRY(skills::check_skill_name(name));
  if (mode != "study" && mode != "reference")
    return fail("the mode is `study` or `reference` (got `" + shown_value(mode) + "`)",
                ErrorKind::InvalidInput);
  TRY(check_document_kind(kind));
  if (skills::skill_name_taken(api.data_home(), name))
    return fail("A skill with that name already exists", ErrorKind::InvalidInput);
  work.model = TRY(require_model(api.data_home()));
  work.provider = TRY(make_provider(api.data_home(), work.model.provider, 0));
  work.prices = TRY(pricing::load_prices(api.data_home()));
  work.request = {name, mode, kind, focus};
  work.id = new_id("skilljob");

  // Copied into the registry entry and into the task; the copies share one stop state, so
  // stop_skill_job reaches the running build.
  std::stop_source stop;
  SkillJob job;
  job.stop = stop;
  if (!api.jobs().add_skill_job(work.id, std::move(job)))
    return fail("A document is already being processed", ErrorKind::InvalidInput);

  // Kept before work is moved into the task.
  const std::string id = work.id;
  bool started =
      api.start_task([&api, work = std::move(work), stop](std::stop_token closing) mutable {
        // Closing the core stops the job like `skill.stop` does.
        std::stop_callback on_close(closing, [stop]() mutable { stop.request_stop(); });
        run_skill_job(api, work, stop.get_token());
      });
  if (!started)  // only while the core closes: the job never ran
    api.jobs().update_skill_job(id, [](SkillJob& job) { job.state = "stopped"; });
  return JsonValue{{"job", id}};
}

void emit_skill_job_state(LocalApi& api, const std::string& id,
                          const skills::SkillProgress& progress) {
  // While the job runs, the builder's phase becomes the job's state; a report with an empty
  // session keeps the session already recorded.
  bool known = api.jobs().update_skill_job(id, [&progress](SkillJob& job) {
    job.state = progress.phase;
    job.chapter = progress.chapter;
    job.chapters = progress.chapters;
    if (!progress.session.empty())
      job.session = progress.session;
  });
  if (!known)
    return;
  if (auto status = get_skill_job_status(api, id))
    api.sink()("skill", std::move(*status));
}

Result<JsonValue> get_skill_job_status(LocalApi& api, const std::string& id) {
  std::optional<SkillJob> job = api.jobs().skill_job(id);
  if (!job)
    return fail("Unknown skill job", ErrorKind::NotFound);
  JsonValue cost = 0.0;
  if (job->session) {
    std::vector<StoredEvent> events = TRY(events_since(api.store(), *job->session, 0));
    agent::Spending spent = agent::sum_spending(events, "session", *job->session, now_ms());
    // Null when any call went unpriced, since the sum would then be short; otherwise micro-dollars
    // become dollars, so 1,250,000 gives 1.25.
    cost = spent.unpriced_calls > 0
               ? JsonValue()
               : JsonValue(static_cast<double>(spent.cost_micro_usd) / 1'000'000.0);
  }
  return JsonValue{{"job", id},
                   {"state", std::move(job->state)},
                   {"chapter", job->chapter},
                   {"chapters", job->chapters},
                   {"cost", std::move(cost)},
                   {"error", job->error ? JsonValue(std::move(*job->error)) : JsonValue()}};
}

Result<JsonValue> stop_skill_job(LocalApi& api, const std::string& id) {
  // The status returned may still show a running phase, because the thread sets its final state
  // later.
  if (!api.jobs().update_skill_job(id, [](SkillJob& job) { job.stop.request_stop(); }))
    return fail("Unknown skill job", ErrorKind::NotFound);
  return get_skill_job_status(api, id);
}

}  // namespace brenvik::app
