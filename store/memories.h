#pragma once

// Notes the model keeps across sessions: adding and removing them (each a signed ledger event in
// the same transaction as the row change), the newest ones, and the full-text search.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"
#include "store/store.h"
#include "store/store_error.h"

namespace brenvik {

struct Memory {
  int64_t id = 0;
  std::string text;
  uint64_t source_seq = 0;  // seq of the kind::kMemoryCommitted event that made it
  int64_t created_at = 0;

  // {created_at, id, source_seq, text}.
  JsonValue to_value() const;
  bool operator==(const Memory&) const = default;
};

// Words of a search query past this many are ignored: each costs an index lookup under the store
// lock, and a note is found by a few of its words.
inline constexpr size_t kMaxMemoryQueryWords = 256;

// The FTS5 match expression of a query: every word (a maximal run of characters that are
// Unicode Alphabetic or numbers of the categories Nd, Nl, No) in double quotes, in query order,
// joined by " OR ", the first kMaxMemoryQueryWords of them; empty when the query has no word.
// Every other character, the query syntax's operators and quotes included, only separates words,
// so nothing of the query is read as syntax.
std::string memory_match_query(std::string_view query);

// ---- Steps (see store/store.h) ----

// Keeps the text as a blob, records kind::kMemoryCommitted (actor agent) in the session and inserts
// the row (which the index picks up).
Result<Memory> commit_memory(StoreTransaction& tx, std::string_view session, std::string_view text);

// Deletes the memory and records kind::kMemoryRemoved; NotFound "memory {id}" when there is none.
Result<void> remove_memory(StoreTransaction& tx, int64_t id);

// ---- The same, each in a transaction of its own ----

Result<Memory> commit_memory(Store& store, std::string_view session, std::string_view text);
Result<void> remove_memory(Store& store, int64_t id);

// ---- Reads ----

// The newest memories first, at most `limit`.
Result<std::vector<Memory>> recent_memories(Store& store, uint32_t limit);

// Memories holding any word of the query, best match first, at most `limit`. A query without
// words gives an empty list without touching the database.
Result<std::vector<Memory>> search_memories(Store& store, std::string_view query, uint32_t limit);

}  // namespace brenvik
