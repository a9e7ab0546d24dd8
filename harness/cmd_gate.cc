// preview: the approval preview of one call, as the gate would judge it.
// plan: the latest run of a session with its plan.
// And the grants and decisions that agent-run takes (--grant, --decide).

#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "core/plans/plans.h"
#include "core/tools/preview.h"
#include "core/vertical/levels.h"
#include "harness/gate_options.h"
#include "harness/harness.h"
#include "ledger/risk.h"
#include "store/approvals.h"
#include "store/grants.h"
#include "store/sessions.h"

namespace brenvik::harness {

namespace {

// The wait of "block" ends with the run's stop; this bound only keeps a forgotten stop from
// hanging a test for ever.
constexpr std::chrono::minutes kLongestBlock{10};

// Builds the whole line before writing and flushes at once, so a test reading standard output sees
// the approval request before the waiter decides, records or blocks.
void print_approval(const Approval& approval) {
  std::string line = to_json_text(JsonValue{{"approval", approval.to_value()}});
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Answers approval requests in place of a person, by the word given to --decide. Every request is
// printed first. "approve" and "deny" return a signed decision, "elsewhere" records an approval in
// the store and returns NoLongerPending, "block" waits for the run's stop, and "end" returns Ended
// at once.
class HarnessWaiter final : public agent::ApprovalWaiter {
 public:
  HarnessWaiter(Store store, std::string decide)
      : m_store(std::move(store)), m_decide(std::move(decide)) {}

  agent::ApprovalOutcome wait(const Approval& approval, std::stop_token stop) override {
    print_approval(approval);
    // The decision is signed with the store's key over the request hash and handed back to the
    // caller; this branch writes nothing to the store itself.
    if (m_decide == "approve" || m_decide == "deny")
      return agent::Decided{
          sign_decision(m_store.signing_key(), approval.request_hash,
                        m_decide == "approve" ? Decision::Approve : Decision::Deny)};
    // Records an approval through the store, as a decision made outside this waiter would arrive,
    // and answers NoLongerPending rather than the decision itself.
    if (m_decide == "elsewhere") {
      auto decided = decide_approval(
          m_store, sign_decision(m_store.signing_key(), approval.request_hash, Decision::Approve));
      (void)decided;  // the gate reads what the store holds either way
      return agent::NoLongerPending{};
    }
    // The predicate never turns true and nothing notifies the local condition variable. So
    // wait_for returns only when the stop token is triggered or kLongestBlock runs out, and then
    // falls through to Ended.
    if (m_decide == "block") {
      std::mutex mutex;
      std::condition_variable_any wake;
      std::unique_lock lock(mutex);
      wake.wait_for(lock, stop, kLongestBlock, [] { return false; });
    }
    // Reached for "end", and for "block" once it wakes.
    return agent::Ended{};
  }

 private:
  // A copy of the store, used for its signing key and, with "elsewhere", for recording the
  // decision.
  Store m_store;
  std::string m_decide;
};

// Used when --decide is absent: every request ends unanswered at once, and unlike HarnessWaiter it
// prints nothing.
class NobodyDecides final : public agent::ApprovalWaiter {
 public:
  agent::ApprovalOutcome wait(const Approval&, std::stop_token) override { return agent::Ended{}; }
};

// Maps the preview's target variant to JSON: a path as {"path"}, a command as {"args", "program"},
// a host as {"host"}. Any other alternative becomes null.
JsonValue target_value(const ActionTarget& target) {
  if (const auto* path = std::get_if<PathTarget>(&target))
    return {{"path", path->path}};
  if (const auto* command = std::get_if<CommandTarget>(&target))
    return {{"args", command->args}, {"program", command->program}};
  if (const auto* host = std::get_if<HostTarget>(&target))
    return {{"host", host->host}};
  return nullptr;
}

// Takes exactly two positional words: the tool name and its arguments as JSON text. Without
// --session it starts a new ask-mode session with the mock provider in the given workspace, so
// each such call adds a session to the store.
Result<nlohmann::json> preview_command(Args& args) {
  const std::string data = TRY(args.required("--data"));
  const std::string workspace = TRY(args.required("--workspace"));
  const auto session_id = TRY(args.option("--session"));
  const auto words = TRY(args.positional(2));
  const JsonValue arguments = TRY(parse_json(words[1]));
  Store store = TRY(open_data(data));
  Session session = session_id
                        ? TRY(get_session(store, *session_id))
                        : TRY(start_session(store, "harness", workspace, kModeAsk, "mock", "mock"));
  std::optional<Vertical> vertical = TRY(load_session_vertical(data, store, session.id));
  // The context gets a fresh graph-stale flag set to false and no MCP connections. The vertical
  // pointer stays valid only while the local `vertical` lives, which covers the describe call
  // below.
  tools::ToolContext context{session.id,
                             session.workspace,
                             data,
                             store,
                             std::make_shared<std::atomic<bool>>(false),
                             nullptr,
                             vertical ? &*vertical : nullptr};
  tools::CallPreview preview = TRY(tools::describe_tool_call(context, words[0], arguments));
  return nlohmann::json{{"display", preview.display},
                        {"risk", std::string(risk_name(preview.risk))},
                        {"sandbox_available", preview.sandbox_available},
                        {"target", target_value(preview.target)}};
}

// Prints the last entry of session_runs, or null when the session has no runs. Its plan is null
// when that run holds none.
Result<nlohmann::json> plan_command(Args& args) {
  const std::string data = TRY(args.required("--data"));
  const std::string session = TRY(args.required("--session"));
  TRY(args.positional(0));
  Store store = TRY(open_data(data));
  std::vector<plans::RunRecord> runs = TRY(plans::session_runs(store, session));
  if (runs.empty())
    return nlohmann::json(nullptr);
  const plans::RunRecord& run = runs.back();
  return nlohmann::json{{"plan", run.plan ? run.plan->to_value() : JsonValue(nullptr)},
                        {"run", run.run},
                        {"state", run.state}};
}

Registration preview_reg{"preview",
                         "preview --data DIR --workspace DIR [--session ID] NAME ARGS_JSON",
                         &preview_command};
Registration plan_reg{"plan", "plan --data DIR --session ID", &plan_command};

}  // namespace

// Each text must be a JSON object with a scope. expires_at may be absent, null or an integer, and
// budget may be absent, null or an unsigned number up to UINT32_MAX. The loop stops at the first
// bad grant, so the grants before it stay issued.
Result<void> issue_grants(Store& store, const std::vector<std::string>& grants) {
  for (const std::string& text : grants) {
    JsonValue grant = TRY(parse_json(text));
    if (!grant.is_object() || !grant.contains("scope"))
      return fail("a grant is an object with a scope");
    Scope scope = TRY(Scope::from_value(grant["scope"]));
    std::optional<int64_t> expires_at;
    std::optional<uint32_t> budget;
    if (grant.contains("expires_at") && !grant["expires_at"].is_null()) {
      if (!grant["expires_at"].is_number_integer())
        return fail("a grant's expires_at is a whole number");
      expires_at = grant["expires_at"].get<int64_t>();
    }
    if (grant.contains("budget") && !grant["budget"].is_null()) {
      // A negative budget fails because it is not unsigned, and 4294967296 fails because it is
      // above UINT32_MAX, so the get<uint32_t> below never narrows.
      if (!grant["budget"].is_number_unsigned() || grant["budget"].get<uint64_t>() > UINT32_MAX)
        return fail("a grant's budget is a whole number");
      budget = grant["budget"].get<uint32_t>();
    }
    TRY(issue_grant(store, scope, expires_at, budget));
  }
  return {};
}

// No --decide gives NobodyDecides, and each known word gives a HarnessWaiter holding that word.
// "end" is accepted here and reaches Ended inside wait.
Result<std::shared_ptr<agent::ApprovalWaiter>> decision_waiter(
    Store store, const std::optional<std::string>& decide) {
  if (!decide)
    return std::shared_ptr<agent::ApprovalWaiter>(std::make_shared<NobodyDecides>());
  for (std::string_view known : {"approve", "deny", "end", "block", "elsewhere"})
    if (*decide == known)
      return std::shared_ptr<agent::ApprovalWaiter>(
          std::make_shared<HarnessWaiter>(std::move(store), *decide));
  return fail("--decide takes approve, deny, end, block or elsewhere");
}

}  // namespace brenvik::harness
