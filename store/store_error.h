#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace brenvik {

// Store operations fail with a plain Error whose display text carries its kind in front:
// "database: ..." (Database, SQLite's result code kept as the error's code), "not found: ..."
// (NotFound), "invalid state: ..." (InvalidState); the wrong-key refusal has a text of its own
// (WrongKey). An error of a lower layer, such as a stored JSON text, event body or value that does
// not read, passes on unchanged, text and kind.

// An operation named a row that does not exist: "session s_…", "memory 12".
Error not_found_error(std::string what);
// A rule of the store refused the operation.
Error state_error(std::string rule);
// The ledger belongs to another device key (opening only).
Error wrong_key_error();
// An operation of a store that was closed (Store::close): "database: the store is closed".
Error closed_store_error();

// What SQLite found wrong with the database file itself, when an error says so.
enum class DatabaseFileFault { none, not_a_database, damaged };
DatabaseFileFault database_file_fault(const Error& error);

// The writer-key rule's refusal.
inline constexpr std::string_view kKeyRotatedText = "the signing key was rotated; restart Brenvik";

}  // namespace brenvik
