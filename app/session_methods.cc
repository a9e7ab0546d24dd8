/*
 * Implements the local surface's methods for sessions, runs, the ledger, approvals, undo, plans,
 * levels, usage and budgets. Each method_* pulls its fields from the params object with the params
 * helpers, where TRY returns the first failure. It then asks the store or api.server() and turns
 * the rows or records it gets back into a JsonValue. Starting runs, decisions and undo go through
 * the session server, while listings, mode changes and reports read or write the store directly.
 * create_session, start_session_run and decide_locally are shared with other methods, so their
 * error texts are those of every caller.
 */
#include "app/session_methods.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <limits>
#include <memory>

#include "app/local_api.h"
#include "app/params.h"
#include "app/settings.h"
#include "base/id.h"
#include "base/real_path.h"
#include "base/shown_value.h"
#include "base/utf8.h"
#include "core/agent/agent.h"
#include "core/agent/limits.h"
#include "core/agent/usage.h"
#include "core/plans/plans.h"
#include "core/pricing/prices.h"
#include "core/tools/undo.h"
#include "core/vertical/levels.h"
#include "daemon/notices.h"
#include "ledger/approval.h"
#include "ledger/risk.h"
#include "store/approvals.h"
#include "store/ledger_reads.h"
#include "store/sessions.h"

namespace brenvik::app {
namespace {

// Each row's to_value, in order. No rows gives an empty array rather than null.
template <typename Rows>
JsonValue values_of(const Rows& rows) {
  JsonValue out = JsonValue::array();
  for (const auto& row : rows)
    out.push_back(row.to_value());
  return out;
}

}  // namespace

Result<ModelChoice> require_model(const std::filesystem::path& data_home) {
  return chosen_model(TRY(read_config(data_home)));
}

Result<JsonValue> method_sessions(LocalApi& api, const JsonValue&) {
  return values_of(TRY(list_sessions(api.store())));
}

Result<JsonValue> create_session(LocalApi& api, const std::string& workspace,
                                 const std::optional<std::string>& mode,
                                 const std::string& provider, const std::string& model) {
  // The session records the resolved folder, not the text given. Nothing comes back when the path
  // does not resolve.
  std::optional<std::string> path = real_path(workspace);
  if (!path)
    return fail("the folder " + shown_value(workspace) + " does not exist", ErrorKind::NotFound);
  struct stat st {};
  // A path that exists but is not a folder is refused here, before any session is stored.
  if (::stat(path->c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return fail(shown_value(workspace) + " is not a folder", ErrorKind::InvalidInput);
  // A mode in params wins. Otherwise load_config is used, which falls back to the default Config
  // when config.json does not read, so an unreadable config.json does not fail this call.
  std::string chosen =
      mode ? *mode : load_config(api.data_home()).mode.value_or(std::string(kModeAsk));
  // Checked before start_session, so a mode that fails here stores nothing.
  TRY(agent::new_session_mode(chosen));
  // The title is the folder's last name, e.g. "/home/u/proj" gives "proj". The root folder has an
  // empty name and gets "session". The name is made valid UTF-8 for the JSON.
  std::string name = std::filesystem::path(*path).filename().string();
  std::string title = name.empty() ? "session" : to_valid_utf8(name);
  Session session =
      TRY(start_session(api.store(), title, to_valid_utf8(*path), chosen, provider, model));
  return session.to_value();
}

Result<JsonValue> method_session_new(LocalApi& api, const JsonValue& params) {
  // The model is read before the workspace, so an unreadable config.json is reported even when
  // `workspace` is missing.
  ModelChoice model = TRY(require_model(api.data_home()));
  std::string workspace = TRY(get_required_field(params, "workspace"));
  return create_session(api, workspace, optional_text(params, "mode"), model.provider, model.model);
}

Result<JsonValue> method_session_mode(LocalApi& api, const JsonValue& params) {
  std::string mode = TRY(get_required_field(params, "mode"));
  // The mode is checked before `session` is read, so an unknown mode is the error even when the
  // session is also missing.
  if (!parse_mode(mode))
    return fail("unknown mode", ErrorKind::InvalidInput);
  std::string session = TRY(get_required_field(params, "session"));
  TRY(change_mode(api.store(), session, mode));
  return JsonValue{{"ok", true}};
}

Result<void> start_session_run(LocalApi& api, const std::string& session,
                               std::optional<std::string> message) {
  // Returns as soon as the server has started the run. A nullopt message is how method_resume
  // continues a session without new text.
  return api.server().start_run(session, std::move(message));
}

Result<JsonValue> method_send(LocalApi& api, const JsonValue& params) {
  std::string session = TRY(get_required_field(params, "session"));
  std::string text = TRY(get_required_field(params, "text"));
  TRY(start_session_run(api, session, std::move(text)));
  return JsonValue{{"started", true}};
}

Result<JsonValue> method_resume(LocalApi& api, const JsonValue& params) {
  std::string session = TRY(get_required_field(params, "session"));
  TRY(start_session_run(api, session, std::nullopt));
  return JsonValue{{"started", true}};
}

Result<JsonValue> method_busy(LocalApi& api, const JsonValue& params) {
  std::string session = TRY(get_required_field(params, "session"));
  // The answer is a bare boolean, not an object.
  return JsonValue(api.server().is_session_running(session));
}

Result<JsonValue> method_events(LocalApi& api, const JsonValue& params) {
  uint64_t after = sequence_number(params, "after");
  std::optional<std::string> session = optional_text(params, "session");
  // No event's number lies beyond the signed range that the database keeps.
  if (after > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return JsonValue::array();
  // Each stored event is turned into the same notice form through the store, so the list has that
  // shape rather than raw rows.
  auto events = TRY(events_since(api.store(), session, after));
  JsonValue out = JsonValue::array();
  for (const StoredEvent& event : events)
    out.push_back(daemon::make_ledger_notice(api.store(), event));
  return out;
}

JsonValue ledger_report(Store& store) {
  ChainResult chain = verify_ledger(store);
  // A broken chain reports only where and why it broke, with no counts and no approvals.
  if (!chain)
    return JsonValue{{"ok", false}, {"reason", chain.error().reason}, {"seq", chain.error().seq}};
  JsonValue approvals = JsonValue::array();
  for (const VerifiedApproval& approval : chain->approvals)
    approvals.push_back({{"by", approval.approver},
                         {"call_id", approval.call_id},
                         {"decision", std::string(decision_name(approval.decision))},
                         {"key", approval.approver_key},
                         {"seq", approval.seq}});
  return JsonValue{{"approvals", std::move(approvals)},
                   {"events", chain->events},
                   {"head", chain->head},
                   {"ok", true},
                   {"writer", chain->writer}};
}

Result<JsonValue> method_verify(LocalApi& api, const JsonValue&) {
  return ledger_report(api.store());
}

Result<JsonValue> method_approvals(LocalApi& api, const JsonValue&) {
  // Only what a decision can still change: an expired request is never offered again.
  return values_of(TRY(approvals_to_decide(api.store(), now_ms())));
}

Result<JsonValue> decide_locally(LocalApi& api, const std::string& request_hash, bool approve) {
  // The decision is signed with the store's own key before the server sees it, so the server only
  // receives the signed form.
  SignedDecision decision = sign_decision(api.store().signing_key(), request_hash,
                                          approve ? Decision::Approve : Decision::Deny);
  return TRY(api.server().decide(decision)).to_value();
}

Result<JsonValue> method_decide(LocalApi& api, const JsonValue& params) {
  std::string request_hash = TRY(get_required_field(params, "request_hash"));
  // `approve` is required and read as a boolean. When absent, the error text is "missing
  // `approve`".
  bool approve = TRY(required_bool(params, "approve", "missing `approve`"));
  return decide_locally(api, request_hash, approve);
}

Result<JsonValue> method_undo(LocalApi& api, const JsonValue& params) {
  std::string call_id = TRY(get_required_field(params, "call_id"));
  bool force = optional_flag(params, "force");
  std::string result = TRY(api.server().undo(call_id, force));
  return JsonValue{{"result", std::move(result)}};
}

Result<JsonValue> method_plan(LocalApi& api, const JsonValue& params) {
  std::string session = TRY(get_required_field(params, "session"));
  std::vector<plans::RunRecord> runs = TRY(plans::session_runs(api.store(), session));
  // A session with no runs gives JSON null. Otherwise only the last run is reported, with `plan`
  // null when that run has none.
  if (runs.empty())
    return JsonValue();
  const plans::RunRecord& last = runs.back();
  return JsonValue{{"plan", last.plan ? last.plan->to_value() : JsonValue()},
                   {"run", last.run},
                   {"state", last.state}};
}

Result<JsonValue> method_level(LocalApi& api, const JsonValue& params) {
  std::string session = TRY(get_required_field(params, "session"));
  std::optional<Vertical> vertical =
      TRY(load_session_vertical(api.data_home(), api.store(), session));
  // A session with no vertical gives JSON null.
  if (!vertical)
    return JsonValue();
  std::string name = vertical->name + "@" + vertical->version;
  // A vertical without levels skips current_level, which also keeps the size()-1 below from
  // wrapping.
  if (vertical->levels.empty())
    return JsonValue{{"level", nullptr}, {"vertical", name}};
  CurrentLevel current = TRY(current_level(*vertical, api.store(), session, now_ms()));
  JsonValue levels = JsonValue::array();
  for (const Level& level : vertical->levels)
    levels.push_back(level.name);
  // The index is clamped only for the name. With three levels and current.index 5, `level` is the
  // third level's name while `index` still reports 5.
  const std::string& level =
      vertical->levels.at(std::min(current.index, vertical->levels.size() - 1)).name;
  return JsonValue{{"index", current.index},
                   {"level", level},
                   {"levels", std::move(levels)},
                   {"until", current.until ? JsonValue(*current.until) : JsonValue()},
                   {"vertical", name}};
}

Result<JsonValue> method_usage(LocalApi& api, const JsonValue& params) {
  std::string session = TRY(get_required_field(params, "session"));
  return TRY(agent::usage_report(api.store(), session)).to_value();
}

Result<JsonValue> method_budget(LocalApi& api, const JsonValue& params) {
  // Prices load before `session` is read, so a price-table failure comes first. The currency
  // reported is the price table's.
  pricing::PriceTable prices = TRY(pricing::load_prices(api.data_home()));
  std::string session = TRY(get_required_field(params, "session"));
  auto limits = TRY(agent::limit_statuses(api.store(), prices, session, now_ms()));
  return JsonValue{{"currency", prices.currency}, {"limits", values_of(limits)}};
}

}  // namespace brenvik::app
