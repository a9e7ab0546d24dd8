#pragma once

// Grants the person issues: issue and revocation (each a signed ledger event in the same
// transaction as the row change), the list the policy walks, and the claim of one use.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"
#include "ledger/policy.h"
#include "store/store.h"
#include "store/store_error.h"

namespace brenvik {

// {budget, expires_at, id, revoked, scope, used}, absent limits as null.
Result<JsonValue> grant_to_value(const Grant& grant);

// ---- Steps (see store/store.h) ----

// Stores the grant as given (no value is judged here) and records kind::kGrantIssued.
Result<Grant> issue_grant(StoreTransaction& tx, const Scope& scope,
                          std::optional<int64_t> expires_at, std::optional<uint32_t> budget);

// Records kind::kGrantRevoked; NotFound "active grant {id}" when no unrevoked grant has that id.
Result<void> revoke_grant(StoreTransaction& tx, std::string_view grant_id);

// ---- The same, each in a transaction of its own ----

Result<Grant> issue_grant(Store& store, const Scope& scope, std::optional<int64_t> expires_at,
                          std::optional<uint32_t> budget);
Result<void> revoke_grant(Store& store, std::string_view grant_id);

// ---- Reads and the use count ----

// Every grant, revoked, expired and used-up ones included, in order of issue: the order in which
// the policy takes the first usable one.
Result<std::vector<Grant>> list_grants(Store& store);

// Claims one use of the grant: counts it only while the grant is unrevoked, unexpired at `now`
// and under its budget, in one statement, so two runs cannot both spend the last use. True when
// the use was counted; false when the grant is unknown or no longer usable. No event.
Result<bool> count_grant_use(Store& store, std::string_view grant_id, int64_t now);

}  // namespace brenvik
