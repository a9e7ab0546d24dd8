/*
 * Builds the JSON notices that the session server broadcasts, one function for each event channel.
 * Only the ledger notice reads the store: it does so to render the event's text and, for an
 * interrupted tool call, to look up that call's row. The other notices only wrap their arguments.
 */
#include "daemon/notices.h"

#include <optional>

#include "core/agent/render.h"
#include "ledger/event_kinds.h"
#include "store/tool_calls.h"

namespace brenvik::daemon {

JsonValue make_ledger_notice(Store& store, const StoredEvent& event) {
  JsonValue notice = JsonValue::object();
  notice["event"] = "ledger";
  // A missing session becomes JSON null, so every ledger notice carries the same set of keys.
  notice["session"] = event.session ? JsonValue(*event.session) : JsonValue(nullptr);
  notice["seq"] = event.seq;
  notice["ts"] = event.ts;
  notice["kind"] = event.kind;
  notice["actor"] = event.actor;
  notice["hash"] = event.hash;
  std::optional<std::string> text = agent::render_event(store, event);
  notice["text"] = text ? JsonValue(*text) : JsonValue(nullptr);
  // These defaults stay in place (null and false) unless the event's data is an object.
  JsonValue call_id = nullptr;
  bool undoable = false;
  if (event.data.is_object()) {
    if (auto it = event.data.find("call_id"); it != event.data.end())
      call_id = *it;
    undoable = event.kind == kind::kToolFinished && event.data.contains("undo_path");
    // A write cut off by the end of its process is undoable when its start kept what the undo
    // needs; only the call's row tells, as its interrupted event carries no more than its id.
    if (event.kind == kind::kToolInterrupted && call_id.is_string()) {
      // When the lookup gives no row, undoable stays false and the notice is still built.
      auto call = get_tool_call(store, call_id.get_ref<const std::string&>());
      undoable = call && call->state == kCallInterrupted && call->undo_path && call->undo_blob;
    }
  }
  notice["call_id"] = std::move(call_id);
  notice["undoable"] = undoable;
  return notice;
}

JsonValue partial_notice(const std::string& session, std::string_view text) {
  return JsonValue{{"event", "partial"}, {"session", session}, {"text", std::string(text)}};
}

JsonValue approval_notice(const Approval& approval) {
  return JsonValue{{"event", "approval"}, {"approval", approval.to_value()}};
}

// Exactly one of "outcome" or "error" is added, depending on whether the run gave a value.
JsonValue run_notice(const std::string& session, const Result<agent::RunOutcome>& outcome) {
  JsonValue notice{{"event", "run"}, {"session", session}};
  if (outcome)
    notice["outcome"] = std::string(agent::outcome_name(*outcome));
  else
    notice["error"] = outcome.error().message();
  return notice;
}

}  // namespace brenvik::daemon
