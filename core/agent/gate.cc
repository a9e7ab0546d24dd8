#include "core/agent/gate.h"

#include <algorithm>
#include <atomic>
#include <optional>

#include "base/id.h"
#include "core/plans/plans.h"
#include "core/tools/command_tool.h"
#include "core/tools/executor.h"
#include "core/tools/preview.h"
#include "core/vertical/levels.h"
#include "ledger/event_kinds.h"
#include "store/append.h"
#include "store/approvals.h"
#include "store/grants.h"
#include "store/tool_calls.h"

namespace brenvik::agent {

namespace {

std::atomic<int64_t>& approval_time_to_live() {
  static std::atomic<int64_t> time_to_live{kApprovalTimeToLiveMs};
  return time_to_live;
}

// Each retry follows a grant that became unusable, so a handful always suffices.
constexpr int kMaxJudgements = 64;

struct Pass {
  Agent& agent;
  const tools::ToolContext& context;
  const std::string& call_id;
  const std::string& tool;
  const JsonValue& input;
  std::stop_token cancel;
  const Vertical* vertical;
  Session session;
  // The preview that the policy allowed in this pass, when it did.
  std::optional<tools::CallPreview> judged;
};

void step(Pass& p, std::string_view name) {
  if (p.agent.at_step)
    p.agent.at_step(name);
}

JsonValue target_value(const ActionTarget& target) {
  if (const auto* path = std::get_if<PathTarget>(&target))
    return {{"path", path->path}};
  if (const auto* command = std::get_if<CommandTarget>(&target))
    return {{"program", command->program}, {"args", command->args}};
  if (const auto* host = std::get_if<HostTarget>(&target))
    return {{"host", host->host}};
  return nullptr;
}

JsonValue shown_display(const tools::CallPreview& preview, const std::string& tool) {
  JsonValue display = preview.display.is_object() ? preview.display : JsonValue::object();
  display["tool"] = tool;
  display["risk"] = risk_name(preview.risk);
  return display;
}

// The vertical's tool list, plan requirement and level rules; the refusal text, or none.
Result<std::optional<std::string>> vertical_refusal(Pass& p, const tools::CallPreview* preview) {
  const Vertical* vertical = p.vertical;
  if (!vertical)
    return std::optional<std::string>();
  if (vertical_refuses_tool(vertical, p.tool))
    return std::optional<std::string>("the `" + vertical->name +
                                      "` vertical does not offer this tool");
  if (vertical->require_plan && p.tool != kActivityLevelTool &&
      (!preview || preview->risk != Risk::Read)) {
    std::vector<plans::RunRecord> runs = TRY(plans::session_runs(p.agent.store, p.session.id));
    if (runs.empty() || !runs.back().plan)
      return std::optional<std::string>("the `" + vertical->name +
                                        "` vertical needs a plan before anything is changed: "
                                        "call plan_set first");
  }
  std::optional<std::string> program = preview ? target_program(preview->target) : std::nullopt;
  return check_level_rules(p.agent.store, p.session.id, vertical, p.tool, program, p.agent.clock());
}

// The policy's answer, turned into a question where the vertical or the command's folder asks
// for one. An Allow has had its grant's use counted.
Result<PolicyDecision> judge(Pass& p, const tools::CallPreview& preview, Mode mode) {
  PolicyAction action{p.tool, preview.target, p.session.tainted, preview.sandbox_available,
                      preview.risk};
  std::optional<std::string> program = target_program(preview.target);
  for (int attempt = 0; attempt < kMaxJudgements; ++attempt) {
    std::vector<Grant> grants = TRY(policy_grants(p.agent.store, p.session));
    step(p, "grants");
    int64_t now = p.agent.clock();
    PolicyDecision decision = decide_policy(mode, grants, action, now);
    if (std::holds_alternative<Allow>(decision) && p.tool == "run_command") {
      if (auto outside = tools::command_cwd_outside_workspace(p.context, p.input))
        decision = Ask{"the command runs outside the workspace: " + *outside};
    }
    // No grant and no mode lets a command loose on the database that holds the grants.
    if (p.tool == "run_command" &&
        tools::command_reaches_data_home(p.context, p.input, preview.sandbox_available)) {
      const std::string reason(tools::kChangesOwnData);
      if (auto* ask = std::get_if<Ask>(&decision))
        ask->reason += "; " + reason;
      else if (std::holds_alternative<Allow>(decision))
        decision = Ask{reason};
    }
    if (p.vertical) {
      if (auto rule = first_always_ask_reason(*p.vertical, p.tool, program)) {
        std::string added = p.vertical->name + " vertical: " + *rule;
        if (auto* ask = std::get_if<Ask>(&decision))
          ask->reason += "; " + added;
        else if (std::holds_alternative<Allow>(decision))
          decision = Ask{added};
      }
    }
    const auto* allow = std::get_if<Allow>(&decision);
    if (!allow || allow->grant_id.empty() || allow->grant_id.starts_with("workspace-"))
      return decision;
    // Another run may have spent the grant's last use, or it ran out meanwhile: judge again
    // with the grants as they are now.
    if (TRY(count_grant_use(p.agent.store, allow->grant_id, now)))
      return decision;
  }
  return fail("the grants kept changing while the call was judged");
}

Result<bool> run_approved(Pass& p) {
  auto again = tools::describe_tool_call(p.context, p.tool, p.input);
  if (!again) {
    // A path that no longer resolves as judged (a link swapped meanwhile) must not let the tool
    // resolve it on its own.
    TRY(deny_tool_call(p.agent, p.call_id, kCallApproved,
                       "the call changed after it was judged: " + again.error().message()));
    return true;
  }
  const tools::CallPreview* preview = &*again;
  if (auto refusal = TRY(vertical_refusal(p, preview))) {
    TRY(deny_tool_call(p.agent, p.call_id, kCallApproved, *refusal));
    return true;
  }
  // What runs must be what was judged: a link swapped or a file made meanwhile is refused.
  bool changed = p.judged && target_value(p.judged->target) != target_value(preview->target);
  std::optional<Approval> approval = TRY(latest_approval_for_call(p.agent.store, p.call_id));
  if (approval && approval->state == "approve") {
    JsonValue approved = approval->display;
    JsonValue now = shown_display(*preview, p.tool);
    if (approved.is_object())
      approved.erase("reason");
    now.erase("reason");
    changed = changed || approved != now;
  }
  if (changed) {
    std::string summary = preview->display.value("summary", std::string());
    TRY(deny_tool_call(p.agent, p.call_id, kCallApproved,
                       "the call changed after it was approved: " + summary));
    return true;
  }
  // Recorded by the executor before the tool runs, or by write_file with what its undo needs;
  // after the call when it failed before either.
  bool started = false;
  auto start = [&](const std::optional<UndoRecord>& undo) -> Result<void> {
    if (started)
      return {};
    TRY(start_tool_call(p.agent.store, p.call_id, undo));
    started = true;
    p.agent.publish(p.session.id);
    step(p, "started");
    return {};
  };
  tools::ToolContext context = p.context;
  context.call_id = p.call_id;
  context.start = start;
  tools::ToolOutcome outcome =
      tools::execute_tool_outcome(context, p.tool, p.input, p.cancel, preview);
  TRY(start(std::nullopt));
  step(p, "executed");
  if (outcome.taint_source)
    TRY(taint_session(p.agent.store, p.session.id, *outcome.taint_source));
  std::optional<UndoRecord> undo;
  if (outcome.undo_path && outcome.undo_blob)
    undo = UndoRecord{*outcome.undo_path, *outcome.undo_blob};
  JsonValue extra = {
      {"sandbox", outcome.sandbox ? JsonValue(*outcome.sandbox) : JsonValue(nullptr)}};
  TRY(finish_tool_call(p.agent.store, p.call_id, outcome.ok, outcome.result, undo, extra));
  step(p, "finished");
  return true;
}

Result<bool> follow_approval(Pass& p, const std::string& request_hash) {
  Approval approval = TRY(get_approval(p.agent.store, request_hash));
  if (approval.state == "deny") {
    TRY(deny_tool_call(p.agent, p.call_id, kCallPending, std::string(kUserRefused)));
    return true;
  }
  if (approval.state != "approve")
    return false;
  ToolCall call = TRY(get_tool_call(p.agent.store, p.call_id));
  if (call.state != kCallApproved)
    return true;
  return run_approved(p);
}

// Refuses the call for its request's expiry, unless a decision reached the store first: the
// store refuses to expire a decided request, and that decision is followed instead.
Result<bool> refuse_expired(Pass& p, const std::string& request_hash, int64_t now) {
  auto refused = refuse_expired_call(p.agent.store, p.call_id, now);
  if (refused)
    return true;
  if (!refused.error().is(ErrorKind::InvalidState))
    return tl::unexpected(refused.error());
  Approval stored = TRY(get_approval(p.agent.store, request_hash));
  if (stored.state == "pending")
    return tl::unexpected(refused.error());
  return follow_approval(p, request_hash);
}

Result<bool> wait_for_decision(Pass& p) {
  std::optional<Approval> approval = TRY(latest_approval_for_call(p.agent.store, p.call_id));
  if (!approval)
    return fail("pending call " + p.call_id + " has no approval request");
  // Decided while no run waited: the store took it before the expiry, so it stands however late
  // the run comes to the call.
  if (approval->state != "pending")
    return follow_approval(p, approval->request_hash);
  if (int64_t now = p.agent.clock(); now > approval->expires_at)
    return refuse_expired(p, approval->request_hash, now);
  ApprovalOutcome outcome = p.agent.approvals->wait(*approval, p.cancel);
  if (std::holds_alternative<Ended>(outcome))
    return false;
  if (const auto* decided = std::get_if<Decided>(&outcome)) {
    auto recorded = decide_approval(p.agent.store, decided->decision);
    if (recorded)
      step(p, "decided");
    if (!recorded) {
      if (!recorded.error().is(ErrorKind::InvalidState))
        return tl::unexpected(recorded.error());
      Approval stored = TRY(get_approval(p.agent.store, approval->request_hash));
      if (stored.state == "pending") {
        // Refused because it came after the expiry: the request is over, not the run.
        if (int64_t now = std::max(now_ms(), p.agent.clock()); now > stored.expires_at)
          return refuse_expired(p, approval->request_hash, now);
        return tl::unexpected(recorded.error());
      }
    }
  }
  return follow_approval(p, approval->request_hash);
}

Result<bool> judge_proposed(Pass& p, Result<tools::CallPreview> preview);

Result<bool> go_on_from(Pass& p, std::string_view state) {
  p.agent.publish(p.session.id);
  if (state == kCallPending)
    return wait_for_decision(p);
  if (state == kCallApproved)
    return run_approved(p);
  // Recorded but never judged (the process stopped in between, an "ask" perhaps written without
  // its request): judged again now, as if just proposed; otherwise it would stay open for good.
  if (state == kCallProposed)
    return judge_proposed(p, tools::describe_tool_call(p.context, p.tool, p.input));
  return true;
}

// Judges a call recorded as "proposed" and goes on from the state that leaves it in.
Result<bool> judge_proposed(Pass& p, Result<tools::CallPreview> preview) {
  Store& store = p.agent.store;
  if (!preview) {
    TRY(deny_tool_call(p.agent, p.call_id, kCallProposed, preview.error().message()));
    return true;
  }
  if (auto refusal = TRY(vertical_refusal(p, &*preview))) {
    TRY(deny_tool_call(p.agent, p.call_id, kCallProposed, *refusal));
    return true;
  }
  std::optional<Mode> mode = parse_mode(p.session.mode);
  if (!mode)
    return fail("unknown mode " + p.session.mode);
  PolicyDecision decision = TRY(judge(p, *preview, *mode));

  if (const auto* deny = std::get_if<Deny>(&decision)) {
    TRY(deny_tool_call(p.agent, p.call_id, kCallProposed, deny->reason));
    return true;
  }
  if (const auto* ask = std::get_if<Ask>(&decision)) {
    TRY(append_event(store, p.session.id, kind::kPolicyDecided, "system",
                     {{"call_id", p.call_id}, {"decision", "ask"}, {"reason", ask->reason}}));
    step(p, "asked");
    JsonValue display = shown_display(*preview, p.tool);
    display["reason"] = ask->reason;
    TRY(request_approval(store, p.call_id, approval_time_to_live().load(), display));
    step(p, "requested");
    return go_on_from(p, kCallPending);
  }
  const std::string& grant = std::get<Allow>(decision).grant_id;
  TRY(transition_tool_call(store, p.call_id, {std::string(kCallProposed)}, kCallApproved,
                           kind::kPolicyDecided, "system",
                           {{"decision", "allow"},
                            {"grant_id", grant.empty() ? JsonValue(nullptr) : JsonValue(grant)}}));
  step(p, "allowed");
  p.judged = std::move(*preview);
  return go_on_from(p, kCallApproved);
}

Result<bool> new_call(Pass& p) {
  std::string arguments = to_json_text(p.input);
  auto preview = tools::describe_tool_call(p.context, p.tool, p.input);
  TRY(propose_tool_call(p.agent.store, p.session.id, p.call_id, p.tool, arguments,
                        preview ? risk_name(preview->risk) : "unknown"));
  step(p, "proposed");
  return judge_proposed(p, std::move(preview));
}

}  // namespace

Result<void> deny_tool_call(Agent& agent, const std::string& call_id, std::string_view from,
                            const std::string& reason) {
  TRY(transition_tool_call(agent.store, call_id, {std::string(from)}, kCallDenied,
                           kind::kToolDenied, "system", {{"reason", reason}}));
  return {};
}

void set_approval_time_to_live(int64_t time_to_live_ms) {
  approval_time_to_live() = time_to_live_ms;
}

Result<std::vector<Grant>> policy_grants(Store& store, const Session& session) {
  std::vector<Grant> grants = TRY(list_grants(store));
  grants.push_back(Grant{std::string(kWorkspaceGrantId),
                         Scope{Scope::Path{session.workspace, false}}, std::nullopt, std::nullopt,
                         0, false});
  return grants;
}

Result<bool> handle_tool_call(Agent& agent, const tools::ToolContext& context,
                              const std::string& call_id, const std::string& tool,
                              const JsonValue& input, std::stop_token cancel,
                              const Vertical* vertical) {
  Session session = TRY(get_session(agent.store, context.session));
  Pass pass{agent,       context,           call_id,  tool,
            input,       std::move(cancel), vertical, std::move(session),
            std::nullopt};
  auto found = get_tool_call(agent.store, call_id);
  if (found)
    return go_on_from(pass, found->state);
  if (!found.error().is(ErrorKind::NotFound))
    return tl::unexpected(found.error());
  return new_call(pass);
}

}  // namespace brenvik::agent
