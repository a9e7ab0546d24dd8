/*
 * Keeps the tool_calls table and the ledger in step. Each change to a call appends a ledger event
 * and updates the row inside one StoreTransaction, so an error at any step returns before the
 * frame finishes. Arguments and results are stored as blobs, and events carry only their hashes. A
 * call is proposed, moves through transitions checked against the states they allow, and ends
 * finished, denied or interrupted; result_seq then points at the event that ended it. The Store
 * overloads wrap each step in a single frame, and the session interrupts check through a read
 * before writing.
 */
#include "store/tool_calls.h"

#include <algorithm>

#include "base/id.h"
#include "base/shown_value.h"
#include "ledger/event.h"
#include "ledger/event_kinds.h"
#include "store/append.h"

namespace brenvik {
namespace {

// Formats the allowed states for error text: {"approved"} becomes ["approved"], and {"a","b"}
// becomes ["a", "b"].
std::string quoted_list(const std::vector<std::string>& states) {
  std::string out = "[";
  for (size_t i = 0; i < states.size(); ++i) {
    if (i > 0)
      out += ", ";
    out += '"';
    out += states[i];
    out += '"';
  }
  out += ']';
  return out;
}

// Only these states write result_seq in transition_tool_call.
bool is_final(std::string_view state) {
  return state == kCallDenied || state == kCallInterrupted || state == kCallFinished;
}

}  // namespace

Result<std::string> propose_tool_call(StoreTransaction& tx, std::string_view session,
                                      std::string_view call_id, std::string_view tool,
                                      std::string_view arguments, std::string_view risk) {
  // The blob is stored first because its hash goes into the proposal event's data.
  std::string args_hash = TRY(insert_blob(tx, arguments));
  // One timestamp serves both the event and the row's created_at, so the two agree.
  int64_t now = now_ms();
  JsonValue data = {{"call_id", call_id}, {"tool", tool}, {"args", args_hash}, {"risk", risk}};
  // The event is appended before the row is inserted so that its seq can be stored as intent_seq.
  auto event = TRY(append_in_transaction_at(tx, now, std::string(session), kind::kToolProposed,
                                            kActorAgent, data));
  auto insert = TRY(tx.conn().prepare(
      "INSERT INTO tool_calls(id, session_id, state, tool, args_hash, risk, intent_seq, "
      "created_at) VALUES (?,?,?,?,?,?,?,?)"));
  TRY(insert.bind_text(1, call_id));
  TRY(insert.bind_text(2, session));
  TRY(insert.bind_text(3, kCallProposed));
  TRY(insert.bind_text(4, tool));
  TRY(insert.bind_text(5, args_hash));
  TRY(insert.bind_text(6, risk));
  TRY(insert.bind_u64(7, event.seq));
  TRY(insert.bind_int(8, now));
  TRY(insert.run());
  return args_hash;
}

Result<uint64_t> transition_tool_call(StoreTransaction& tx, std::string_view call_id,
                                      const std::vector<std::string>& allowed, std::string_view to,
                                      std::string_view kind, std::string_view actor,
                                      JsonValue data) {
  // Null data is accepted as an empty object; any other non-object is refused before anything is
  // read or written.
  if (data.is_null())
    data = JsonValue::object();
  if (!data.is_object())
    return tl::unexpected(Error("event data must be a JSON object", ErrorKind::InvalidInput));
  // Set after the caller's data, so a call_id supplied by the caller is replaced by the real one.
  data["call_id"] = call_id;
  ToolCall call = TRY(get_tool_call(tx, call_id));
  // The state is checked before the append, so a refused transition writes nothing. For example:
  // call c2 is proposed, expected one of ["approved"].
  if (std::find(allowed.begin(), allowed.end(), call.state) == allowed.end())
    return tl::unexpected(state_error("call " + std::string(call_id) + " is " + call.state +
                                      ", expected one of " + quoted_list(allowed)));
  // The event is filed under the session read from the call's row.
  auto event = TRY(append_in_transaction(tx, call.session_id, kind, actor, data));
  auto update =
      TRY(tx.conn().prepare("UPDATE tool_calls SET state = ?1, "
                            "result_seq = CASE WHEN ?2 THEN ?3 ELSE result_seq END WHERE id = ?4"));
  TRY(update.bind_text(1, to));
  TRY(update.bind_int(2, is_final(to) ? 1 : 0));
  TRY(update.bind_u64(3, event.seq));
  TRY(update.bind_text(4, call_id));
  TRY(update.run());
  return event.seq;
}

Result<uint64_t> start_tool_call(StoreTransaction& tx, std::string_view call_id,
                                 const std::optional<UndoRecord>& undo) {
  JsonValue data = JsonValue::object();
  if (undo) {
    data["undo_path"] = undo->path;
    data["undo_blob"] = undo->blob;
  }
  uint64_t seq = TRY(transition_tool_call(tx, call_id, {std::string(kCallApproved)}, kCallExecuting,
                                          kind::kToolStarted, kActorAgent, data));
  // The undo columns are written only after the transition succeeded, so a call that was not
  // approved never gets an undo record.
  if (undo) {
    auto update =
        TRY(tx.conn().prepare("UPDATE tool_calls SET undo_path = ?, undo_blob = ? WHERE id = ?"));
    TRY(update.bind_text(1, undo->path));
    TRY(update.bind_text(2, undo->blob));
    TRY(update.bind_text(3, call_id));
    TRY(update.run());
  }
  return seq;
}

Result<uint64_t> finish_tool_call(StoreTransaction& tx, std::string_view call_id, bool ok,
                                  std::string_view result, const std::optional<UndoRecord>& undo,
                                  const JsonValue& extra) {
  ToolCall call = TRY(get_tool_call(tx, call_id));
  // Only an executing call can be finished; any other state is refused before the result blob is
  // stored.
  if (call.state != kCallExecuting)
    return tl::unexpected(
        state_error("call " + std::string(call_id) + " is " + call.state + ", expected executing"));
  std::string result_hash = TRY(insert_blob(tx, result));
  // extra is kept as given, so a null extra shows as null in the event data.
  JsonValue data = {{"call_id", call_id}, {"ok", ok}, {"result", result_hash}, {"extra", extra}};
  if (undo) {
    data["undo_path"] = undo->path;
    data["undo_blob"] = undo->blob;
  }
  auto event =
      TRY(append_in_transaction(tx, call.session_id, kind::kToolFinished, kActorAgent, data));
  auto update = TRY(tx.conn().prepare(
      "UPDATE tool_calls SET state = 'finished', result_seq = ?, undo_path = ?, undo_blob = ? "
      "WHERE id = ?"));
  TRY(update.bind_u64(1, event.seq));
  if (undo) {
    TRY(update.bind_text(2, undo->path));
    TRY(update.bind_text(3, undo->blob));
  } else {
    TRY(update.bind_null(2));
    TRY(update.bind_null(3));
  }
  TRY(update.bind_text(4, call_id));
  TRY(update.run());
  return event.seq;
}

Result<std::optional<ToolCall>> find_tool_call(StoreTransaction& tx, std::string_view call_id) {
  auto stmt = TRY(tx.conn().cached(
      "SELECT id, session_id, state, tool, args_hash, risk, undo_path, undo_blob, undone "
      "FROM tool_calls WHERE id = ?"));
  TRY(stmt.bind_text(1, call_id));
  // No row yields an empty optional, which leaves it to callers whether absence is an error.
  if (!TRY(stmt.step()))
    return std::optional<ToolCall>();
  return ToolCall{
      stmt.column_text(0),          stmt.column_text(1),          stmt.column_text(2),
      stmt.column_text(3),          stmt.column_text(4),          stmt.column_text(5),
      stmt.column_optional_text(6), stmt.column_optional_text(7), stmt.column_int(8) != 0};
}

Result<ToolCall> get_tool_call(StoreTransaction& tx, std::string_view call_id) {
  std::optional<ToolCall> call = TRY(find_tool_call(tx, call_id));
  if (!call)
    return tl::unexpected(not_found_error("tool call " + shown_value(call_id)));
  return std::move(*call);
}

Result<void> mark_undone(StoreTransaction& tx, std::string_view call_id,
                         std::string_view restored) {
  std::optional<ToolCall> call = TRY(find_tool_call(tx, call_id));
  if (!call)
    return tl::unexpected(sql::no_rows());
  // The claim: only the first mark changes the row.
  auto update =
      TRY(tx.conn().prepare("UPDATE tool_calls SET undone = 1 WHERE id = ? AND undone = 0"));
  TRY(update.bind_text(1, call_id));
  TRY(update.run());
  // changes() counts the rows the last statement touched. Zero means undone was already 1, and
  // returning here keeps a second mark from appending an event.
  if (tx.conn().changes() == 0)
    return tl::unexpected(state_error("call " + std::string(call_id) + " was already undone"));
  TRY(append_in_transaction(tx, call->session_id, kind::kUndoApplied, kActorHuman,
                            JsonValue{{"call_id", call_id}, {"restored", restored}}));
  return {};
}

namespace {

using Running = std::vector<std::pair<std::string, std::string>>;  // id, session

// The executing calls: every one, the session's, or those of the session among the given ids.
Result<Running> executing_calls(sql::Connection& conn, std::optional<std::string_view> session,
                                const std::vector<std::string>* among) {
  Running running;
  // With among, each listed id is looked up with the same cached statement. Ids that are not
  // executing or belong to another session are dropped. This path reads *session, so a session is
  // needed here.
  if (among) {
    auto read =
        TRY(conn.cached("SELECT id, session_id FROM tool_calls WHERE id = ? AND session_id = ? AND "
                        "state = 'executing'"));
    for (const std::string& id : *among) {
      TRY(read.bind_text(1, id));
      TRY(read.bind_text(2, *session));
      if (TRY(read.step()))
        running.emplace_back(read.column_text(0), read.column_text(1));
      // Resets the statement so it can be bound and stepped again for the next id.
      read.reset();
    }
    return running;
  }
  // Without among, one query picks every executing call, narrowed to the session when one is
  // given.
  auto read = TRY(
      conn.prepare(session ? "SELECT id, session_id FROM tool_calls WHERE state = 'executing' AND "
                             "session_id = ?"
                           : "SELECT id, session_id FROM tool_calls WHERE state = 'executing'"));
  if (session)
    TRY(read.bind_text(1, *session));
  while (TRY(read.step()))
    running.emplace_back(read.column_text(0), read.column_text(1));
  return running;
}

// Interrupts the executing calls that executing_calls selects.
Result<std::vector<std::string>> interrupt_selected(
    StoreTransaction& tx, std::optional<std::string_view> session,
    const std::vector<std::string>* among = nullptr) {
  // All candidates are read in full before any row is changed.
  Running running = TRY(executing_calls(tx.conn(), session, among));
  std::vector<std::string> ids;
  ids.reserve(running.size());
  for (const auto& [id, owner] : running) {
    auto event =
        TRY(append_in_transaction(tx, owner, kind::kToolInterrupted, kActorSystem,
                                  JsonValue{{"call_id", id}, {"reason", kInterruptedReason}}));
    auto update = TRY(tx.conn().prepare(
        "UPDATE tool_calls SET state = 'interrupted', result_seq = ? WHERE id = ?"));
    TRY(update.bind_u64(1, event.seq));
    TRY(update.bind_text(2, id));
    TRY(update.run());
    ids.push_back(id);
  }
  return ids;
}

}  // namespace

Result<std::vector<std::string>> interrupt_running_calls(StoreTransaction& tx) {
  // With no session and no list, every executing call in the store is interrupted.
  return interrupt_selected(tx, std::nullopt);
}

Result<std::vector<std::string>> interrupt_session_calls(StoreTransaction& tx,
                                                         std::string_view session) {
  return interrupt_selected(tx, session);
}

Result<std::vector<std::string>> interrupt_session_calls(StoreTransaction& tx,
                                                         std::string_view session,
                                                         const std::vector<std::string>& among) {
  return interrupt_selected(tx, session, &among);
}

Result<std::string> propose_tool_call(Store& store, std::string_view session,
                                      std::string_view call_id, std::string_view tool,
                                      std::string_view arguments, std::string_view risk) {
  return store.write([&](StoreTransaction& tx) {
    return propose_tool_call(tx, session, call_id, tool, arguments, risk);
  });
}

Result<uint64_t> transition_tool_call(Store& store, std::string_view call_id,
                                      const std::vector<std::string>& allowed, std::string_view to,
                                      std::string_view kind, std::string_view actor,
                                      JsonValue data) {
  return store.write([&](StoreTransaction& tx) {
    return transition_tool_call(tx, call_id, allowed, to, kind, actor, std::move(data));
  });
}

Result<uint64_t> start_tool_call(Store& store, std::string_view call_id,
                                 const std::optional<UndoRecord>& undo) {
  return store.write([&](StoreTransaction& tx) { return start_tool_call(tx, call_id, undo); });
}

Result<uint64_t> finish_tool_call(Store& store, std::string_view call_id, bool ok,
                                  std::string_view result, const std::optional<UndoRecord>& undo,
                                  const JsonValue& extra) {
  return store.write(
      [&](StoreTransaction& tx) { return finish_tool_call(tx, call_id, ok, result, undo, extra); });
}

Result<ToolCall> get_tool_call(Store& store, std::string_view call_id) {
  return store.snapshot([&](StoreTransaction& tx) { return get_tool_call(tx, call_id); });
}

Result<void> mark_undone(Store& store, std::string_view call_id, std::string_view restored) {
  return store.write([&](StoreTransaction& tx) { return mark_undone(tx, call_id, restored); });
}

Result<std::vector<std::string>> interrupt_running_calls(Store& store) {
  return store.write([&](StoreTransaction& tx) { return interrupt_running_calls(tx); });
}

Result<std::vector<std::string>> interrupt_session_calls(Store& store, std::string_view session) {
  // Asked at every run's start and nearly always none: looked for without the write lock.
  bool any = TRY(store.read([&](sql::Connection& conn) -> Result<bool> {
    auto read = TRY(conn.prepare(
        "SELECT 1 FROM tool_calls WHERE state = 'executing' AND session_id = ? LIMIT 1"));
    TRY(read.bind_text(1, session));
    // step yields true when at least one executing row exists.
    return TRY(read.step());
  }));
  if (!any)
    return std::vector<std::string>{};
  // The write frame selects again, so only calls still executing at that moment are interrupted.
  return store.write([&](StoreTransaction& tx) { return interrupt_session_calls(tx, session); });
}

Result<std::vector<std::string>> interrupt_session_calls(Store& store, std::string_view session,
                                                         const std::vector<std::string>& among) {
  // Looked for without the write lock, as above.
  bool any = !TRY(store.read([&](sql::Connection& conn) -> Result<Running> {
                // Runs the same selection as the write path, so a non-empty result means at least
                // one listed call was executing at the read.
                return executing_calls(conn, session, &among);
              })).empty();
  if (!any)
    return std::vector<std::string>{};
  return store.write(
      [&](StoreTransaction& tx) { return interrupt_session_calls(tx, session, among); });
}

}  // namespace brenvik
