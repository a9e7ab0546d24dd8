#pragma once

// Sessions: one conversation bound to a workspace, a permission mode, a provider and a model.
// Every change is a ledger event written in the same transaction as the row.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"
#include "store/store.h"
#include "store/store_error.h"

namespace brenvik {

struct Session {
  std::string id;  // "s_" and 16 hex digits
  std::string title;
  std::string workspace;
  std::string mode;  // kModeReadOnly, kModeAsk or kModeAutonomous; stored as given, not checked
  std::string provider;
  std::string model;
  bool tainted = false;  // true once the session holds untrusted content
  int64_t created_at = 0;
  int64_t updated_at = 0;  // start, mode changes and blob events move it
  // Kept in the row as the session's events are appended: whether a schedule's firing started
  // it, and the seq of its newest "session.started" or "msg.user", the last time someone started
  // it or wrote in it.
  bool scheduled = false;
  uint64_t last_user_seq = 0;

  // The JSON form sent to the front end and to phones (members in sorted order, tainted as
  // true or false).
  JsonValue to_value() const;

  bool operator==(const Session&) const = default;
};

// ---- Steps (see store/store.h) ----

// Starts a session (id "s_…", created_at = updated_at = now) and records kind::kSessionStarted
// (actor "human", data {mode, model, provider, title, workspace}); returns the row as read back.
Result<Session> start_session(StoreTransaction& tx, std::string_view title,
                              std::string_view workspace, std::string_view mode,
                              std::string_view provider, std::string_view model);

// The session, or NotFound "session <id>".
Result<Session> get_session(StoreTransaction& tx, std::string_view id);

// Sets the mode and updated_at and records kind::kModeChanged {mode}, even when the mode is the
// same; NotFound "session <id>" (and no event) when there is no such session.
Result<void> change_mode(StoreTransaction& tx, std::string_view session, std::string_view mode);

// Marks the session tainted once, recording kind::kSessionTainted (actor "system", data {source});
// succeeds without writing anything when it already is, or when there is no such session.
// updated_at does not move.
Result<void> taint_session(StoreTransaction& tx, std::string_view session, std::string_view source);

// ---- The same, each in a transaction of its own ----

Result<Session> start_session(Store& store, std::string_view title, std::string_view workspace,
                              std::string_view mode, std::string_view provider,
                              std::string_view model);
Result<Session> get_session(Store& store, std::string_view id);
Result<void> change_mode(Store& store, std::string_view session, std::string_view mode);
Result<void> taint_session(Store& store, std::string_view session, std::string_view source);

// ---- Reads ----

// Every session, most recently updated first.
Result<std::vector<Session>> list_sessions(Store& store);

}  // namespace brenvik
