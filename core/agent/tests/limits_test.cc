/*
 * Tests spending limits: limit.set bodies parsed in object or array form, limits replayed from the
 * ledger, and model-call spending summed per scope (session, UTC day, schedule). They also cover
 * the reason text and status each limit gets, and the checks that choose one hit and record it as
 * limit.reached. The fixture appends events at the fixed time kNow through a store transaction. It
 * keeps two sessions to tell session scope from day scope, and builds an Agent with a fixed clock
 * that collects published events. One test corrupts a stored row to show which rows a check must
 * read.
 */
#include "core/agent/limits.h"

#include <limits>

#include <gtest/gtest.h>

#include "store/append.h"
#include "store/schedules.h"
#include "store/sessions.h"
#include "store/tests/test_store.h"

namespace brenvik::agent {
namespace {

// Noon UTC of a day, so that the day before and after are plainly other days.
constexpr int64_t kDayMs = 86'400'000;
// kNow / kDayMs is 20000, so that day starts at kNow - kDayMs / 2, the boundary one test probes.
constexpr int64_t kNow = 20'000 * kDayMs + kDayMs / 2;
// Used to push sums past 64 bits and to check that they saturate.
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// A model-call body with a calculated cost. micro fills both the cost total and cost_micro_usd,
// and the cache counts are present as zero.
JsonValue priced(uint64_t micro, uint64_t in = 0, uint64_t out = 0) {
  return {{"input_tokens", in},
          {"output_tokens", out},
          {"cache_read_tokens", 0},
          {"cache_write_tokens", 0},
          {"reasoning_tokens", nullptr},
          {"ms", 10},
          {"cost", {{"source", "calculated"}, {"total", micro}}},
          {"cost_micro_usd", micro}};
}

// An unpriced answer with a null cost_micro_usd. It adds tokens and ms, counts as one unpriced
// call and adds no cost.
JsonValue unpriced_answer() {
  return {{"input_tokens", 5},
          {"output_tokens", 5},
          {"ms", 1},
          {"cost", {{"source", "unpriced"}, {"total", 0}}},
          {"cost_micro_usd", nullptr}};
}

class LimitsTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    m_session = start_session(store(), "t", "/w", "ask", "mock", "m").value().id;
    m_other = start_session(store(), "u", "/w", "ask", "mock", "m").value().id;
  }

  // Appends inside a write transaction with the given timestamp, so events can be placed on other
  // days. A null session makes a ledger-wide event. Returns the new row's seq.
  uint64_t add(const std::optional<std::string>& session, const std::string& kind,
               const JsonValue& data, int64_t ts = kNow) {
    return store()
        .write([&](StoreTransaction& tx) {
          return append_in_transaction_at(tx, ts, session, kind, "system", data);
        })
        .value()
        .seq;
  }
  // Limits are set as ledger-wide events with no session.
  void set_limit(const JsonValue& data) { add(std::nullopt, "limit.set", data); }
  std::string scope() const { return "session:" + m_session; }

  // The one read a check makes for this session at kNow, which sum_spending and
  // schedule_of_session are then given.
  std::vector<StoredEvent> events() { return read_limit_events(store(), m_session, kNow).value(); }

  Result<std::optional<LimitHit>> check() {
    return check_limits(store(), pricing::shipped_prices(), m_session, kNow);
  }

  // Each call makes a new agent and replaces the previous one. Published events keep adding to
  // m_published.
  Agent& agent() {
    m_agent = Agent::make(store(), nullptr, nullptr, m_dir.path()).value();
    m_agent->clock = [] { return kNow; };
    m_agent->on_event = [this](const StoredEvent& e) { m_published.push_back(e); };
    return *m_agent;
  }

  // Only limit.reached events in this session's own log, so reports from other sessions are not
  // seen here.
  std::vector<JsonValue> reports() {
    std::vector<JsonValue> out;
    std::vector<StoredEvent> all = events_since(store(), m_session, 0).value();
    for (const StoredEvent& e : all)
      if (e.kind == "limit.reached")
        out.push_back(e.data);
    return out;
  }

  std::string m_session;
  std::string m_other;
  std::unique_ptr<Agent> m_agent;
  std::vector<StoredEvent> m_published;
};

// Object form ignores unknown fields. Array form is positional: scope, max_cost, max_tokens,
// max_calls, action. The action may be any string.
TEST(LimitParse, BothFormsAndTheirErrors) {
  struct Case {
    const char* json;
    std::optional<Limit> limit;
    const char* error;
  };
  const Case cases[] = {
      {R"({"scope":"day","max_cost":5,"max_tokens":null,"action":"stop","note":1})",
       Limit{"day", 5, std::nullopt, std::nullopt, "stop"}, nullptr},
      {R"(["session:s_1",null,7,0,"warn"])", Limit{"session:s_1", std::nullopt, 7, 0, "warn"},
       nullptr},
      {R"({"scope":"day","action":"x","max_calls":18446744073709551615})",
       Limit{"day", std::nullopt, std::nullopt, kMax, "x"}, nullptr},
      {R"({"scope":"day"})", std::nullopt, "missing field `action`"},
      {R"({"action":"stop"})", std::nullopt, "missing field `scope`"},
      {R"({"scope":"day","action":"stop","max_cost":1.5})", std::nullopt,
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"scope":"day","action":"stop","max_tokens":-1})", std::nullopt,
       "invalid value: integer `-1`, expected u64"},
      {R"({"scope":"day","action":"stop","max_calls":"3"})", std::nullopt,
       "invalid type: string \"3\", expected u64"},
      {R"({"scope":1,"action":"stop"})", std::nullopt,
       "invalid type: integer `1`, expected a string"},
      {R"(["day",1,2,3])", std::nullopt, "invalid length 4, expected struct Limit with 5 elements"},
      {R"("day")", std::nullopt, "invalid type: string \"day\", expected struct Limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // value() asserts the text is valid JSON, so every failure comes from parse_limit.
    Result<Limit> limit = parse_limit(parse_json(c.json).value());
    if (c.limit) {
      ASSERT_TRUE(limit) << limit.error().message();
      EXPECT_EQ(*limit, *c.limit);
    } else {
      ASSERT_FALSE(limit);
      EXPECT_EQ(limit.error().message(), c.error);
    }
  }
}

TEST_F(LimitsTest, LimitsReplayInLedgerOrderAndSortByScope) {
  // An empty ledger has no limits, no hit and no statuses.
  EXPECT_EQ(current_limits(store()).value(), std::vector<Limit>{});
  EXPECT_EQ(check().value(), std::nullopt);
  EXPECT_EQ(limit_statuses(store(), pricing::shipped_prices(), m_session, kNow).value(),
            std::vector<LimitStatus>{});

  // Limits replay in ledger order, and a later limit for the same scope replaces the earlier one:
  // the day limit ends as the array form's 9 tokens with "warn".
  set_limit({{"scope", "session:b"}, {"max_calls", 1}, {"action", "stop"}});
  set_limit({{"scope", "day"}, {"max_calls", 1}, {"action", "stop"}});
  set_limit(JsonValue::array({"day", nullptr, 9, nullptr, "warn"}));
  set_limit({{"scope", "session:a"}, {"max_calls", 2}, {"action", "stop"}});
  // A limit of no maxima removes its scope; the event's own session plays no part.
  add(m_session, "limit.set", {{"scope", "session:b"}, {"action", "stop"}});
  // "day" sorts before "session:a", and "session:b" is gone.
  EXPECT_EQ(current_limits(store()).value(),
            (std::vector<Limit>{{"day", std::nullopt, 9, std::nullopt, "warn"},
                                {"session:a", std::nullopt, std::nullopt, 2, "stop"}}));

  // An unreadable limit fails every check, also once a later one is readable.
  set_limit({{"scope", "day"}, {"max_calls", 1}});
  // Readable, yet the unreadable limit before it still fails everything.
  set_limit({{"scope", "day"}, {"max_calls", 1}, {"action", "stop"}});
  // The same parse error goes back to every caller.
  EXPECT_EQ(current_limits(store()).error().message(), "missing field `action`");
  EXPECT_EQ(check().error().message(), "missing field `action`");
  EXPECT_EQ(limit_statuses(store(), pricing::shipped_prices(), m_session, kNow).error().message(),
            "missing field `action`");
  EXPECT_EQ(check_turn_limits(agent(), m_session).error().message(), "missing field `action`");
  // A failed check records no limit.reached.
  EXPECT_EQ(reports(), std::vector<JsonValue>{});
}

TEST_F(LimitsTest, SpendingCountsModelCallsOfItsScope) {
  add(m_session, "model.response", priced(300, 10, 20));
  add(m_session, "model.failed",
      {{"input_tokens", 0}, {"output_tokens", 0}, {"ms", 1500}, {"error", "x"}});
  add(m_session, "context.compacted", priced(100, 1, 2));
  add(m_session, "model.response", unpriced_answer());
  // The cost of an answer without a "source" is its cost_micro_usd.
  add(m_session, "model.response", {{"cost_micro_usd", 7}, {"reasoning_tokens", 4}});
  // Not model calls.
  add(m_session, "msg.user", {{"input_tokens", 1000}});
  // tool.finished carries a cost but is not a model call, so it adds nothing.
  add(m_session, "tool.finished", {{"cost_micro_usd", 1000}});
  // Another session today, and this session yesterday.
  add(m_other, "model.response", priced(1000, 100, 0));
  add(m_session, "model.response", priced(50, 1, 1), kNow - kDayMs);
  auto all = events();

  Spending session = sum_spending(all, scope(), m_session, kNow);
  Spending expected;
  // Six calls: the priced answer, the failed call, the compaction, the unpriced answer, the bare
  // answer and yesterday's call.
  expected.calls = 6;
  expected.failed_calls = 1;
  expected.input_tokens = 10 + 1 + 5 + 1;
  expected.output_tokens = 20 + 2 + 5 + 1;
  expected.cache_read_tokens = 0;
  expected.cache_write_tokens = 0;
  expected.reasoning_tokens = 4;
  // The bare answer has no ms, so it adds nothing here. The 1500 is the failed call's.
  expected.ms = 10 + 1500 + 10 + 1 + 10;
  // The unpriced answer adds nothing to the cost.
  expected.cost_micro_usd = 300 + 100 + 7 + 50;
  expected.unpriced_calls = 1;
  EXPECT_EQ(session, expected);
  // A schedule scope counts the sessions of the schedule; these were not started by one.
  EXPECT_EQ(sum_spending(all, "schedule:x", m_session, kNow), Spending{});

  // Today only: this session's five calls plus the other session's one.
  Spending day = sum_spending(all, "day", m_session, kNow);
  EXPECT_EQ(day.calls, 6);
  EXPECT_EQ(day.cost_micro_usd, 300 + 100 + 7 + 1000);
  // tokens() here is input plus output: 10+20, 1+2, 5+5 and the other session's 100.
  EXPECT_EQ(day.tokens(), 10 + 20 + 1 + 2 + 5 + 5 + 100);
  // The day runs from 00:00 to 23:59:59.999 UTC.
  EXPECT_EQ(sum_spending(all, "day", m_session, kNow - kDayMs / 2).calls, 6);
  EXPECT_EQ(sum_spending(all, "day", m_session, kNow - kDayMs / 2 - 1).calls, 1);

  // Optional counts stay absent until an event carries them.
  Spending bare = sum_spending(all, scope(), m_other + "x", kNow);
  EXPECT_EQ(bare, Spending{});
}

TEST_F(LimitsTest, SumsSaturateInsteadOfWrapping) {
  // The second answer adds 3 tokens to kMax - 1 and 5 to a cost of kMax, so both sums stay at
  // kMax.
  add(m_session, "model.response", priced(kMax, kMax - 1, 0));
  add(m_session, "model.response", priced(5, 3, 0));
  Spending spent = sum_spending(events(), scope(), m_session, kNow);
  EXPECT_EQ(spent.input_tokens, kMax);
  EXPECT_EQ(spent.cost_micro_usd, kMax);
  EXPECT_EQ(spent.tokens(), kMax);
  Limit tokens{scope(), std::nullopt, 1000, std::nullopt, "stop"};
  // The saturated count is printed in full.
  EXPECT_EQ(reached_reason(tokens, spent, "USD"), "18446744073709551615 of 1000 tokens used");
}

TEST(LimitReason, MoneyThenTokensThenCalls) {
  Spending spent;
  spent.cost_micro_usd = 1'000'000;
  spent.input_tokens = 40;
  spent.output_tokens = 60;
  spent.cache_read_tokens = 5;
  // Counted tokens are input, output and cache read: 40+60+5 = 105.
  spent.reasoning_tokens = 1000;  // not a token of the limit
  spent.calls = 3;
  struct Case {
    Limit limit;
    std::optional<std::string> why;
  };
  // The first limit reached is reported: money, then tokens, then calls. A maximum of 0 is reached
  // by any spending, and an unset maximum is never reached.
  const Case cases[] = {
      {{"day", 1'000'000, 1, 1, "stop"}, "1.0000 of 1.0000 USD spent"},
      {{"day", 1'000'001, 105, 1, "stop"}, "105 of 105 tokens used"},
      {{"day", 1'000'001, 106, 3, "stop"}, "3 of 3 model calls made"},
      {{"day", 1'000'001, 106, 4, "stop"}, std::nullopt},
      {{"day", std::nullopt, std::nullopt, std::nullopt, "stop"}, std::nullopt},
      {{"day", 0, std::nullopt, std::nullopt, "stop"}, "1.0000 of 0.0000 USD spent"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(reached_reason(c.limit, spent, "USD"), c.why);

  // Money shows four decimals of the currency unit: 50,000 micro is 0.0500.
  spent.cost_micro_usd = 50'000;
  EXPECT_EQ(reached_reason({"day", 50'000, {}, {}, "stop"}, spent, "EUR"),
            "0.0500 of 0.0500 EUR spent");
  spent.cost_micro_usd = 1'234'567;
  // 1,234,567 micro prints as 1.2345 and 99 micro as 0.0000: extra digits are cut, not rounded.
  EXPECT_EQ(reached_reason({"day", 99, {}, {}, "stop"}, spent, "USD"),
            "1.2345 of 0.0000 USD spent");
}

TEST_F(LimitsTest, StatusWarnsFromFourFifths) {
  struct Case {
    uint64_t spent;
    const char* state;
  };
  // 799,999 of 1,000,000 is below four fifths, so "within". Exactly 800,000 is "warning", and the
  // maximum itself is "reached".
  for (Case c : {Case{799'999, "within"}, Case{800'000, "warning"}, Case{1'000'000, "reached"}}) {
    SCOPED_TRACE(c.spent);
    Limit limit{"day", 1'000'000, std::nullopt, std::nullopt, "stop"};
    // One model call at kNow in this session, with its cost as given.
    StoredEvent call{1, kNow, m_session, "model.response", "agent", priced(c.spent), ""};
    LimitStatus status = limit_status(limit, {call}, m_session, "USD", kNow);
    EXPECT_EQ(status.state, c.state);
    EXPECT_EQ(status.spent_cost, c.spent);
  }
  // Calls warn the same way; a product that passes 64 bits saturates rather than wraps.
  Limit calls{"day", kMax, std::nullopt, 5, "warn"};
  // Four calls of five is four fifths. The cost maximum of kMax does not warn, although its
  // comparison would overflow.
  std::vector<StoredEvent> four(
      4, StoredEvent{1, kNow, m_session, "model.response", "agent", priced(1), ""});
  EXPECT_EQ(limit_status(calls, four, m_session, "USD", kNow).state, "warning");

  set_limit({{"scope", scope()}, {"max_cost", 1'000'000}, {"action", "stop"}});
  // A limit for another session gets no status here.
  set_limit({{"scope", "session:elsewhere"}, {"max_calls", 1}, {"action", "stop"}});
  add(m_session, "model.response", priced(1'000'000, 10, 20));
  add(m_session, "model.response", unpriced_answer());
  auto statuses = limit_statuses(store(), pricing::shipped_prices(), m_session, kNow).value();
  ASSERT_EQ(statuses.size(), 1u);
  // spent_tokens is 10+20+5+5. The unpriced answer counts as a call and as unpriced, not as cost.
  EXPECT_EQ(statuses[0].to_value(), (JsonValue{{"action", "stop"},
                                               {"max_calls", nullptr},
                                               {"max_cost", 1'000'000},
                                               {"max_tokens", nullptr},
                                               {"scope", scope()},
                                               {"spent_calls", 2},
                                               {"spent_cost", 1'000'000},
                                               {"spent_tokens", 40},
                                               {"state", "reached"},
                                               {"unpriced_calls", 1},
                                               {"why", "1.0000 of 1.0000 USD spent"}}));
}

// With both limits reached, "day" sorts first and its warning is the hit. The unknown action
// "please" does not stop.
TEST_F(LimitsTest, StopWinsOverWarningAndTheFirstWarningIsReported) {
  add(m_session, "model.response", priced(10));
  set_limit({{"scope", "day"}, {"max_calls", 1}, {"action", "warn"}});
  set_limit({{"scope", scope()}, {"max_calls", 1}, {"action", "please"}});
  EXPECT_EQ(check().value(), (LimitHit{"day", "1 of 1 model calls made", HitAction::Warn}));
  set_limit({{"scope", scope()}, {"max_calls", 1}, {"action", "stop"}});
  // A stopping limit wins over the earlier-sorted warning.
  EXPECT_EQ(check().value(), (LimitHit{scope(), "1 of 1 model calls made", HitAction::Stop}));
  // Another session's calls count for the day only.
  std::optional<LimitHit> other =
      check_limits(store(), pricing::shipped_prices(), m_other, kNow).value();
  // The other session has no calls of its own but is held by the day limit, since the day counts
  // every session.
  EXPECT_EQ(other, (LimitHit{"day", "1 of 1 model calls made", HitAction::Warn}));
}

TEST_F(LimitsTest, TheScheduleIsFoundThroughTheFirstFiring) {
  // This session was not started by a schedule, so the schedule limit does not apply yet.
  set_limit({{"scope", "schedule:sch_a"}, {"max_calls", 1}, {"action", "stop"}});
  add(m_session, "model.response", priced(10));
  EXPECT_EQ(check().value(), std::nullopt);

  // The session's first schedule.fired names sch_a, and from then on the limit counts it.
  ASSERT_TRUE(record_schedule_fired(store(), "sch_a", m_session));
  // Only the first firing decides.
  ASSERT_TRUE(record_schedule_fired(store(), "sch_b", m_session));
  EXPECT_EQ(schedule_of_session(events(), m_session), "sch_a");
  EXPECT_EQ(check().value(),
            (LimitHit{"schedule:sch_a", "1 of 1 model calls made", HitAction::Stop}));

  // The other session's first firing has a non-string id, so no schedule is found, even though a
  // later firing names sch_a.
  add(m_other, "schedule.fired", {{"schedule_id", 5}});
  add(m_other, "schedule.fired", {{"schedule_id", "sch_a"}});
  EXPECT_EQ(schedule_of_session(read_limit_events(store(), m_other, kNow).value(), m_other),
            std::nullopt);
  EXPECT_FALSE(limit_applies({"schedule:sch_a", {}, {}, 1, "stop"}, m_other, std::nullopt));
  // Scope names match exactly, so "Day" applies to no session.
  EXPECT_FALSE(limit_applies({"Day", {}, {}, 1, "stop"}, m_other, std::nullopt));
  EXPECT_TRUE(limit_applies({"day", {}, {}, 1, "stop"}, m_other, std::nullopt));
}

// A nightly cap of one call holds across the nightly sessions: every session whose first firing
// names the schedule counts, at any time, in the one read a check makes.
TEST_F(LimitsTest, AScheduleScopeCountsEverySessionOfTheSchedule) {
  // Two calls cap the schedule "nightly".
  set_limit({{"scope", "schedule:nightly"}, {"max_calls", 2}, {"action", "stop"}});
  auto fired_session = [&](const std::string& schedule) {
    std::string id = start_session(store(), "n", "/w", "ask", "mock", "m").value().id;
    EXPECT_TRUE(record_schedule_fired(store(), schedule, id));
    return id;
  };
  const std::string monday = fired_session("nightly");
  // The schedule scope has no time bound, so a call three days ago still counts.
  add(monday, "model.response", priced(10), kNow - 3 * kDayMs);
  const std::string tuesday = fired_session("nightly");
  // One call of two: not reached yet.
  EXPECT_EQ(check_limits(store(), pricing::shipped_prices(), tuesday, kNow).value(), std::nullopt);
  add(tuesday, "model.failed", {{"error", "x"}}, kNow - 2 * kDayMs);

  // Sessions of other schedules, first fired by another one, or not fired: none counts.
  const std::string weekly = fired_session("weekly");
  add(weekly, "model.response", priced(10), kNow - 2 * kDayMs);
  // This session's first firing is "weekly", so its later "nightly" firing does not put it under
  // the nightly cap.
  const std::string moved = fired_session("weekly");
  ASSERT_TRUE(record_schedule_fired(store(), "nightly", moved));
  add(moved, "model.response", priced(10), kNow - 2 * kDayMs);
  add(m_other, "model.response", priced(10), kNow - 2 * kDayMs);

  const std::string wednesday = fired_session("nightly");
  std::vector<StoredEvent> events = read_limit_events(store(), wednesday, kNow).value();
  Spending spent = sum_spending(events, "schedule:nightly", wednesday, kNow);
  // Monday's answer and Tuesday's failed call. The weekly, moved and never-fired sessions add
  // nothing.
  EXPECT_EQ(spent.calls, 2u);
  EXPECT_EQ(spent.failed_calls, 1u);
  EXPECT_EQ(check_limits(store(), pricing::shipped_prices(), wednesday, kNow).value(),
            (LimitHit{"schedule:nightly", "2 of 2 model calls made", HitAction::Stop}));
  // The session first fired by "weekly" is not held by the nightly cap.
  EXPECT_EQ(check_limits(store(), pricing::shipped_prices(), moved, kNow).value(), std::nullopt);
  // Asked from Monday's session, the status counts the same two calls across the schedule.
  std::vector<LimitStatus> statuses =
      limit_statuses(store(), pricing::shipped_prices(), monday, kNow).value();
  ASSERT_EQ(statuses.size(), 1u);
  EXPECT_EQ(statuses[0].spent_calls, 2u);
  EXPECT_EQ(statuses[0].state, "reached");
}

TEST_F(LimitsTest, AReachedLimitIsRecordedOncePerScopeAndActionUntilSetAgain) {
  // One call already counts, and the unknown action "notice" is recorded as "warn".
  add(m_session, "model.response", priced(10));
  set_limit({{"scope", "day"}, {"max_calls", 1}, {"action", "notice"}});
  Agent& a = agent();
  // A warning lets the turn go on, but it is reported and published once, with actor "system".
  EXPECT_EQ(check_turn_limits(a, m_session).value(), LimitVerdict::GoOn);
  JsonValue warned = {{"action", "warn"}, {"scope", "day"}, {"why", "1 of 1 model calls made"}};
  EXPECT_EQ(reports(), std::vector<JsonValue>{warned});
  ASSERT_EQ(m_published.size(), 1u);
  EXPECT_EQ(m_published[0].kind, "limit.reached");
  EXPECT_EQ(m_published[0].actor, "system");

  // A warning stays reached: nothing new.
  EXPECT_EQ(check_turn_limits(a, m_session).value(), LimitVerdict::GoOn);
  EXPECT_EQ(reports().size(), 1u);

  // The same scope now stops: another action, so one more report.
  set_limit({{"scope", "day"}, {"max_calls", 1}, {"action", "stop"}});
  // The new stop action is one more report. Checking again adds nothing.
  EXPECT_EQ(check_turn_limits(a, m_session).value(), LimitVerdict::Stop);
  EXPECT_EQ(check_turn_limits(a, m_session).value(), LimitVerdict::Stop);
  JsonValue stopped = {{"action", "stop"}, {"scope", "day"}, {"why", "1 of 1 model calls made"}};
  EXPECT_EQ(reports(), (std::vector<JsonValue>{warned, stopped}));

  // Set again: reported again, by each session for itself.
  set_limit({{"scope", "day"}, {"max_calls", 1}, {"action", "stop"}});
  // A fresh limit.set starts the reporting over.
  EXPECT_EQ(check_turn_limits(a, m_session).value(), LimitVerdict::Stop);
  EXPECT_EQ(reports(), (std::vector<JsonValue>{warned, stopped, stopped}));
  // m_other's report goes to its own log, which reports() does not read, so the count stays at 3.
  EXPECT_EQ(check_turn_limits(a, m_other).value(), LimitVerdict::Stop);
  EXPECT_EQ(reports().size(), 3u);

  // Two limits reached at once: the stopping session limit is the one recorded.
  set_limit({{"scope", "day"}, {"max_calls", 1}, {"action", "warn"}});
  // Both limits are reached; the session limit stops, so it is the one recorded.
  set_limit({{"scope", scope()}, {"max_calls", 1}, {"action", "stop"}});
  EXPECT_EQ(check_turn_limits(a, m_session).value(), LimitVerdict::Stop);
  EXPECT_EQ(
      reports().back(),
      (JsonValue{{"action", "stop"}, {"scope", scope()}, {"why", "1 of 1 model calls made"}}));
}

TEST_F(LimitsTest, ChecksReadOnlyTheRowsTheirLimitsNeed) {
  // Another session's call today whose stored body no longer parses: any read of it fails.
  uint64_t broken = add(m_other, "model.response", priced(5));
  {
    // Dropping the no-update trigger on a raw connection lets the test overwrite the stored body
    // of the row.
    sql::Connection raw = testing::raw_connection(m_path);
    ASSERT_TRUE(
        raw.exec("DROP TRIGGER ledger_no_update; UPDATE ledger SET body = "
                 "CAST('{not json' AS BLOB) WHERE seq = " +
                 std::to_string(broken)));
  }
  Agent& a = agent();
  // With no limits, or only this session's limit, no check reads the broken row, so every check
  // succeeds.
  EXPECT_EQ(check().value(), std::nullopt);
  EXPECT_EQ(check_turn_limits(a, m_session).value(), LimitVerdict::GoOn);
  EXPECT_TRUE(limit_statuses(store(), pricing::shipped_prices(), m_session, kNow).value().empty());

  // A session limit reads the session's own rows, not the day's.
  set_limit({{"scope", scope()}, {"max_calls", 5}, {"action", "stop"}});
  EXPECT_EQ(check().value(), std::nullopt);
  EXPECT_EQ(limit_statuses(store(), pricing::shipped_prices(), m_session, kNow).value().size(), 1u);

  // A day limit needs every session's calls today, including the broken row, so every check fails
  // and nothing is reported.
  set_limit({{"scope", "day"}, {"max_calls", 5}, {"action", "stop"}});
  EXPECT_FALSE(check());
  EXPECT_FALSE(check_turn_limits(a, m_session));
  EXPECT_FALSE(limit_statuses(store(), pricing::shipped_prices(), m_session, kNow));
  EXPECT_TRUE(reports().empty());
}

TEST_F(LimitsTest, TheOneReadMatchesAWholeLedgerRead) {
  // The expected set is built by hand from the whole ledger and must equal the one read for this
  // session.
  set_limit({{"scope", "day"}, {"max_calls", 1}, {"action", "warn"}});
  add(m_session, "model.response", priced(1));
  add(m_other, "model.response", priced(2));
  add(m_other, "model.response", priced(3), kNow + kDayMs);
  add(m_other, "limit.reached", {{"scope", "day"}});
  add(m_session, "limit.reached", {{"scope", "day"}});
  add(std::nullopt, "model.failed", {{"ms", 1}});
  add(m_session, "msg.user", {{"content", "x"}});
  add(m_other, "schedule.fired", {{"schedule_id", "a"}});
  ASSERT_TRUE(record_schedule_fired(store(), "b", m_session));

  std::vector<StoredEvent> all = events_since(store(), std::nullopt, 0).value();
  std::vector<StoredEvent> expected;
  for (const StoredEvent& e : all) {
    // Kept: every limit.set; this session's model calls, firings and limit reports; and model
    // calls from any session, or none, made today.
    bool call = is_model_call(e.kind);
    bool own =
        e.session == m_session && (call || e.kind == "schedule.fired" || e.kind == "limit.reached");
    bool today = call && e.ts / kDayMs == kNow / kDayMs;
    if (e.kind == "limit.set" || own || today)
      expected.push_back(e);
  }
  // The limit, this session's answer, the other session's answer today, the sessionless failed
  // call, this session's limit report and its firing. Tomorrow's call, the other session's report
  // and firing, and the user message are left out.
  EXPECT_EQ(expected.size(), 6u);
  EXPECT_EQ(events(), expected);
}

}  // namespace
}  // namespace brenvik::agent
