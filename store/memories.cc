/*
 * Stores the model's notes in the memories table, adding or removing each together with its ledger
 * event in one write transaction. Reads them back newest first, or through the memories_fts
 * full-text index. memory_match_query uses ICU character properties to turn free text into an FTS5
 * expression of quoted words, which search_memories binds as the MATCH argument. read_memories
 * turns the rows of either read into Memory values.
 */
#include "store/memories.h"

#include <algorithm>
#include <climits>

#include <sqlite3.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/id.h"
#include "ledger/event.h"
#include "ledger/event_kinds.h"
#include "store/append.h"

namespace brenvik {
namespace {

bool is_word_character(UChar32 c) {
  if (c < 0)
    return false;  // an ill-formed sequence separates words
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC))
    return true;
  int8_t category = u_charType(c);
  return category == U_DECIMAL_DIGIT_NUMBER || category == U_LETTER_NUMBER ||
         category == U_OTHER_NUMBER;
}

// Expects the columns id, text, source_seq, created_at in that order; a source_seq that column_u64
// rejects fails the whole read.
Result<std::vector<Memory>> read_memories(sql::Statement& stmt) {
  std::vector<Memory> memories;
  while (TRY(stmt.step())) {
    Memory m;
    m.id = stmt.column_int(0);
    m.text = stmt.column_text(1);
    m.source_seq = TRY(stmt.column_u64(2));
    m.created_at = stmt.column_int(3);
    memories.push_back(std::move(m));
  }
  return memories;
}

}  // namespace

JsonValue Memory::to_value() const {
  return JsonValue{
      {"id", id}, {"text", text}, {"source_seq", source_seq}, {"created_at", created_at}};
}

std::string memory_match_query(std::string_view query) {
  std::string out;
  const auto* bytes = reinterpret_cast<const uint8_t*>(query.data());
  // U8_NEXT works on int32_t offsets, so a query longer than INT32_MAX bytes is read only up to
  // that length.
  int32_t length = static_cast<int32_t>(std::min<size_t>(query.size(), INT32_MAX));
  int32_t i = 0;
  bool in_word = false;
  size_t words = 0;
  while (i < length) {
    int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    if (is_word_character(c)) {
      if (!in_word) {
        // The limit is checked only when a new word would open, so the break never leaves a quote
        // unclosed.
        if (words == kMaxMemoryQueryWords)
          break;
        ++words;
        if (!out.empty())
          out += " OR ";
        out += '"';
        in_word = true;
      }
      // The word's bytes are copied as they stand, so a multi-byte character keeps its encoding.
      // Example: foo-bar "x" gives "foo" OR "bar" OR "x", because the hyphen, the space and the
      // quotes only close or separate words.
      out.append(query.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    } else if (in_word) {
      out += '"';
      in_word = false;
    }
  }
  if (in_word)
    out += '"';
  return out;
}

Result<Memory> commit_memory(StoreTransaction& tx, std::string_view session,
                             std::string_view text) {
  std::string hash = TRY(insert_blob(tx, text));
  // One clock reading for the event and the row.
  int64_t now = now_ms();
  // The event holds only the blob's hash; the row below keeps the text itself and points back to
  // the event through its seq.
  auto event = TRY(append_in_transaction_at(tx, now, std::string(session), kind::kMemoryCommitted,
                                            kActorAgent, JsonValue{{"text", hash}}));
  auto insert =
      TRY(tx.conn().prepare("INSERT INTO memories(text, source_seq, created_at) VALUES (?,?,?)"));
  TRY(insert.bind_text(1, text));
  TRY(insert.bind_u64(2, event.seq));
  TRY(insert.bind_int(3, now));
  TRY(insert.run());
  // This is the rowid of the memory row, since that INSERT is the last one made on this
  // connection.
  return Memory{sqlite3_last_insert_rowid(tx.conn().handle()), std::string(text), event.seq, now};
}

Result<void> remove_memory(StoreTransaction& tx, int64_t id) {
  auto del = TRY(tx.conn().prepare("DELETE FROM memories WHERE id = ?"));
  TRY(del.bind_int(1, id));
  TRY(del.run());
  // Zero rows deleted means there is no such id; the error returns before the kind::kMemoryRemoved
  // event, which is recorded with no session.
  if (tx.conn().changes() == 0)
    return tl::unexpected(not_found_error("memory " + std::to_string(id)));
  TRY(append_in_transaction(tx, std::nullopt, kind::kMemoryRemoved, kActorHuman,
                            JsonValue{{"memory_id", id}}));
  return {};
}

Result<Memory> commit_memory(Store& store, std::string_view session, std::string_view text) {
  return store.write([&](StoreTransaction& tx) { return commit_memory(tx, session, text); });
}

Result<void> remove_memory(Store& store, int64_t id) {
  return store.write([&](StoreTransaction& tx) { return remove_memory(tx, id); });
}

Result<std::vector<Memory>> recent_memories(Store& store, uint32_t limit) {
  return store.read([&](sql::Connection& conn) -> Result<std::vector<Memory>> {
    // Newest means highest id, not latest created_at.
    auto stmt = TRY(conn.prepare(
        "SELECT id, text, source_seq, created_at FROM memories ORDER BY id DESC LIMIT ?"));
    TRY(stmt.bind_int(1, limit));
    return read_memories(stmt);
  });
}

Result<std::vector<Memory>> search_memories(Store& store, std::string_view query, uint32_t limit) {
  std::string match = memory_match_query(query);
  if (match.empty())
    return std::vector<Memory>();
  return store.read([&](sql::Connection& conn) -> Result<std::vector<Memory>> {
    auto stmt = TRY(conn.prepare(
        "SELECT m.id, m.text, m.source_seq, m.created_at FROM memories_fts f "
        "JOIN memories m ON m.id = f.rowid WHERE memories_fts MATCH ? ORDER BY rank LIMIT ?"));
    TRY(stmt.bind_text(1, match));
    TRY(stmt.bind_int(2, limit));
    return read_memories(stmt);
  });
}

}  // namespace brenvik
