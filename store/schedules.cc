/*
 * Writes and reads schedule rows, pairing each row change with a ledger event in the same
 * transaction. Every Store& overload runs its StoreTransaction& step inside store.write, and
 * list_schedules reads through store.read. fire_schedule re-reads the row and fires only if it
 * still matches the Schedule the caller read. It then starts a session and calls
 * record_schedule_fired, which appends kScheduleFired and moves next_at.
 */
#include "store/schedules.h"

#include "base/id.h"
#include "base/shown_value.h"
#include "ledger/event.h"
#include "ledger/event_kinds.h"
#include "store/append.h"

namespace brenvik {
namespace {

constexpr std::string_view kTimeOutOfRange = "schedule time out of range";

// now + every_ms, or the State error when it leaves the signed 64-bit range.
Result<int64_t> next_time(int64_t now, int64_t every_ms) {
  int64_t next = 0;
  // __builtin_add_overflow returns true when the exact sum does not fit in int64_t. A sum that
  // does not fit fails here instead of wrapping into a past time.
  if (__builtin_add_overflow(now, every_ms, &next))
    return tl::unexpected(state_error(std::string(kTimeOutOfRange)));
  return next;
}

}  // namespace

JsonValue Schedule::to_value() const {
  return JsonValue{{"id", id},
                   {"prompt", prompt},
                   {"workspace", workspace},
                   {"every_ms", every_ms},
                   {"next_at", next_at},
                   {"session_id", session_id ? JsonValue(*session_id) : JsonValue(nullptr)}};
}

Result<Schedule> create_schedule(StoreTransaction& tx, std::string_view prompt,
                                 std::string_view workspace, int64_t every_ms) {
  std::string id = new_id("sch");
  // Computed before anything is written, so an interval that overflows fails with no event, blob
  // or row.
  int64_t next_at = TRY(next_time(now_ms(), every_ms));
  JsonValue data = {{"schedule_id", id}, {"workspace", workspace}, {"every_ms", every_ms}};
  // The event's data gets what insert_blob returns for the prompt, while the row below keeps the
  // prompt text itself.
  data["prompt"] = TRY(insert_blob(tx, prompt));
  auto event =
      TRY(append_in_transaction(tx, std::nullopt, kind::kScheduleCreated, kActorHuman, data));
  auto insert = TRY(tx.conn().prepare(
      "INSERT INTO schedules(id, prompt, workspace, every_ms, next_at, created_seq) "
      "VALUES (?,?,?,?,?,?)"));
  TRY(insert.bind_text(1, id));
  TRY(insert.bind_text(2, prompt));
  TRY(insert.bind_text(3, workspace));
  TRY(insert.bind_int(4, every_ms));
  TRY(insert.bind_int(5, next_at));
  // created_seq links the row to its kScheduleCreated event; list_schedules orders by it.
  TRY(insert.bind_u64(6, event.seq));
  TRY(insert.run());
  // session_id starts empty: no firing has happened yet.
  return Schedule{id, std::string(prompt), std::string(workspace), every_ms, next_at, std::nullopt};
}

Result<void> record_schedule_fired(StoreTransaction& tx, std::string_view schedule_id,
                                   std::string_view session) {
  // One clock reading is both the event's time and the start of the next interval.
  int64_t now = now_ms();
  TRY(append_in_transaction_at(tx, now, std::string(session), kind::kScheduleFired, kActorSystem,
                               JsonValue{{"schedule_id", schedule_id}}));
  // The sum is made here, checked, rather than by SQLite, which would turn an overflowing sum
  // into a REAL.
  auto read = TRY(tx.conn().prepare("SELECT every_ms FROM schedules WHERE id = ?"));
  TRY(read.bind_text(1, schedule_id));
  // The event is already appended by this point. For an unknown id this returns success without
  // touching any row.
  if (!TRY(read.step()))
    return {};
  // A non-integer interval (REAL, TEXT, NULL) is refused rather than read through column_int.
  if (read.column_type(0) != sql::ColumnType::Integer)
    return tl::unexpected(Error(sql::SqlError{1, "invalid column type for a schedule's interval"}));
  int64_t every_ms = read.column_int(0);
  read.reset();
  // The base is the firing time, not the old next_at. With every_ms 3600000 and a firing at
  // 10000000, next_at becomes 13600000, however late the firing was.
  int64_t next_at = TRY(next_time(now, every_ms));
  auto update =
      TRY(tx.conn().prepare("UPDATE schedules SET session_id = ?, next_at = ? WHERE id = ?"));
  TRY(update.bind_text(1, session));
  TRY(update.bind_int(2, next_at));
  TRY(update.bind_text(3, schedule_id));
  TRY(update.run());
  return {};
}

Result<void> remove_schedule(StoreTransaction& tx, std::string_view schedule_id) {
  // The not-found text is "schedule " followed by shown_value of the id.
  return append_closing_event(
      tx, {"schedules", "id", "removed_seq", schedule_id, "schedule " + shown_value(schedule_id)},
      kind::kScheduleRemoved, JsonValue{{"schedule_id", schedule_id}});
}

Result<std::optional<Session>> fire_schedule(StoreTransaction& tx, const Schedule& schedule,
                                             std::string_view title, std::string_view mode,
                                             std::string_view provider, std::string_view model) {
  // Each firing moves next_at and names a new session: either having changed means it fired.
  auto read = TRY(tx.conn().prepare(
      "SELECT next_at, session_id FROM schedules WHERE id = ? AND removed_seq IS NULL"));
  TRY(read.bind_text(1, schedule.id));
  // Any mismatch returns nullopt before anything is written. That covers a removed or missing row,
  // a non-integer next_at, or a next_at or session_id that differs from `schedule`.
  if (!TRY(read.step()) || read.column_type(0) != sql::ColumnType::Integer ||
      read.column_int(0) != schedule.next_at || read.column_optional_text(1) != schedule.session_id)
    return std::nullopt;
  read.reset();
  // Both the session start and the firing record run in the caller's transaction, so a later
  // failure undoes both.
  Session session = TRY(start_session(tx, title, schedule.workspace, mode, provider, model));
  TRY(record_schedule_fired(tx, schedule.id, session.id));
  return get_session(tx, session.id);  // read again, now that it counts as scheduled
}

Result<Schedule> create_schedule(Store& store, std::string_view prompt, std::string_view workspace,
                                 int64_t every_ms) {
  return store.write(
      [&](StoreTransaction& tx) { return create_schedule(tx, prompt, workspace, every_ms); });
}

Result<void> record_schedule_fired(Store& store, std::string_view schedule_id,
                                   std::string_view session) {
  return store.write(
      [&](StoreTransaction& tx) { return record_schedule_fired(tx, schedule_id, session); });
}

Result<void> remove_schedule(Store& store, std::string_view schedule_id) {
  return store.write([&](StoreTransaction& tx) { return remove_schedule(tx, schedule_id); });
}

Result<std::optional<Session>> fire_schedule(Store& store, const Schedule& schedule,
                                             std::string_view title, std::string_view mode,
                                             std::string_view provider, std::string_view model) {
  return store.write([&](StoreTransaction& tx) {
    return fire_schedule(tx, schedule, title, mode, provider, model);
  });
}

Result<std::vector<Schedule>> list_schedules(Store& store) {
  return store.read([&](sql::Connection& conn) -> Result<std::vector<Schedule>> {
    auto stmt = TRY(
        conn.prepare("SELECT id, prompt, workspace, every_ms, next_at, session_id FROM schedules "
                     "WHERE removed_seq IS NULL ORDER BY created_seq"));
    std::vector<Schedule> schedules;
    while (TRY(stmt.step())) {
      // Columns 3 and 4 are every_ms and next_at. A single row with another type fails the whole
      // list.
      for (int column : {3, 4})
        if (stmt.column_type(column) != sql::ColumnType::Integer)
          return tl::unexpected(
              Error(sql::SqlError{1, "invalid column type for a schedule's time"}));
      schedules.push_back(Schedule{stmt.column_text(0), stmt.column_text(1), stmt.column_text(2),
                                   stmt.column_int(3), stmt.column_int(4),
                                   stmt.column_optional_text(5)});
    }
    return schedules;
  });
}

}  // namespace brenvik
