/*
 * Works out spending limits from the ledger alone: kind::kLimitSet events are replayed into the
 * limits in force per scope, model-call events are summed per scope with saturating arithmetic,
 * and each limit that covers a session is compared with its sum. events_to_check reads, in one go,
 * the events a check needs, and find_limit_hit, limit_statuses and check_turn_limits each decide
 * on that one vector, so a limit and its sum come from the same read. check_turn_limits reports a
 * reached limit through record_limit_reached, which appends kind::kLimitReached at most once per
 * scope, action and latest setting. Nothing is kept between calls.
 */
#include "core/agent/limits.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include "base/json_members.h"
#include "base/json_reader.h"
#include "ledger/event_kinds.h"
#include "store/append.h"

namespace brenvik::agent {

namespace {

// The ceiling every sum saturates at.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
constexpr int64_t kDayMs = 86'400'000;

// Compares a with kMax - b instead of forming a + b, so the test itself cannot wrap; e.g. a = kMax
// - 1, b = 2 gives kMax.
uint64_t add_saturating(uint64_t a, uint64_t b) {
  return a > kMax - b ? kMax : a + b;
}

// Both factors are below 2^64, so their product fits in 128 bits and is clamped to kMax
// afterwards.
uint64_t times_saturating(uint64_t a, uint64_t b) {
  unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return product > kMax ? kMax : static_cast<uint64_t>(product);
}

// A non-negative integer, however the reader typed it.
std::optional<uint64_t> count(const JsonValue* value) {
  // A missing member gives none, and the caller then leaves its sum untouched.
  if (!value)
    return std::nullopt;
  if (value->is_number_unsigned())
    return value->get<uint64_t>();
  // A negative signed value is refused rather than cast, since a cast would turn -1 into kMax.
  if (value->is_number_integer() && value->get<int64_t>() >= 0)
    return static_cast<uint64_t>(value->get<int64_t>());
  return std::nullopt;
}

void add_count(uint64_t& sum, const JsonValue& data, std::string_view key) {
  if (auto value = count(member(data, key)))
    sum = add_saturating(sum, *value);
}

// The optional stays empty until some event carries a readable count; the first such count is
// added to 0.
void add_optional_count(std::optional<uint64_t>& sum, const JsonValue& data, std::string_view key) {
  if (auto value = count(member(data, key)))
    sum = add_saturating(sum.value_or(0), *value);
}

// Floor division, because C++ division truncates toward zero: ms = -1 gives quotient 0 and
// remainder -1, so day -1; ms = -86'400'000 gives quotient -1 and remainder 0, so also day -1.
int64_t day_of(int64_t ms) {
  return ms / kDayMs - (ms % kDayMs < 0 ? 1 : 0);
}

// Absent or JSON null means no cap; any other node must read as u64, or its error fails the parse.
Result<std::optional<uint64_t>> maximum(const JsonNode* node) {
  if (!node || node->kind == JsonNode::Kind::Null)
    return std::optional<uint64_t>();
  return std::optional<uint64_t>(TRY(node->as_u64("u64")));
}

// Whole dollars, a point and four decimals, cut rather than rounded.
std::string dollars(uint64_t micro) {
  // The remainder divided by 100 is below 10'000, so it has at most four digits and is padded with
  // leading zeros; e.g. 1'000'050 gives "0", padded to "1.0000", and 1'234'567 gives "1.2345".
  std::string decimals = std::to_string(micro % 1'000'000 / 100);
  return std::to_string(micro / 1'000'000) + "." + std::string(4 - decimals.size(), '0') + decimals;
}

// Multiplying instead of dividing avoids rounding: max 10 and spent 8 give 40 >= 40, a warning. An
// absent maximum never warns.
bool at_least_four_fifths(const std::optional<uint64_t>& max, uint64_t spent) {
  return max && times_saturating(spent, 5) >= times_saturating(*max, 4);
}

JsonValue optional_value(const std::optional<uint64_t>& value) {
  return value ? JsonValue(*value) : JsonValue(nullptr);
}

}  // namespace

Result<Limit> parse_limit(const JsonValue& value) {
  constexpr std::string_view kExpected = "struct Limit";
  JsonNode node = JsonNode::from_value(value);
  Limit limit;
  // The positional form needs exactly five items in the header's field order.
  if (node.kind == JsonNode::Kind::Array) {
    TRY(expect_length(node, 5, kExpected));
    limit.scope = TRY(node.items[0].as_string());
    limit.max_cost = TRY(maximum(&node.items[1]));
    limit.max_tokens = TRY(maximum(&node.items[2]));
    limit.max_calls = TRY(maximum(&node.items[3]));
    limit.action = TRY(node.items[4].as_string());
    return limit;
  }
  RecordFields fields = TRY(RecordFields::read(
      node, {"scope", "max_cost", "max_tokens", "max_calls", "action"}, kExpected));
  // scope and action are required; a maximum found missing by fields.find is null and so reads as
  // absent.
  limit.scope = TRY(TRY(fields.require("scope"))->as_string());
  limit.max_cost = TRY(maximum(fields.find("max_cost")));
  limit.max_tokens = TRY(maximum(fields.find("max_tokens")));
  limit.max_calls = TRY(maximum(fields.find("max_calls")));
  limit.action = TRY(TRY(fields.require("action"))->as_string());
  return limit;
}

uint64_t Spending::tokens() const {
  uint64_t sum = add_saturating(input_tokens, output_tokens);
  sum = add_saturating(sum, cache_read_tokens.value_or(0));
  return add_saturating(sum, cache_write_tokens.value_or(0));
}

void add_spending(Spending& spending, const StoredEvent& event) {
  // A failed call still counts as a call and adds whatever token counts it carries.
  const bool failed = event.kind == kind::kModelFailed;
  const JsonValue& data = event.data;
  spending.calls = add_saturating(spending.calls, 1);
  if (failed)
    spending.failed_calls = add_saturating(spending.failed_calls, 1);
  add_count(spending.input_tokens, data, "input_tokens");
  add_count(spending.output_tokens, data, "output_tokens");
  add_count(spending.ms, data, "ms");
  add_optional_count(spending.cache_read_tokens, data, "cache_read_tokens");
  add_optional_count(spending.cache_write_tokens, data, "cache_write_tokens");
  add_optional_count(spending.reasoning_tokens, data, "reasoning_tokens");

  // Without a "cost" object that has a string "source", the top-level cost_micro_usd is used; with
  // source equal to pricing::kPriced the object's "total" is used; any other source leaves the
  // call unpriced.
  const JsonValue* cost = member(data, "cost");
  const std::string* source = cost ? string_member(*cost, "source") : nullptr;
  std::optional<uint64_t> priced;
  if (!source)
    priced = count(member(data, "cost_micro_usd"));
  else if (*source == pricing::kPriced)
    priced = count(member(*cost, "total"));
  // A failed call without a price adds neither cost nor an unpriced count.
  if (priced)
    spending.cost_micro_usd = add_saturating(spending.cost_micro_usd, *priced);
  else if (!failed)
    spending.unpriced_calls = add_saturating(spending.unpriced_calls, 1);
}

Result<std::vector<Limit>> replay_limits(const std::vector<StoredEvent>& events) {
  // std::map keeps the result sorted by scope, and a later event for a scope overrides an earlier
  // one.
  std::map<std::string, Limit> in_force;
  for (const StoredEvent& event : events) {
    if (event.kind != kind::kLimitSet)
      continue;
    Limit limit = TRY(parse_limit(event.data));
    // A setting with no maximum at all clears its scope instead of storing an empty limit.
    if (limit.max_cost || limit.max_tokens || limit.max_calls)
      in_force.insert_or_assign(limit.scope, std::move(limit));
    else
      in_force.erase(limit.scope);
  }
  std::vector<Limit> limits;
  for (auto& [scope, limit] : in_force)
    limits.push_back(std::move(limit));
  return limits;
}

Result<std::vector<Limit>> current_limits(Store& store) {
  return replay_limits(TRY(events_of_kind(store, kind::kLimitSet)));
}

std::optional<std::string> schedule_of_session(const std::vector<StoredEvent>& events,
                                               const std::string& session) {
  // Only the session's first firing decides; if its schedule_id is not a string the answer is
  // none, even when a later firing carries one.
  for (const StoredEvent& event : events) {
    if (event.kind != kind::kScheduleFired || event.session != session)
      continue;
    if (const std::string* id = string_member(event.data, "schedule_id"))
      return *id;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> schedule_scope(const std::vector<StoredEvent>& events,
                                          const std::string& session) {
  if (auto id = schedule_of_session(events, session))
    return std::string(kScheduleScope) + *id;
  return std::nullopt;
}

bool limit_applies(const Limit& limit, const std::string& session,
                   const std::optional<std::string>& schedule_scope) {
  // A "schedule:" limit can only match through schedule_scope; any other text covers no session.
  return limit.scope == "day" || limit.scope == "session:" + session ||
         (schedule_scope && limit.scope == *schedule_scope);
}

Spending sum_spending(const std::vector<StoredEvent>& events, std::string_view scope,
                      const std::string& session, int64_t now_ms) {
  Spending spending;
  const bool day = scope == "day";
  const int64_t today = day_of(now_ms);
  // A schedule's sessions: those whose first firing names it.
  std::optional<std::set<std::string>> members;
  // The decided set lets only each session's first firing count, the same rule schedule_of_session
  // keeps.
  if (scope.starts_with(kScheduleScope)) {
    const std::string_view schedule = scope.substr(kScheduleScope.size());
    std::set<std::string> decided;
    members.emplace();
    for (const StoredEvent& event : events) {
      if (event.kind != kind::kScheduleFired || !event.session ||
          !decided.insert(*event.session).second)
        continue;
      if (const std::string* id = string_member(event.data, "schedule_id"); id && *id == schedule)
        members->insert(*event.session);
    }
  }
  for (const StoredEvent& event : events) {
    if (!is_model_call(event.kind))
      continue;
    // Day scope picks by the UTC day of the event's timestamp across all sessions, schedule scope
    // by membership, and every other scope by equality with this session.
    if (day       ? day_of(event.ts) != today
        : members ? !event.session || !members->contains(*event.session)
                  : event.session != session)
      continue;
    add_spending(spending, event);
  }
  return spending;
}

std::optional<std::string> reached_reason(const Limit& limit, const Spending& spending,
                                          std::string_view currency) {
  // The checks run in the order money, tokens, calls, so the reason names the first one reached.
  if (limit.max_cost && spending.cost_micro_usd >= *limit.max_cost)
    return dollars(spending.cost_micro_usd) + " of " + dollars(*limit.max_cost) + " " +
           std::string(currency) + " spent";
  if (limit.max_tokens && spending.tokens() >= *limit.max_tokens)
    return std::to_string(spending.tokens()) + " of " + std::to_string(*limit.max_tokens) +
           " tokens used";
  if (limit.max_calls && spending.calls >= *limit.max_calls)
    return std::to_string(spending.calls) + " of " + std::to_string(*limit.max_calls) +
           " model calls made";
  return std::nullopt;
}

Result<std::vector<StoredEvent>> read_limit_events(Store& store, const std::string& session,
                                                   int64_t now_ms) {
  // The first and last millisecond of now's UTC day, kept within 64 bits.
  int64_t today = day_of(now_ms);
  // The start of the day is clamped at the int64 bounds, so today * kDayMs cannot overflow for
  // extreme clock values, and likewise the last millisecond at from + kDayMs - 1.
  int64_t from = today < std::numeric_limits<int64_t>::min() / kDayMs
                     ? std::numeric_limits<int64_t>::min()
                     : today * kDayMs;
  int64_t to = from > std::numeric_limits<int64_t>::max() - (kDayMs - 1)
                   ? std::numeric_limits<int64_t>::max()
                   : from + (kDayMs - 1);
  return TRY(limit_events(store, session, from, to));
}

namespace {

// What a check needs: nothing past the kind::kLimitSet rows while no limit is in force, and the
// calls of every session today only when a "day" limit is.
Result<std::vector<StoredEvent>> events_to_check(Store& store, const std::string& session,
                                                 int64_t now_ms) {
  std::vector<Limit> limits = TRY(current_limits(store));
  if (limits.empty())
    return std::vector<StoredEvent>();
  // Only a "day" limit needs every session's calls of the current day.
  if (std::any_of(limits.begin(), limits.end(), [](const Limit& l) { return l.scope == "day"; }))
    return read_limit_events(store, session, now_ms);
  // The window from 1 to 0 holds no millisecond, so no calls are asked for by day.
  return TRY(limit_events(store, session, 1, 0));
}

}  // namespace

Result<std::optional<LimitHit>> find_limit_hit(const std::vector<StoredEvent>& events,
                                               std::string_view currency,
                                               const std::string& session, int64_t now_ms) {
  // The limits are replayed from the same events, so the kind::kLimitSet rows must be among them.
  std::vector<Limit> limits = TRY(replay_limits(events));
  if (limits.empty())
    return std::optional<LimitHit>();
  std::optional<std::string> schedule = schedule_scope(events, session);
  std::optional<LimitHit> warning;
  for (const Limit& limit : limits) {
    if (!limit_applies(limit, session, schedule))
      continue;
    std::optional<std::string> why =
        reached_reason(limit, sum_spending(events, limit.scope, session, now_ms), currency);
    if (!why)
      continue;
    // The first stopping limit returns at once; a warning is kept but not returned, so a stopping
    // limit later in scope order still wins.
    if (limit.action == kStopAction)
      return std::optional<LimitHit>(LimitHit{limit.scope, std::move(*why), HitAction::Stop});
    if (!warning)
      warning = LimitHit{limit.scope, std::move(*why), HitAction::Warn};
  }
  return warning;
}

Result<std::optional<LimitHit>> check_limits(Store& store, const pricing::PriceTable& prices,
                                             const std::string& session, int64_t now_ms) {
  std::vector<StoredEvent> events = TRY(events_to_check(store, session, now_ms));
  return find_limit_hit(events, prices.currency, session, now_ms);
}

Result<LimitVerdict> check_turn_limits(Agent& agent, const std::string& session) {
  const int64_t now = agent.clock();
  std::vector<StoredEvent> events = TRY(events_to_check(agent.store, session, now));
  std::optional<LimitHit> hit = TRY(find_limit_hit(events, agent.prices.currency, session, now));
  if (!hit)
    return LimitVerdict::GoOn;
  const bool stop = hit->action == HitAction::Stop;
  // Recording is skipped when this scope and action were already reported since the scope's latest
  // setting.
  TRY(record_limit_reached(agent, events, session, hit->scope, hit->why,
                           stop ? kStopAction : kWarnAction));
  return stop ? LimitVerdict::Stop : LimitVerdict::GoOn;
}

Result<void> record_limit_reached(Agent& agent, const std::vector<StoredEvent>& events,
                                  const std::string& session, std::string_view scope,
                                  std::string_view why, std::string_view action) {
  // set_at becomes the seq of the last matching kind::kLimitSet in vector order, or 0 when there
  // is none.
  uint64_t set_at = 0;
  for (const StoredEvent& event : events)
    if (event.kind == kind::kLimitSet && string_or_empty(event.data, "scope") == scope)
      set_at = event.seq;
  // Because a report must come after set_at, setting the limit again allows a new report; a warn
  // and a stop for the same scope are told apart by action.
  for (const StoredEvent& event : events)
    if (event.kind == kind::kLimitReached && event.session == session && event.seq > set_at &&
        string_or_empty(event.data, "scope") == scope &&
        string_or_empty(event.data, "action") == action)
      return {};
  JsonValue data = {
      {"action", std::string(action)}, {"scope", std::string(scope)}, {"why", std::string(why)}};
  TRY(append_event(agent.store, session, kind::kLimitReached, "system", data));
  // Publishing follows only a successful append; an append error returns before it.
  agent.publish(session);
  return {};
}

Result<void> record_limit_reached(Agent& agent, const std::string& session, std::string_view scope,
                                  std::string_view why, std::string_view action) {
  // Reads the day window so that the scope's kind::kLimitSet and any earlier kind::kLimitReached
  // rows are available to decide on.
  std::vector<StoredEvent> events = TRY(read_limit_events(agent.store, session, agent.clock()));
  return record_limit_reached(agent, events, session, scope, why, action);
}

LimitStatus limit_status(const Limit& limit, const std::vector<StoredEvent>& events,
                         const std::string& session, std::string_view currency, int64_t now_ms) {
  Spending spent = sum_spending(events, limit.scope, session, now_ms);
  LimitStatus status;
  status.scope = limit.scope;
  status.action = limit.action;
  status.max_cost = limit.max_cost;
  status.max_tokens = limit.max_tokens;
  status.max_calls = limit.max_calls;
  status.spent_cost = spent.cost_micro_usd;
  status.spent_tokens = spent.tokens();
  status.spent_calls = spent.calls;
  status.unpriced_calls = spent.unpriced_calls;
  status.why = reached_reason(limit, spent, currency);
  // A reached reason takes precedence; otherwise four fifths of any single maximum is enough for
  // "warning".
  if (status.why)
    status.state = "reached";
  else if (at_least_four_fifths(limit.max_cost, status.spent_cost) ||
           at_least_four_fifths(limit.max_tokens, status.spent_tokens) ||
           at_least_four_fifths(limit.max_calls, status.spent_calls))
    status.state = "warning";
  else
    status.state = "within";
  return status;
}

Result<std::vector<LimitStatus>> limit_statuses(Store& store, const pricing::PriceTable& prices,
                                                const std::string& session, int64_t now_ms) {
  std::vector<StoredEvent> events = TRY(events_to_check(store, session, now_ms));
  // Replaying again from the same events keeps the statuses in scope order and consistent with the
  // sums.
  std::vector<Limit> limits = TRY(replay_limits(events));
  std::optional<std::string> schedule = schedule_scope(events, session);
  std::vector<LimitStatus> statuses;
  for (const Limit& limit : limits)
    if (limit_applies(limit, session, schedule))
      statuses.push_back(limit_status(limit, events, session, prices.currency, now_ms));
  return statuses;
}

JsonValue LimitStatus::to_value() const {
  // The keys are written in alphabetical order.
  return JsonValue{{"action", action},
                   {"max_calls", optional_value(max_calls)},
                   {"max_cost", optional_value(max_cost)},
                   {"max_tokens", optional_value(max_tokens)},
                   {"scope", scope},
                   {"spent_calls", spent_calls},
                   {"spent_cost", spent_cost},
                   {"spent_tokens", spent_tokens},
                   {"state", state},
                   {"unpriced_calls", unpriced_calls},
                   {"why", why ? JsonValue(*why) : JsonValue(nullptr)}};
}

}  // namespace brenvik::agent
