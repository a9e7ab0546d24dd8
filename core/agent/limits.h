#pragma once

// Spending limits: caps on money, tokens and model calls for a session, for the sessions of one
// schedule, or for the current UTC day. Limits are the ledger's kind::kLimitSet events replayed in
// order, and what a scope has spent is summed from its model-call events each time, so limits,
// sums and reasons always agree with the signed record. Nothing is cached.
//
//   check_turn_limits(agent, session)   before every model request of a run
//   check_limits(store, prices, ...)    before each chapter of a skill build
//   limit_statuses(store, prices, ...)  for the budget report

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"
#include "base/result.h"
#include "core/agent/agent.h"
#include "core/pricing/prices.h"
#include "ledger/event_kinds.h"
#include "store/ledger_reads.h"
#include "store/store.h"

namespace brenvik::agent {

inline constexpr std::string_view kStopAction = "stop";
inline constexpr std::string_view kWarnAction = "warn";
inline constexpr std::string_view kScheduleScope = "schedule:";

struct Limit {
  std::string scope;  // "day", "session:{id}", "schedule:{id}"; other texts cover no session
  std::optional<uint64_t> max_cost;  // micro-dollars of the price table's currency
  std::optional<uint64_t> max_tokens;
  std::optional<uint64_t> max_calls;
  std::string action;  // "stop" stops; anything else only warns
  bool operator==(const Limit&) const = default;
};

// Reads a limit from an object (scope, max_cost, max_tokens, max_calls, action; other members
// skipped) or an array of exactly those five values. A maximum is absent, null or a
// non-negative integer. Errors are the JSON reader's messages.
Result<Limit> parse_limit(const JsonValue& value);

// What a scope has spent. Every sum saturates at the largest 64-bit value, so counts reported by
// a model service cannot wrap a reached limit back to an unreached one.
struct Spending {
  uint64_t calls = 0;
  uint64_t failed_calls = 0;
  uint64_t input_tokens = 0;
  uint64_t output_tokens = 0;
  std::optional<uint64_t> cache_read_tokens;  // absent until an event carries the count
  std::optional<uint64_t> cache_write_tokens;
  std::optional<uint64_t> reasoning_tokens;
  uint64_t ms = 0;
  uint64_t cost_micro_usd = 0;
  uint64_t unpriced_calls = 0;

  // Input, output, cache read and cache write (absent counts as 0); not reasoning.
  uint64_t tokens() const;
  bool operator==(const Spending&) const = default;
};

// Whether the event is a model call that spending counts: an answer, a failed call or a
// compaction summary. The rule is the ledger's own.
using kind::is_model_call;

// Adds one model-call event (see is_model_call) to the sums.
void add_spending(Spending& spending, const StoredEvent& event);

enum class HitAction { Warn, Stop };

struct LimitHit {
  std::string scope;
  std::string why;
  HitAction action = HitAction::Warn;
  bool operator==(const LimitHit&) const = default;
};

struct LimitStatus {
  std::string scope;
  std::string action;  // as written
  std::optional<uint64_t> max_cost;
  std::optional<uint64_t> max_tokens;
  std::optional<uint64_t> max_calls;
  uint64_t spent_cost = 0;
  uint64_t spent_tokens = 0;
  uint64_t spent_calls = 0;
  uint64_t unpriced_calls = 0;
  std::string state;  // "within", "warning" or "reached"
  std::optional<std::string> why;

  // The eleven members, sorted, absent values as null.
  JsonValue to_value() const;
  bool operator==(const LimitStatus&) const = default;
};

// The limits in force after replaying the kind::kLimitSet events among `events` in order, sorted by
// scope: a limit with a maximum replaces its scope's entry, one without any removes it. The
// first unreadable limit fails the replay with the reader's message.
Result<std::vector<Limit>> replay_limits(const std::vector<StoredEvent>& events);

// The limits in force in the whole ledger.
Result<std::vector<Limit>> current_limits(Store& store);

// The schedule that started the session: decided by the session's first kind::kScheduleFired event
// alone (its "schedule_id" when that is a string).
std::optional<std::string> schedule_of_session(const std::vector<StoredEvent>& events,
                                               const std::string& session);

// "schedule:{id}" of the session's schedule, if any.
std::optional<std::string> schedule_scope(const std::vector<StoredEvent>& events,
                                          const std::string& session);

// Whether the limit covers the session: "day", its own "session:{id}" or its schedule scope.
bool limit_applies(const Limit& limit, const std::string& session,
                   const std::optional<std::string>& schedule_scope);

// What `scope` has spent: for "day" the model calls of every session on now's UTC day; for
// "schedule:{id}" those of every session whose first kind::kScheduleFired names the schedule, at
// any time; for any other scope those of the session, at any time.
Spending sum_spending(const std::vector<StoredEvent>& events, std::string_view scope,
                      const std::string& session, int64_t now_ms);

// Why the limit is reached (money, then tokens, then calls; equal counts as reached), or none.
std::optional<std::string> reached_reason(const Limit& limit, const Spending& spending,
                                          std::string_view currency);

// The events the checks below need for this session at this time, in one read.
Result<std::vector<StoredEvent>> read_limit_events(Store& store, const std::string& session,
                                                   int64_t now_ms);

// The limit that the session has reached: the first stopping one in scope order, else the first
// warning one, else none. Works on events from read_limit_events.
Result<std::optional<LimitHit>> find_limit_hit(const std::vector<StoredEvent>& events,
                                               std::string_view currency,
                                               const std::string& session, int64_t now_ms);

// find_limit_hit on what the store holds. While no limit is in force nothing is read past the
// kind::kLimitSet rows; other sessions' calls are read only for a "day" limit.
Result<std::optional<LimitHit>> check_limits(Store& store, const pricing::PriceTable& prices,
                                             const std::string& session, int64_t now_ms);

enum class LimitVerdict { GoOn, Stop };

// Checks the session's limits at the agent's clock; a reached limit is recorded once (see
// record_limit_reached), and a stopping one answers Stop.
Result<LimitVerdict> check_turn_limits(Agent& agent, const std::string& session);

// Appends kind::kLimitReached {action, scope, why} to the session and publishes it, unless the
// session already reported this scope and action after the scope's latest kind::kLimitSet.
Result<void> record_limit_reached(Agent& agent, const std::string& session, std::string_view scope,
                                  std::string_view why, std::string_view action);

// The same, deciding on events from read_limit_events.
Result<void> record_limit_reached(Agent& agent, const std::vector<StoredEvent>& events,
                                  const std::string& session, std::string_view scope,
                                  std::string_view why, std::string_view action);

// The state of one limit for the session.
LimitStatus limit_status(const Limit& limit, const std::vector<StoredEvent>& events,
                         const std::string& session, std::string_view currency, int64_t now_ms);

// The state of every limit that covers the session, in scope order.
Result<std::vector<LimitStatus>> limit_statuses(Store& store, const pricing::PriceTable& prices,
                                                const std::string& session, int64_t now_ms);

}  // namespace brenvik::agent
