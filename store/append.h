#pragma once

// Appending signed, chained events to the ledger and keeping payloads as blobs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_writer.h"
#include "store/store.h"
#include "store/store_error.h"

namespace brenvik {

// The result of an append: the new row's seq and the event hash as 64 lowercase hex.
struct AppendedEvent {
  uint64_t seq = 0;
  std::string hash;
  bool operator==(const AppendedEvent&) const = default;
};

// ---- Steps (see store/store.h) ----

// Appends one event: refuses with InvalidState kKeyRotatedText when meta `writer_key` exists and is
// not this device's key id; takes seq and prev from the ledger's last row (seq 1 and 64 '0's on an
// empty ledger); seals the body {v 1, seq, ts now, session, kind, actor {actor, key id}, prev,
// data} with the key and inserts the row. Returns the new seq and hash.
Result<AppendedEvent> append_in_transaction(StoreTransaction& tx,
                                            const std::optional<std::string>& session,
                                            std::string_view kind, std::string_view actor,
                                            const JsonValue& data);

// The same with the event's time given: for an operation that must judge something (an expiry)
// by the same clock reading that its event records.
Result<AppendedEvent> append_in_transaction_at(StoreTransaction& tx, int64_t ts,
                                               const std::optional<std::string>& session,
                                               std::string_view kind, std::string_view actor,
                                               const JsonValue& data);

// Keeps the payload under the lowercase hex SHA-256 of its bytes ("INSERT OR IGNORE": a blob
// already there, redacted or not, is left alone) and returns that hash.
Result<std::string> insert_blob(StoreTransaction& tx, std::string_view payload);

// Keeps the payload as a blob, sets data[blob_key] to its hash (replacing a member of that name),
// moves the session's updated_at to now (no error when there is no such session) and appends the
// event. data must be a JSON object (null counts as an empty one).
Result<AppendedEvent> append_blob_event(StoreTransaction& tx, const std::string& session,
                                        std::string_view kind, std::string_view actor,
                                        std::string_view blob_key, std::string_view payload,
                                        JsonValue data);

// A row that an event ends once: the column that takes the event's seq is NULL while the row is
// open. Table and column names are the caller's constants, never outside input.
struct ClosedRow {
  std::string_view table;
  std::string_view key_column;
  std::string_view seq_column;
  std::string_view key;
  std::string not_found;  // the NotFound text when no open row has the key
};

// Appends the person's event (no session) and stamps its seq into the open row; NotFound when
// there is none, which fails the frame and so takes the event back.
Result<void> append_closing_event(StoreTransaction& tx, const ClosedRow& row, std::string_view kind,
                                  const JsonValue& data);

// ---- The same, each in a transaction of its own ----

Result<AppendedEvent> append_event(Store& store, const std::optional<std::string>& session,
                                   std::string_view kind, std::string_view actor,
                                   const JsonValue& data);

Result<AppendedEvent> append_blob_event(Store& store, const std::string& session,
                                        std::string_view kind, std::string_view actor,
                                        std::string_view blob_key, std::string_view payload,
                                        JsonValue data);

// Keeps a payload as a blob without any event; returns its hash.
Result<std::string> put_blob(Store& store, std::string_view payload);

}  // namespace brenvik
