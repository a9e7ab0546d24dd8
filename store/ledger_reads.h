#pragma once

// The read side of the ledger, blobs and meta values. Each operation holds the store lock for
// its whole run and writes no ledger event.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_writer.h"
#include "ledger/verify.h"
#include "store/store.h"
#include "store/store_error.h"

namespace brenvik {

// The last event of the ledger.
struct LedgerHead {
  uint64_t seq = 0;
  std::string hash;  // 64 lowercase hex
  bool operator==(const LedgerHead&) const = default;
};

// One event as read back: seq and hash from the row, the rest from the signed body (not from
// the row's kind, ts and session columns).
struct StoredEvent {
  uint64_t seq = 0;
  int64_t ts = 0;
  std::optional<std::string> session;
  std::string kind;
  std::string actor;  // the actor's type word: "human", "agent" or "system"
  JsonValue data;
  std::string hash;  // 64 lowercase hex
  bool operator==(const StoredEvent&) const = default;
};

// The step: the last event, or none on an empty ledger.
Result<std::optional<LedgerHead>> ledger_head(StoreTransaction& tx);

// The last event; an empty ledger fails with Database ("Query returned no rows").
Result<LedgerHead> ledger_head(Store& store);

// The events after seq `after` in seq order: of one session when given (read through the
// session index), else every event, those of no session included. A body that does not parse
// fails the whole call with the reader's InvalidInput.
Result<std::vector<StoredEvent>> events_since(Store& store,
                                              const std::optional<std::string>& session,
                                              uint64_t after);

// The events a check of spending limits reads, in seq order: every kind::kLimitSet; the session's
// kind::kScheduleFired and kind::kLimitReached; and the model calls (kind::kModelResponse,
// kind::kModelFailed, kind::kContextCompacted) of the session and of every session whose ts lies in
// [from, to] (none when from > to). One statement picks the rows through the kind and session
// indexes and decodes only those; each decoded body must make the same choice, so a row whose
// columns disagree with its signed body is left out. A body that does not parse fails the call with
// InvalidInput.
Result<std::vector<StoredEvent>> limit_events(Store& store, const std::string& session,
                                              int64_t from, int64_t to);

// The statement behind limit_events, so that its plan can be checked.
extern const std::string_view kLimitEventsSql;

// Every event of one kind, in seq order, picked on the kind column and checked against the body.
Result<std::vector<StoredEvent>> events_of_kind(Store& store, std::string_view kind);

// The session's latest event of `kind`, or none: found through the (session, kind) index, so
// that nothing else of the session or the ledger is read. A row whose signed body names another
// kind or session is passed over.
Result<std::optional<StoredEvent>> latest_session_event(Store& store, std::string_view session,
                                                        std::string_view kind);

// Whether the session's last run began and has not ended: no kind::kRunEnded of the run of its
// latest kind::kRunStarted follows that start (any end does, for a start without a run id).
Result<bool> session_run_open(Store& store, std::string_view session);

// The step: the data of the kind::kRunEnded that ended the session's latest run (the same end
// session_run_open looks for), or none while that run is open or when none began.
Result<std::optional<JsonValue>> latest_run_end(StoreTransaction& tx, std::string_view session);

// A run begun and not ended: its id and the seq of its latest kind::kRunStarted.
struct OpenRun {
  std::string run;
  uint64_t started = 0;
  bool operator==(const OpenRun&) const = default;
};

// The step: the session's runs without an end, each once at its latest kind::kRunStarted, in the
// order of those starts, judged by run id: an end of an older run, recorded late, leaves a newer
// run among them. Read as runs_without_end reads them, without its `superseded`.
Result<std::vector<OpenRun>> session_runs_without_end(StoreTransaction& tx,
                                                      std::string_view session);

// A run a session began and never ended: its latest kind::kRunStarted, and whether the session
// began another run since (it went on without this one, so nothing can go on with it).
struct UnendedRun {
  std::string session;
  std::string run;
  uint64_t started = 0;
  bool superseded = false;
  bool operator==(const UnendedRun&) const = default;
};

// Every run without an end (with `session`, that session's alone), in the order of their latest
// start: found in the runs the store keeps open as starts and ends are appended (by any process or
// program), so that only those are read, whatever the number of runs ever recorded. A start or an
// end counts when its signed body is JSON of its row's kind and session whose data holds a text
// "run"; the start of each run returned is read back and checked against its row, and is passed
// over when it does not read or names another kind, session or run, as is a start without a text
// "run".
Result<std::vector<UnendedRun>> runs_without_end(Store& store,
                                                 std::optional<std::string_view> session = {});

// Every ledger row exactly as stored, in seq order, for the chain verifier: a body that is
// neither BLOB nor TEXT reads as empty, a hash that is not 32 bytes as 32 zero bytes.
Result<std::vector<LedgerRow>> read_ledger_rows(Store& store);

// Reads every row (under the lock) and verifies the chain (after releasing it). A failed read
// becomes a ChainError with seq 0 and the error's text: the answer is always a report.
ChainResult verify_ledger(Store& store);

// A blob as kept, telling a blob that never was from one whose data was removed.
struct BlobLookup {
  enum class State { Missing, Redacted, Present };
  State state = State::Missing;
  std::string bytes;  // when Present
  bool operator==(const BlobLookup&) const = default;
};

Result<BlobLookup> lookup_blob(Store& store, std::string_view hash);

// The blob's bytes; none both when there is no such blob and when it was redacted.
Result<std::optional<std::string>> get_blob(Store& store, std::string_view hash);

// The blob as text: "[redacted]" for a missing or redacted blob, invalid UTF-8 replaced by
// U+FFFD.
Result<std::string> blob_text(Store& store, std::string_view hash);

// A meta value, or none.
Result<std::optional<std::string>> get_meta(Store& store, std::string_view key);

// Sets a meta value in one autocommit statement: no transaction frame, no event, not verified.
Result<void> set_meta(Store& store, std::string_view key, std::string_view value);

// The meta values whose keys begin with `prefix`, as (key, value) in the order of their keys.
Result<std::vector<std::pair<std::string, std::string>>> list_meta(Store& store,
                                                                   std::string_view prefix);

// Removes a meta value, if there is one, in one autocommit statement: no event.
Result<void> delete_meta(Store& store, std::string_view key);

// The steps for a meta value that must be read and changed together (a one-time code): the
// value, and a change made only while the row still holds exactly `expected`; true when it
// changed the row.
Result<std::optional<std::string>> get_meta(StoreTransaction& tx, std::string_view key);
Result<bool> replace_meta_if(StoreTransaction& tx, std::string_view key, std::string_view expected,
                             std::string_view value);
// Sets a meta value only where the key has none: true when it set it.
Result<bool> insert_meta_if_absent(StoreTransaction& tx, std::string_view key,
                                   std::string_view value);

// Removes a meta value, if there is one, inside the caller's transaction: gone exactly when the
// rest of the transaction commits.
Result<void> delete_meta(StoreTransaction& tx, std::string_view key);

// The text kept for a blob that is missing or redacted.
inline constexpr std::string_view kRedactedText = "[redacted]";

}  // namespace brenvik
