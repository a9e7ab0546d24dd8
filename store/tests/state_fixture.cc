/*
 * Implements the StateTest helpers. They read the ledger through the store's read frame and end
 * the test with a fatal stop on any failure, so tests get plain values instead of Results.
 */
#include "store/tests/state_fixture.h"

#include "store/sessions.h"

namespace brenvik::testing {

uint64_t StateTest::head_seq() {
  return static_cast<uint64_t>(count("SELECT max(seq) FROM ledger"));
}

EventBody StateTest::event_at(uint64_t seq) {
  // Reads the raw body bytes of the row with this seq. If no row has that seq, step_row fails and
  // the fatal below ends the test.
  auto body = store().read([&](sql::Connection& c) -> Result<std::string> {
    auto stmt = TRY(c.prepare("SELECT body FROM ledger WHERE seq = ?"));
    TRY(stmt.bind_u64(1, seq));
    TRY(stmt.step_row());
    return stmt.column_bytes(0);
  });
  if (!body)
    fatal("event_at: " + body.error().message());
  auto parsed = read_event_body(*body);
  if (!parsed)
    fatal("event_at: " + parsed.error().message());
  return *parsed;
}

EventBody StateTest::last_event() {
  // The head is the largest seq, so this is the newest event.
  return event_at(head_seq());
}

int64_t StateTest::events_of_kind(const std::string& kind) {
  // The kind is pasted into the SQL text unquoted, so tests pass only plain kind names.
  return count("SELECT count(*) FROM ledger WHERE kind = '" + kind + "'");
}

std::string StateTest::data_text(const EventBody& body) {
  return to_json_text(body.data);
}

std::string StateTest::add_session() {
  auto session = start_session(store(), "t", "/w", "ask", "mock", "m");
  if (!session)
    fatal("add_session: " + session.error().message());
  return session->id;
}

void StateTest::exec(const std::string& sql) {
  auto done = store().read([&](sql::Connection& c) -> Result<void> {
    TRY(c.exec(sql));
    return {};
  });
  if (!done)
    fatal("exec: " + done.error().message());
}

}  // namespace brenvik::testing
