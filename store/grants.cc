/*
 * Keeps the grants the person issues. Issuing and revoking each append a signed ledger event in
 * the caller's transaction together with the row. list_grants reads the grants back in issue
 * order, and count_grant_use claims one use without recording any event. Absent limits are JSON
 * null in events and SQL NULL in rows. Stored counts are checked against the unsigned 32-bit range
 * when they are read back.
 */
#include "store/grants.h"

#include <limits>

#include "base/id.h"
#include "base/shown_value.h"
#include "ledger/event.h"
#include "ledger/event_kinds.h"
#include "store/append.h"

namespace brenvik {
namespace {

// An absent limit becomes JSON null, so the event data and grant_to_value always carry the key.
JsonValue optional_number(const std::optional<int64_t>& value) {
  return value ? JsonValue(*value) : JsonValue(nullptr);
}

JsonValue optional_number(const std::optional<uint32_t>& value) {
  return value ? JsonValue(*value) : JsonValue(nullptr);
}

// Reads a count column as uint32_t. Non-integer storage, or a value outside 0..4294967295, is an
// SQL error naming the field: a used of -1 or 4294967296 fails instead of wrapping around.
Result<uint32_t> column_u32(const sql::Statement& row, int column, std::string_view what) {
  if (row.column_type(column) != sql::ColumnType::Integer)
    return tl::unexpected(
        Error(sql::SqlError{1, "invalid column type for a grant's " + std::string(what)}));
  int64_t value = row.column_int(column);
  if (value < 0 || value > std::numeric_limits<uint32_t>::max())
    return tl::unexpected(Error(sql::SqlError{
        1, "a grant's " + std::string(what) + " is out of range: " + std::to_string(value)}));
  return static_cast<uint32_t>(value);
}

}  // namespace

// The scope's conversion can fail, which is why the whole value is a Result.
Result<JsonValue> grant_to_value(const Grant& grant) {
  JsonValue scope = TRY(grant.scope.to_value());
  return JsonValue{{"id", grant.id},
                   {"scope", std::move(scope)},
                   {"expires_at", optional_number(grant.expires_at)},
                   {"budget", optional_number(grant.budget)},
                   {"used", grant.used},
                   {"revoked", grant.revoked}};
}

Result<Grant> issue_grant(StoreTransaction& tx, const Scope& scope,
                          std::optional<int64_t> expires_at, std::optional<uint32_t> budget) {
  // The id is made here, so issuing the same scope twice gives two separate grants.
  std::string id = new_id("g");
  // Both forms of the scope are built before the event, so a scope that will not serialize leaves
  // nothing written.
  std::string scope_json = TRY(scope.to_json());
  JsonValue scope_value = TRY(scope.to_value());
  JsonValue data = {{"grant_id", id},
                    {"scope", std::move(scope_value)},
                    {"expires_at", optional_number(expires_at)},
                    {"budget", optional_number(budget)}};
  // The event comes first so its seq can become the row's issued_seq, the column list_grants
  // orders by.
  auto event = TRY(append_in_transaction(tx, std::nullopt, kind::kGrantIssued, kActorHuman, data));
  auto insert = TRY(tx.conn().prepare(
      "INSERT INTO grants(id, scope_json, expires_at, budget, issued_seq) VALUES (?,?,?,?,?)"));
  TRY(insert.bind_text(1, id));
  TRY(insert.bind_text(2, scope_json));
  // A missing limit is stored as NULL. list_grants reads NULL back as no limit, and
  // count_grant_use's IS NULL tests treat it as unlimited.
  if (expires_at)
    TRY(insert.bind_int(3, *expires_at));
  else
    TRY(insert.bind_null(3));
  if (budget)
    TRY(insert.bind_int(4, *budget));
  else
    TRY(insert.bind_null(4));
  TRY(insert.bind_u64(5, event.seq));
  TRY(insert.run());
  // A new grant starts unrevoked with zero uses. Its scope is a copy of the caller's.
  return Grant{id, scope, expires_at, budget, 0, false};
}

// Sets revoked_seq through the shared closing step. count_grant_use tests that same column, so a
// revoked grant stops being counted as soon as this commits.
Result<void> revoke_grant(StoreTransaction& tx, std::string_view grant_id) {
  return append_closing_event(
      tx, {"grants", "id", "revoked_seq", grant_id, "active grant " + shown_value(grant_id)},
      kind::kGrantRevoked, JsonValue{{"grant_id", grant_id}});
}

Result<Grant> issue_grant(Store& store, const Scope& scope, std::optional<int64_t> expires_at,
                          std::optional<uint32_t> budget) {
  return store.write(
      [&](StoreTransaction& tx) { return issue_grant(tx, scope, expires_at, budget); });
}

Result<void> revoke_grant(Store& store, std::string_view grant_id) {
  return store.write([&](StoreTransaction& tx) { return revoke_grant(tx, grant_id); });
}

// Rows come back in issue order, the order in which the policy picks the first usable grant.
Result<std::vector<Grant>> list_grants(Store& store) {
  return store.read([&](sql::Connection& conn) -> Result<std::vector<Grant>> {
    auto stmt =
        TRY(conn.prepare("SELECT id, scope_json, expires_at, budget, used, revoked_seq FROM grants "
                         "ORDER BY issued_seq"));
    std::vector<Grant> grants;
    while (TRY(stmt.step())) {
      // A stored scope that does not parse fails the whole listing, not just that grant.
      Scope scope = TRY(Scope::from_json(stmt.column_text(1)));
      Grant g{stmt.column_text(0), std::move(scope), std::nullopt, std::nullopt, 0, false};
      // A NULL limit stays nullopt, meaning no expiry or no budget.
      if (stmt.column_type(2) != sql::ColumnType::Null)
        g.expires_at = stmt.column_int(2);
      if (stmt.column_type(3) != sql::ColumnType::Null)
        g.budget = TRY(column_u32(stmt, 3, "budget"));
      // used has no NULL case: it must be an integer within range.
      g.used = TRY(column_u32(stmt, 4, "use count"));
      // Only whether revoked_seq is set matters here.
      g.revoked = stmt.column_type(5) != sql::ColumnType::Null;
      grants.push_back(std::move(g));
    }
    return grants;
  });
}

Result<bool> count_grant_use(Store& store, std::string_view grant_id, int64_t now) {
  // Expiry is strict: with expires_at 1000, a use counts at now 999 but not at 1000. The budget
  // test reads used before the increment, so a budget of 3 admits the first, second and third uses
  // and refuses the fourth.
  return store.read([&](sql::Connection& conn) -> Result<bool> {
    // The usability test of the policy, in the statement that counts, so that the check and the
    // count cannot be split by another writer; the count never passes the unsigned 32-bit range.
    auto update = TRY(conn.prepare(
        "UPDATE grants SET used = used + 1 WHERE id = ?1 AND revoked_seq IS NULL "
        "AND (expires_at IS NULL OR ?2 < expires_at) AND (budget IS NULL OR used < budget) "
        "AND used < 4294967295"));
    TRY(update.bind_text(1, grant_id));
    TRY(update.bind_int(2, now));
    TRY(update.run());
    // changes() only says whether the WHERE matched. An unknown id and each failed test all give
    // zero alike, so the caller cannot tell them apart.
    return conn.changes() > 0;
  });
}

}  // namespace brenvik
