/*
 * Reads the ledger and its side tables: events by session, kind or time window; runs still without
 * an end; the full chain for verification; blobs; and meta keys. Queries are shaped so SQLite can
 * answer them from an index. Decoded bodies are checked again against what the query chose, so a
 * row whose indexed columns disagree with its body drops out. Most reads run through Store::read.
 * The StoreTransaction overloads read inside a caller's transaction, so their answer matches what
 * that caller writes next. The conditional meta writes report whether a row changed.
 */
#include "store/ledger_reads.h"

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/hex.h"
#include "base/json_members.h"
#include "base/utf8.h"
#include "base/work_queue.h"
#include "ledger/event.h"
#include "ledger/event_kinds.h"

namespace brenvik {
namespace {

// Keeps every event unless `keep` is given and refuses its decoded body.
Result<std::vector<StoredEvent>> read_events(
    sql::Statement& stmt, const std::function<bool(const EventBody&)>& keep = {}) {
  // Expects the columns seq, body, hash and returns the hash as hex. Unlike names_run, it fails
  // the whole read on the first body that does not decode.
  std::vector<StoredEvent> events;
  while (TRY(stmt.step())) {
    uint64_t seq = TRY(stmt.column_u64(0));
    EventBody body = TRY(read_event_body(std::string_view(stmt.column_bytes(1))));
    if (keep && !keep(body))
      continue;
    events.push_back(StoredEvent{seq, body.ts, std::move(body.session), std::move(body.kind),
                                 std::move(body.actor.t), std::move(body.data),
                                 to_hex(stmt.column_blob(2))});
  }
  return events;
}

// The kinds as an SQL list, "'a', 'b'": constant texts of the ledger's own, never outside input.
std::string sql_kinds(const std::vector<std::string_view>& kinds) {
  // Two kinds x and y give the text 'x', 'y'. An empty list gives an empty string.
  std::string list;
  for (std::string_view kind : kinds) {
    if (!list.empty())
      list += ", ";
    list += "'" + std::string(kind) + "'";
  }
  return list;
}

// The model-call kinds, then `more`.
std::vector<std::string_view> calls_and(std::initializer_list<std::string_view> more) {
  // The model-call kinds come first, followed by `more`. calls_and({}) is just the model-call
  // kinds.
  std::vector<std::string_view> kinds(kind::kModelCalls.begin(), kind::kModelCalls.end());
  kinds.insert(kinds.end(), more);
  return kinds;
}

// Each branch is answered from an index alone; the rows are then fetched by seq, in seq order,
// each once however many branches chose it.
const std::string kLimitEventsText =
    "SELECT seq, body, hash FROM ledger WHERE seq IN (SELECT seq FROM ledger WHERE kind = " +
    sql_kinds({kind::kLimitSet}) +
    " UNION ALL SELECT seq FROM ledger WHERE session_id = ?1 AND kind IN (" +
    sql_kinds(calls_and({kind::kScheduleFired, kind::kLimitReached})) +
    ") UNION ALL SELECT seq FROM ledger WHERE kind IN (" + sql_kinds(calls_and({})) +
    ") AND ts BETWEEN ?2 AND ?3) ORDER BY seq";

// Every session's firings, in seq order. limit_events groups them by session itself.
const std::string kScheduleFiredSql =
    "SELECT seq, body, hash FROM ledger WHERE kind = " + sql_kinds({kind::kScheduleFired}) +
    " ORDER BY seq";

// The model calls and firings of one sibling session, with ?1 bound to that session's id.
const std::string kSiblingCallsSql =
    "SELECT seq, body, hash FROM ledger WHERE session_id = ?1 AND kind IN (" +
    sql_kinds(calls_and({kind::kScheduleFired})) + ") ORDER BY seq";

// Whether a body is the session's kind::kRunStarted with a text "run" (that run, when given). A
// body that does not read names no run, as the trigger that keeps the open runs takes it, so that a
// damaged row stops no sweep; verify_ledger is what reports it.
bool names_run(std::string_view bytes, std::string_view session,
               std::optional<std::string_view> run = {}) {
  Result<EventBody> body = read_event_body(bytes);
  if (!body || body->kind != kind::kRunStarted || body->session != session)
    return false;
  // A start whose run is missing, or is not text, names no run.
  std::optional<std::string> named = optional_string_member(body->data, "run");
  return named && (!run || *named == *run);
}

// The runs without an end, of `session` when given, as the open_runs table keeps them (kept by
// its trigger at every append), in the order of their latest start. Only those starts are read:
// each must still name its run (names_run), or it is passed over.
Result<std::vector<UnendedRun>> read_open_runs(sql::Connection& conn,
                                               std::optional<std::string_view> session) {
  // The statement is chosen by whether a session is given, so ?1 is bound only when it exists. The
  // join brings in each start's body so names_run can check it.
  auto stmt = TRY(session ? conn.cached("SELECT o.session_id, o.run, o.started, l.body FROM "
                                        "open_runs o JOIN ledger l ON l.seq = o.started WHERE "
                                        "o.session_id = ?1 ORDER BY o.started")
                          : conn.cached("SELECT o.session_id, o.run, o.started, l.body FROM "
                                        "open_runs o JOIN ledger l ON l.seq = o.started ORDER BY "
                                        "o.started"));
  if (session)
    TRY(stmt.bind_text(1, *session));
  std::vector<UnendedRun> runs;
  while (TRY(stmt.step())) {
    // superseded is left false here. runs_without_end fills it in.
    UnendedRun run{stmt.column_text(0), stmt.column_text(1), TRY(stmt.column_u64(2)), false};
    // A start that is damaged, or no longer names this run, drops the run from the answer without
    // failing the read.
    if (names_run(stmt.column_bytes(3), run.session, run.run))
      runs.push_back(std::move(run));
  }
  return runs;
}

// The seq of the session's latest kind::kRunStarted that names a run, newest first through the
// (session, kind) index: its run is the session's latest, and every other run it began is behind.
Result<std::optional<uint64_t>> latest_run_start(sql::Connection& conn, std::string_view session) {
  // Walks back from the newest start. A newest start that is damaged or names no run is skipped,
  // so the answer is the newest start that does name one, or nothing.
  auto stmt = TRY(conn.cached(
      "SELECT seq, body FROM ledger WHERE session_id = ?1 AND kind = ?2 ORDER BY seq DESC"));
  TRY(stmt.bind_text(1, session));
  TRY(stmt.bind_text(2, kind::kRunStarted));
  while (TRY(stmt.step()))
    if (names_run(stmt.column_bytes(1), session))
      return std::optional<uint64_t>(TRY(stmt.column_u64(0)));
  return std::optional<uint64_t>();
}

}  // namespace

// A view of the composed text, which has static storage. It is defined after kLimitEventsText in
// the same file, so that text is already built when this is initialized.
const std::string_view kLimitEventsSql = kLimitEventsText;

Result<std::optional<LedgerHead>> ledger_head(StoreTransaction& tx) {
  // The row with the highest seq. An empty ledger gives nothing.
  auto stmt = TRY(tx.conn().cached("SELECT seq, hash FROM ledger ORDER BY seq DESC LIMIT 1"));
  if (!TRY(stmt.step()))
    return std::optional<LedgerHead>();
  return LedgerHead{TRY(stmt.column_u64(0)), to_hex(stmt.column_blob(1))};
}

Result<LedgerHead> ledger_head(Store& store) {
  auto head = TRY(store.snapshot([](StoreTransaction& tx) { return ledger_head(tx); }));
  // On an empty ledger this form returns an SQL no-rows error, where the transaction form returns
  // an empty optional.
  if (!head)
    return tl::unexpected(sql::no_rows());
  return std::move(*head);
}

Result<std::vector<StoredEvent>> events_since(Store& store,
                                              const std::optional<std::string>& session,
                                              uint64_t after) {
  return store.read([&](sql::Connection& conn) -> Result<std::vector<StoredEvent>> {
    // Two statements rather than "(?2 IS NULL OR session_id = ?2)", which SQLite cannot answer
    // from the (session_id, seq) index: a session's events are found without reading the rest.
    if (session) {
      auto stmt = TRY(conn.cached(
          "SELECT seq, body, hash FROM ledger WHERE session_id = ?1 AND seq > ?2 ORDER BY seq"));
      TRY(stmt.bind_text(1, *session));
      TRY(stmt.bind_u64(2, after));
      // `after` is exclusive: after = 5 returns seq 6 onward.
      return read_events(stmt);
    }
    auto stmt = TRY(conn.cached("SELECT seq, body, hash FROM ledger WHERE seq > ?1 ORDER BY seq"));
    TRY(stmt.bind_u64(1, after));
    return read_events(stmt);
  });
}

Result<std::vector<StoredEvent>> limit_events(Store& store, const std::string& session,
                                              int64_t from, int64_t to) {
  // keep repeats the query's three branches against the decoded body, so a row whose indexed kind,
  // session or ts disagrees with its body is dropped. The window includes both ends, as BETWEEN
  // does: with from 100 and to 200, a model call at ts 200 is kept.
  auto keep = [&](const EventBody& body) {
    if (body.kind == kind::kLimitSet)
      return true;
    if (body.session == session &&
        (kind::is_model_call(body.kind) || body.kind == kind::kScheduleFired ||
         body.kind == kind::kLimitReached))
      return true;
    return kind::is_model_call(body.kind) && body.ts >= from && body.ts <= to;
  };
  return store.read([&](sql::Connection& conn) -> Result<std::vector<StoredEvent>> {
    auto stmt = TRY(conn.cached(kLimitEventsSql));
    TRY(stmt.bind_text(1, session));
    TRY(stmt.bind_int(2, from));
    TRY(stmt.bind_int(3, to));
    std::vector<StoredEvent> events = TRY(read_events(stmt, keep));

    // The other sessions of this session's schedule: each session belongs to the schedule its
    // own first firing names. Their model calls and firings join the events, read in the same
    // read through the kind and session indexes.
    auto fired_stmt = TRY(conn.cached(kScheduleFiredSql));
    // The kind is checked in the body too, for the same reason as keep.
    std::vector<StoredEvent> fired = TRY(read_events(
        fired_stmt, [](const EventBody& body) { return body.kind == kind::kScheduleFired; }));
    // fired is in seq order and only the first firing per session is recorded, so a later firing
    // that names another schedule does not move the session.
    std::map<std::string, std::optional<std::string>> first_schedule;
    for (const StoredEvent& event : fired) {
      // Firings with no session, and every firing after a session's first, are skipped.
      if (!event.session || first_schedule.contains(*event.session))
        continue;
      // A first firing with no text schedule_id records nullopt, so that session belongs to no
      // schedule.
      first_schedule.emplace(*event.session, optional_string_member(event.data, "schedule_id"));
    }
    auto own = first_schedule.find(session);
    // A session that never fired, or whose first firing names no schedule, has no siblings, so the
    // first read stands unchanged.
    if (own == first_schedule.end() || !own->second)
      return events;
    bool added = false;
    for (const auto& [other, schedule] : first_schedule) {
      // Siblings are the other sessions whose first firing names this session's schedule.
      if (other == session || schedule != own->second)
        continue;
      // The cached statement is fetched again and rebound for each sibling.
      auto sibling_stmt = TRY(conn.cached(kSiblingCallsSql));
      TRY(sibling_stmt.bind_text(1, other));
      std::vector<StoredEvent> more =
          TRY(read_events(sibling_stmt, [&, &other = other](const EventBody& body) {
            return body.session == other &&
                   (kind::is_model_call(body.kind) || body.kind == kind::kScheduleFired);
          }));
      for (StoredEvent& event : more)
        events.push_back(std::move(event));
      added = true;
    }
    if (added) {
      // A sibling's call inside the day's window was chosen twice.
      std::stable_sort(events.begin(), events.end(),
                       [](const StoredEvent& a, const StoredEvent& b) { return a.seq < b.seq; });
      events.erase(
          std::unique(events.begin(), events.end(),
                      [](const StoredEvent& a, const StoredEvent& b) { return a.seq == b.seq; }),
          events.end());
    }
    return events;
  });
}

Result<std::vector<StoredEvent>> events_of_kind(Store& store, std::string_view kind) {
  return store.read([&](sql::Connection& conn) -> Result<std::vector<StoredEvent>> {
    auto stmt = TRY(conn.cached("SELECT seq, body, hash FROM ledger WHERE kind = ?1 ORDER BY seq"));
    TRY(stmt.bind_text(1, kind));
    // Drops a row whose body names a different kind than its indexed column.
    return read_events(stmt, [&](const EventBody& body) { return body.kind == kind; });
  });
}

Result<std::optional<StoredEvent>> latest_session_event(Store& store, std::string_view session,
                                                        std::string_view kind) {
  return store.read([&](sql::Connection& conn) -> Result<std::optional<StoredEvent>> {
    auto stmt =
        TRY(conn.cached("SELECT seq, body, hash FROM ledger WHERE session_id = ?1 AND kind = ?2 "
                        "ORDER BY seq DESC"));
    TRY(stmt.bind_text(1, session));
    TRY(stmt.bind_text(2, kind));
    // Walks newest first. The first row whose body agrees with the indexed session and kind is the
    // answer. A body that does not decode fails the whole look-up instead of being skipped.
    while (TRY(stmt.step())) {
      EventBody body = TRY(read_event_body(std::string_view(stmt.column_bytes(1))));
      if (body.kind != kind || body.session != session)
        continue;
      return std::optional<StoredEvent>(StoredEvent{
          TRY(stmt.column_u64(0)), body.ts, std::move(body.session), std::move(body.kind),
          std::move(body.actor.t), std::move(body.data), to_hex(stmt.column_blob(2))});
    }
    return std::optional<StoredEvent>();
  });
}

namespace {

// The session's latest run: whether one began, and the data of the end of that run recorded
// after its latest start. An end of an older run, which a start may record late, says nothing of
// the latest.
struct LatestRun {
  // False only when the session has no kind::kRunStarted event at all.
  bool began = false;
  // The end event's data. It is empty while the latest run has no matching end.
  std::optional<JsonValue> end;
};

// Unlike latest_run_start, this takes the newest start whatever it names, and fails on a body that
// does not decode.
Result<LatestRun> latest_run(sql::Connection& conn, std::string_view session) {
  auto started =
      TRY(conn.cached("SELECT seq, body FROM ledger WHERE session_id = ?1 AND kind = ?2 ORDER "
                      "BY seq DESC LIMIT 1"));
  TRY(started.bind_text(1, session));
  TRY(started.bind_text(2, kind::kRunStarted));
  if (!TRY(started.step()))
    return LatestRun{};
  const uint64_t seq = TRY(started.column_u64(0));
  EventBody start = TRY(read_event_body(std::string_view(started.column_bytes(1))));
  // For a start at seq 40 naming r2, an end at 45 naming r1 (an older run's late end) is passed
  // over, and one at 47 naming r2 ends it. A start with no text run matches the first end after
  // it, whatever that end names.
  std::optional<std::string> run = optional_string_member(start.data, "run");
  auto ends = TRY(conn.cached(
      "SELECT body FROM ledger WHERE session_id = ?1 AND kind = ?2 AND seq > ?3 ORDER BY seq"));
  TRY(ends.bind_text(1, session));
  TRY(ends.bind_text(2, kind::kRunEnded));
  TRY(ends.bind_u64(3, seq));
  while (TRY(ends.step())) {
    EventBody end = TRY(read_event_body(std::string_view(ends.column_bytes(0))));
    if (!run || optional_string_member(end.data, "run") == run)
      return LatestRun{true, std::move(end.data)};
  }
  return LatestRun{true, std::nullopt};
}

}  // namespace

Result<bool> session_run_open(Store& store, std::string_view session) {
  return store.read([&](sql::Connection& conn) -> Result<bool> {
    LatestRun latest = TRY(latest_run(conn, session));
    // A session is open when a run began and no matching end followed its latest start. A session
    // that never ran is not open.
    return latest.began && !latest.end;
  });
}

Result<std::optional<JsonValue>> latest_run_end(StoreTransaction& tx, std::string_view session) {
  // Runs in the caller's transaction, so a step sees the end as it stands before the step writes.
  return TRY(latest_run(tx.conn(), session)).end;
}

Result<std::vector<OpenRun>> session_runs_without_end(StoreTransaction& tx,
                                                      std::string_view session) {
  // Each run keeps its name and start seq. The superseded flag is not computed here.
  std::vector<OpenRun> runs;
  for (UnendedRun& run : TRY(read_open_runs(tx.conn(), session)))
    runs.push_back(OpenRun{std::move(run.run), run.started});
  return runs;
}

Result<std::vector<UnendedRun>> runs_without_end(Store& store,
                                                 std::optional<std::string_view> session) {
  return store.read([&](sql::Connection& conn) -> Result<std::vector<UnendedRun>> {
    // superseded marks every open run that is not the session's newest start naming a run. With
    // open starts at seq 10 and 30, the run started at 10 is superseded and the one at 30 is not.
    std::vector<UnendedRun> runs = TRY(read_open_runs(conn, session));
    // Each session's latest run is looked up once, whatever number of its runs are open.
    std::map<std::string, std::optional<uint64_t>, std::less<>> latest;
    for (UnendedRun& run : runs) {
      auto found = latest.find(run.session);
      if (found == latest.end())
        found = latest.emplace(run.session, TRY(latest_run_start(conn, run.session))).first;
      run.superseded = found->second != run.started;
    }
    return runs;
  });
}

Result<std::vector<LedgerRow>> read_ledger_rows(Store& store) {
  return store.read([](sql::Connection& conn) -> Result<std::vector<LedgerRow>> {
    auto stmt = TRY(conn.prepare("SELECT seq, body, hash, sig, key_id FROM ledger ORDER BY seq"));
    std::vector<LedgerRow> rows;
    while (TRY(stmt.step())) {
      LedgerRow row;
      row.seq = TRY(stmt.column_u64(0));
      // A body stored as neither blob nor text stays empty, and a hash of the wrong length leaves
      // the default array. Such rows still reach the verifier instead of failing this read.
      sql::ColumnType body_type = stmt.column_type(1);
      if (body_type == sql::ColumnType::Blob || body_type == sql::ColumnType::Text)
        row.body = stmt.column_bytes(1);
      std::vector<uint8_t> hash = stmt.column_blob(2);
      if (hash.size() == row.hash.size())
        std::copy(hash.begin(), hash.end(), row.hash.begin());
      row.sig = stmt.column_blob(3);
      row.key_id = stmt.column_text(4);
      rows.push_back(std::move(row));
    }
    return rows;
  });
}

ChainResult verify_ledger(Store& store) {
  auto rows = read_ledger_rows(store);
  // A failed read becomes a chain error at seq 0.
  if (!rows)
    return tl::unexpected(ChainError{0, rows.error().message()});
  // Below this many rows threads cost more than they save.
  constexpr size_t kParallelFrom = 512;
  constexpr unsigned kMaxThreads = 64;
  // Below 512 rows the chain is verified on this thread. From 512 up it uses a pool sized by
  // hardware_concurrency clamped to 1..64; the clamp turns a reported 0 into 1.
  if (rows->size() < kParallelFrom)
    return verify_chain(std::move(*rows));
  // Enough queue for the verifier's whole window of slices.
  WorkQueue queue(std::clamp(std::thread::hardware_concurrency(), 1u, kMaxThreads), 256);
  return verify_chain(std::move(*rows), &queue);
}

Result<BlobLookup> lookup_blob(Store& store, std::string_view hash) {
  return store.read([&](sql::Connection& conn) -> Result<BlobLookup> {
    auto stmt = TRY(conn.cached("SELECT data FROM blobs WHERE hash = ?"));
    TRY(stmt.bind_text(1, hash));
    // No row means Missing, a row whose data is NULL means Redacted, and anything else is Present
    // with its bytes.
    if (!TRY(stmt.step()))
      return BlobLookup{BlobLookup::State::Missing, {}};
    if (stmt.column_type(0) == sql::ColumnType::Null)
      return BlobLookup{BlobLookup::State::Redacted, {}};
    return BlobLookup{BlobLookup::State::Present, stmt.column_bytes(0)};
  });
}

Result<std::optional<std::string>> get_blob(Store& store, std::string_view hash) {
  BlobLookup blob = TRY(lookup_blob(store, hash));
  // Missing and Redacted both give the same empty answer.
  if (blob.state != BlobLookup::State::Present)
    return std::optional<std::string>();
  return std::optional<std::string>(std::move(blob.bytes));
}

Result<std::string> blob_text(Store& store, std::string_view hash) {
  std::optional<std::string> bytes = TRY(get_blob(store, hash));
  // Any blob that is not present, missing ones included, reads as kRedactedText. Present bytes are
  // made valid UTF-8 before they are returned.
  if (!bytes)
    return std::string(kRedactedText);
  return to_valid_utf8(*bytes);
}

Result<std::optional<std::string>> get_meta(Store& store, std::string_view key) {
  return store.read([&](sql::Connection& conn) -> Result<std::optional<std::string>> {
    auto stmt = TRY(conn.cached("SELECT value FROM meta WHERE key = ?"));
    TRY(stmt.bind_text(1, key));
    if (!TRY(stmt.step()))
      return std::optional<std::string>();
    return std::optional<std::string>(stmt.column_text(0));
  });
}

Result<std::optional<std::string>> get_meta(StoreTransaction& tx, std::string_view key) {
  auto stmt = TRY(tx.conn().cached("SELECT value FROM meta WHERE key = ?"));
  TRY(stmt.bind_text(1, key));
  if (!TRY(stmt.step()))
    return std::optional<std::string>();
  return std::optional<std::string>(stmt.column_text(0));
}

Result<bool> replace_meta_if(StoreTransaction& tx, std::string_view key, std::string_view expected,
                             std::string_view value) {
  auto stmt = TRY(tx.conn().cached("UPDATE meta SET value = ? WHERE key = ? AND value = ?"));
  TRY(stmt.bind_text(1, value));
  TRY(stmt.bind_text(2, key));
  TRY(stmt.bind_text(3, expected));
  TRY(stmt.run());
  // A compare-and-swap on one key: true only when the key held exactly `expected`. A missing key,
  // or one holding another value, is left unchanged and gives false.
  return tx.conn().changes() == 1;
}

Result<bool> insert_meta_if_absent(StoreTransaction& tx, std::string_view key,
                                   std::string_view value) {
  auto stmt = TRY(
      tx.conn().cached("INSERT INTO meta(key, value) VALUES (?,?) ON CONFLICT(key) DO NOTHING"));
  TRY(stmt.bind_text(1, key));
  TRY(stmt.bind_text(2, value));
  TRY(stmt.run());
  // True when the key was new. An existing key keeps its old value and gives false.
  return tx.conn().changes() == 1;
}

Result<void> delete_meta(StoreTransaction& tx, std::string_view key) {
  auto stmt = TRY(tx.conn().cached("DELETE FROM meta WHERE key = ?"));
  TRY(stmt.bind_text(1, key));
  TRY(stmt.run());
  // Deleting an absent key is not an error.
  return {};
}

Result<void> set_meta(Store& store, std::string_view key, std::string_view value) {
  return store.read([&](sql::Connection& conn) -> Result<void> {
    // An upsert through the excluded row: the latest value replaces any earlier one.
    auto stmt =
        TRY(conn.cached("INSERT INTO meta(key, value) VALUES (?,?) "
                        "ON CONFLICT(key) DO UPDATE SET value = excluded.value"));
    TRY(stmt.bind_text(1, key));
    TRY(stmt.bind_text(2, value));
    TRY(stmt.run());
    return {};
  });
}

Result<std::vector<std::pair<std::string, std::string>>> list_meta(Store& store,
                                                                   std::string_view prefix) {
  using Rows = std::vector<std::pair<std::string, std::string>>;
  return store.read([&](sql::Connection& conn) -> Result<Rows> {
    // Matches a prefix by comparing the first length(prefix) characters rather than using LIKE, so
    // % and _ in the prefix are taken literally. An empty prefix matches every key.
    auto stmt = TRY(conn.cached(
        "SELECT key, value FROM meta WHERE substr(key, 1, length(?1)) = ?1 ORDER BY key"));
    TRY(stmt.bind_text(1, prefix));
    Rows rows;
    while (TRY(stmt.step()))
      rows.emplace_back(stmt.column_text(0), stmt.column_text(1));
    return rows;
  });
}

Result<void> delete_meta(Store& store, std::string_view key) {
  return store.read([&](sql::Connection& conn) -> Result<void> {
    auto stmt = TRY(conn.cached("DELETE FROM meta WHERE key = ?"));
    TRY(stmt.bind_text(1, key));
    TRY(stmt.run());
    return {};
  });
}

}  // namespace brenvik
