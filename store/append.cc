/*
 * Writes signed events into the ledger table, each chained to the previous row by seq and hash,
 * and keeps payloads in a blobs table keyed by their hash. The functions that take a
 * StoreTransaction are steps that run inside a caller's transaction. The functions that take a
 * Store wrap one step in its own store.write. Every ledger row is inserted by
 * append_in_transaction_at; the other functions build the event data and call it. A blob event
 * stores its blob first, so the event's data can carry the blob's hash.
 */
#include "store/append.h"

#include "base/hex.h"
#include "base/id.h"
#include "ledger/event.h"
#include "ledger/hash.h"
#include "store/ledger_reads.h"

namespace brenvik {

Result<AppendedEvent> append_in_transaction_at(StoreTransaction& tx, int64_t ts,
                                               const std::optional<std::string>& session,
                                               std::string_view kind, std::string_view actor,
                                               const JsonValue& data) {
  const SigningKey& key = tx.key();
  {
    // With no writer_key row, step() returns false and any key may write. With a row, its value
    // must equal this key's id, so the ledger is never extended with another key's signatures.
    auto writer = TRY(tx.conn().cached("SELECT value FROM meta WHERE key = 'writer_key'"));
    if (TRY(writer.step()) && writer.column_text(0) != key.key_id())
      return tl::unexpected(state_error(std::string(kKeyRotatedText)));
  }

  EventBody body;
  body.ts = ts;
  body.session = session;
  body.kind = std::string(kind);
  body.actor = Actor{std::string(actor), key.key_id()};
  body.data = data;
  // The new row follows the head, so a head at seq 41 gives seq 42 with prev set to seq 41's hash.
  // An empty ledger starts at seq 1 with the genesis prev.
  if (std::optional<LedgerHead> head = TRY(ledger_head(tx))) {
    body.seq = head->seq + 1;
    body.prev = std::move(head->hash);
  } else {
    body.seq = 1;
    body.prev = std::string(kGenesisPrev);
  }

  // The row keeps the sealed body bytes rather than a fresh encoding, so a reader checks the hash
  // and signature against exactly the bytes that were signed.
  SealedEvent sealed = seal_event(body, key);
  auto insert =
      TRY(tx.conn().cached("INSERT INTO ledger(seq, ts, session_id, kind, body, hash, sig, key_id) "
                           "VALUES (?,?,?,?,?,?,?,?)"));
  TRY(insert.bind_u64(1, sealed.seq));
  TRY(insert.bind_int(2, body.ts));
  TRY(insert.bind_optional_text(3, body.session));
  TRY(insert.bind_text(4, body.kind));
  TRY(insert.bind_blob(5, std::string_view(sealed.body)));
  TRY(insert.bind_blob(6, std::span<const uint8_t>(sealed.hash)));
  TRY(insert.bind_blob(7, std::span<const uint8_t>(sealed.sig)));
  TRY(insert.bind_text(8, sealed.key_id));
  TRY(insert.run());
  // The seq is noted only after run() succeeds, so a failed insert leaves nothing noted on the
  // transaction.
  tx.note_appended(sealed.seq);
  return AppendedEvent{sealed.seq, to_hex(sealed.hash)};
}

Result<AppendedEvent> append_in_transaction(StoreTransaction& tx,
                                            const std::optional<std::string>& session,
                                            std::string_view kind, std::string_view actor,
                                            const JsonValue& data) {
  return append_in_transaction_at(tx, now_ms(), session, kind, actor, data);
}

Result<std::string> insert_blob(StoreTransaction& tx, std::string_view payload) {
  // Equal payloads give equal hashes. A second insert of the same bytes is ignored and still
  // returns the hash without an error.
  std::string hash = hash_hex(payload);
  auto insert =
      TRY(tx.conn().cached("INSERT OR IGNORE INTO blobs(hash, data, size) VALUES (?,?,?)"));
  TRY(insert.bind_text(1, hash));
  TRY(insert.bind_blob(2, payload));
  TRY(insert.bind_u64(3, payload.size()));
  TRY(insert.run());
  return hash;
}

Result<AppendedEvent> append_blob_event(StoreTransaction& tx, const std::string& session,
                                        std::string_view kind, std::string_view actor,
                                        std::string_view blob_key, std::string_view payload,
                                        JsonValue data) {
  // The data is checked before anything is written, so a non-object such as an array or a string
  // fails with nothing inserted.
  if (data.is_null())
    data = JsonValue::object();
  if (!data.is_object())
    return tl::unexpected(Error("event data must be a JSON object", ErrorKind::InvalidInput));
  std::string hash = TRY(insert_blob(tx, payload));
  data[std::string(blob_key)] = hash;
  // An UPDATE that matches no id changes nothing and reports no error, so an unknown session still
  // gets its event.
  auto touch = TRY(tx.conn().cached("UPDATE sessions SET updated_at = ? WHERE id = ?"));
  TRY(touch.bind_int(1, now_ms()));
  TRY(touch.bind_text(2, session));
  TRY(touch.run());
  return append_in_transaction(tx, session, kind, actor, data);
}

Result<void> append_closing_event(StoreTransaction& tx, const ClosedRow& row, std::string_view kind,
                                  const JsonValue& data) {
  // The event is appended first because its seq is the value stamped into the row.
  auto event = TRY(append_in_transaction(tx, std::nullopt, kind, kActorHuman, data));
  std::string seq_column(row.seq_column);
  auto update = TRY(tx.conn().prepare("UPDATE " + std::string(row.table) + " SET " + seq_column +
                                      " = ? WHERE " + std::string(row.key_column) + " = ? AND " +
                                      seq_column + " IS NULL"));
  TRY(update.bind_u64(1, event.seq));
  TRY(update.bind_text(2, row.key));
  TRY(update.run());
  // A row that is already closed has a non-NULL seq column and matches nothing. A key that is
  // closed and a key that is missing both give zero changes and the same NotFound error.
  if (tx.conn().changes() == 0)
    return tl::unexpected(not_found_error(row.not_found));
  return {};
}

Result<AppendedEvent> append_event(Store& store, const std::optional<std::string>& session,
                                   std::string_view kind, std::string_view actor,
                                   const JsonValue& data) {
  return store.write(
      [&](StoreTransaction& tx) { return append_in_transaction(tx, session, kind, actor, data); });
}

Result<AppendedEvent> append_blob_event(Store& store, const std::string& session,
                                        std::string_view kind, std::string_view actor,
                                        std::string_view blob_key, std::string_view payload,
                                        JsonValue data) {
  return store.write([&](StoreTransaction& tx) {
    return append_blob_event(tx, session, kind, actor, blob_key, payload, std::move(data));
  });
}

Result<std::string> put_blob(Store& store, std::string_view payload) {
  return store.write([&](StoreTransaction& tx) { return insert_blob(tx, payload); });
}

}  // namespace brenvik
