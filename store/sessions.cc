/*
 * Creates, reads and changes session rows, pairing each change that writes with a ledger event in
 * the same transaction. Every read goes through read_row, which checks the first nine column types
 * and then decodes the row. The Store& overloads wrap each step: writes in store.write,
 * get_session in store.snapshot, and the list in store.read over a bare connection.
 */
#include "store/sessions.h"

#include <sqlite3.h>

#include "base/id.h"
#include "base/shown_value.h"
#include "ledger/event.h"
#include "ledger/event_kinds.h"
#include "store/append.h"

namespace brenvik {
namespace {

// The row's columns; the last two are kept by a trigger as the session's events are appended
// (store/migrations/0005_session_facts.sql, its trigger replaced by
// 0006_session_facts_trigger.sql).
constexpr std::string_view kColumns =
    "id, title, workspace, mode, provider, model, tainted, created_at, updated_at, scheduled, "
    "last_user_seq";

Session decode(const sql::Statement& stmt) {
  // Positional: columns 0–8 fill the first nine Session members in kColumns order, so the select
  // list and this initializer must change together.
  Session session{stmt.column_text(0),     stmt.column_text(1), stmt.column_text(2),
                  stmt.column_text(3),     stmt.column_text(4), stmt.column_text(5),
                  stmt.column_int(6) != 0, stmt.column_int(7),  stmt.column_int(8)};
  session.scheduled = stmt.column_int(9) != 0;
  // A row with no such event (made by hand) counts as never written in.
  if (stmt.column_type(10) == sql::ColumnType::Integer && stmt.column_int(10) > 0)
    session.last_user_seq = static_cast<uint64_t>(stmt.column_int(10));
  return session;
}

// Texts, integers and NULL are what the columns may hold; anything else is a broken row.
Result<void> check_types(const sql::Statement& stmt) {
  // Columns 0–5 must be text and 6–8 integers. For example, a NULL title fails with
  // SQLITE_MISMATCH. Columns 9 and 10 are not checked here; decode reads them as it finds them.
  for (int i = 0; i < 9; ++i) {
    sql::ColumnType want = i < 6 ? sql::ColumnType::Text : sql::ColumnType::Integer;
    if (stmt.column_type(i) != want)
      return tl::unexpected(sql::SqlError{SQLITE_MISMATCH, "invalid column type in sessions row"});
  }
  return {};
}

Result<Session> read_row(sql::Statement& stmt) {
  TRY(check_types(stmt));
  return decode(stmt);
}

std::string not_found(std::string_view id) {
  return "session " + shown_value(id);
}

}  // namespace

JsonValue Session::to_value() const {
  JsonValue value = JsonValue::object();
  value["id"] = id;
  value["title"] = title;
  value["workspace"] = workspace;
  value["mode"] = mode;
  value["provider"] = provider;
  value["model"] = model;
  value["tainted"] = tainted;
  value["created_at"] = created_at;
  value["updated_at"] = updated_at;
  value["scheduled"] = scheduled;
  value["last_user_seq"] = last_user_seq;
  return value;
}

Result<Session> start_session(StoreTransaction& tx, std::string_view title,
                              std::string_view workspace, std::string_view mode,
                              std::string_view provider, std::string_view model) {
  std::string id = new_id("s");
  // One clock reading serves as both created_at and updated_at, so a new session has the two
  // equal.
  int64_t now = now_ms();
  auto insert = TRY(tx.conn().cached(
      "INSERT INTO sessions(id, title, workspace, mode, provider, model, created_at, "
      "updated_at) VALUES (?,?,?,?,?,?,?,?)"));
  TRY(insert.bind_text(1, id));
  TRY(insert.bind_text(2, title));
  TRY(insert.bind_text(3, workspace));
  TRY(insert.bind_text(4, mode));
  TRY(insert.bind_text(5, provider));
  TRY(insert.bind_text(6, model));
  TRY(insert.bind_int(7, now));
  TRY(insert.bind_int(8, now));
  // The row goes in before kSessionStarted is appended, so the event is appended for a session
  // that already has its row.
  TRY(insert.run());
  JsonValue data = JsonValue::object();
  data["title"] = title;
  data["workspace"] = workspace;
  data["mode"] = mode;
  data["provider"] = provider;
  data["model"] = model;
  TRY(append_in_transaction(tx, id, kind::kSessionStarted, kActorHuman, data));
  // Read back rather than built from the arguments, so columns filled by defaults or the trigger
  // (tainted, scheduled, last_user_seq) come back as stored.
  return get_session(tx, id);
}

Result<Session> get_session(StoreTransaction& tx, std::string_view id) {
  auto stmt =
      TRY(tx.conn().cached("SELECT " + std::string(kColumns) + " FROM sessions WHERE id = ?"));
  TRY(stmt.bind_text(1, id));
  if (!TRY(stmt.step()))
    return tl::unexpected(not_found_error(not_found(id)));
  return read_row(stmt);
}

Result<void> change_mode(StoreTransaction& tx, std::string_view session, std::string_view mode) {
  int64_t now = now_ms();
  auto update = TRY(tx.conn().cached("UPDATE sessions SET mode = ?, updated_at = ? WHERE id = ?"));
  TRY(update.bind_text(1, mode));
  TRY(update.bind_int(2, now));
  TRY(update.bind_text(3, session));
  TRY(update.run());
  // No row matched the id. NotFound is returned before any event is appended; the transaction's
  // undoing of the rest is up to Store::write.
  if (tx.conn().changes() == 0)
    return tl::unexpected(not_found_error(not_found(session)));
  JsonValue data = JsonValue::object();
  data["mode"] = mode;
  TRY(append_in_transaction(tx, std::string(session), kind::kModeChanged, kActorHuman, data));
  return {};
}

Result<void> taint_session(StoreTransaction& tx, std::string_view session,
                           std::string_view source) {
  auto update =
      TRY(tx.conn().cached("UPDATE sessions SET tainted = 1 WHERE id = ? AND tainted = 0"));
  TRY(update.bind_text(1, session));
  TRY(update.run());
  if (tx.conn().changes() == 0)
    return {};
  JsonValue data = JsonValue::object();
  data["source"] = source;
  TRY(append_in_transaction(tx, std::string(session), kind::kSessionTainted, kActorSystem, data));
  return {};
}

Result<Session> start_session(Store& store, std::string_view title, std::string_view workspace,
                              std::string_view mode, std::string_view provider,
                              std::string_view model) {
  return store.write([&](StoreTransaction& tx) {
    return start_session(tx, title, workspace, mode, provider, model);
  });
}

Result<Session> get_session(Store& store, std::string_view id) {
  // A read-only step still needs a StoreTransaction, which snapshot supplies.
  return store.snapshot([&](StoreTransaction& tx) { return get_session(tx, id); });
}

Result<void> change_mode(Store& store, std::string_view session, std::string_view mode) {
  return store.write([&](StoreTransaction& tx) { return change_mode(tx, session, mode); });
}

Result<void> taint_session(Store& store, std::string_view session, std::string_view source) {
  return store.write([&](StoreTransaction& tx) { return taint_session(tx, session, source); });
}

Result<std::vector<Session>> list_sessions(Store& store) {
  return store.read([&](sql::Connection& conn) -> Result<std::vector<Session>> {
    auto stmt = TRY(
        conn.cached("SELECT " + std::string(kColumns) + " FROM sessions ORDER BY updated_at DESC"));
    std::vector<Session> sessions;
    while (TRY(stmt.step()))
      sessions.push_back(TRY(read_row(stmt)));
    return sessions;
  });
}

}  // namespace brenvik
