#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>

#include "core/agent/run.h"
#include "daemon/tests/server_fixture.h"
#include "store/tool_calls.h"

namespace brenvik::daemon::testing {
namespace {

using Clock = std::chrono::steady_clock;

class ApprovalTest : public ServerTest {
 protected:
  // A proposed write_file call of the session and its request, expiring after ttl_ms.
  Approval request(const std::string& session, int64_t ttl_ms) {
    std::string call = "call_" + std::to_string(++m_calls);
    propose_tool_call(*m_store, session, call, "write_file", R"({"content":"x","path":"a.txt"})",
                      "write")
        .value();
    return request_approval(*m_store, call, ttl_ms, JsonValue{{"summary", "write a.txt"}}).value();
  }

  // A run in mode "ask" that now waits on its write_file call; its request hash.
  std::string waiting_run(const std::string& session) {
    script(JsonValue::array({write_step("a.txt", "x"), {{"text", "written"}}}));
    EXPECT_TRUE(m_server->start_run(session, "write it"));
    auto notices = m_reader->until("approval");
    if (notices.back().is_null())
      return {};
    return notices.back()["approval"]["request_hash"].get<std::string>();
  }

  // A ServerWaiter wait on a thread of its own.
  std::future<agent::ApprovalOutcome> wait_on_thread(const Approval& approval,
                                                     std::stop_token stop = {}) {
    return std::async(std::launch::async, [this, approval, stop] {
      return ServerWaiter(*m_server).wait(approval, stop);
    });
  }

  int m_calls = 0;
};

TEST_F(ApprovalTest, ADecisionReachesTheWaitingRunAndIsRecordedOnce) {
  std::string session = new_session();
  std::string hash = waiting_run(session);
  ASSERT_FALSE(hash.empty());
  EXPECT_EQ(m_server->waiter_count(), 1u);
  ASSERT_TRUE(m_server->decide(signed_by_us(hash)));
  // Recorded by the time decide returns.
  EXPECT_EQ(get_approval(*m_store, hash).value().state, "approve");

  auto notices = m_reader->until("run", session);
  EXPECT_EQ(notices.back()["outcome"], "Done");
  EXPECT_EQ(ledger_count(notices, "approval.decided"), 1u);
  EXPECT_EQ(ledger_count(notices, "tool.finished"), 1u);
  EXPECT_TRUE(of_event(notices, "approval").empty());  // one approval notice, seen before
  EXPECT_EQ(m_server->waiter_count(), 0u);
  std::ifstream written(m_workspace / "a.txt");
  std::string content((std::istreambuf_iterator<char>(written)), {});
  EXPECT_EQ(content, "x");
}

TEST_F(ApprovalTest, ADecisionEndsTheWaitWellBeforeTheNextReread) {
  std::string session = new_session();
  Approval approval = request(session, 60'000);
  auto waited = wait_on_thread(approval);
  ASSERT_EQ(m_reader->until("approval").back()["approval"]["request_hash"], approval.request_hash);
  ASSERT_TRUE(m_server->decide(signed_by_us(approval.request_hash, Decision::Deny)));
  auto decided = Clock::now();
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
  auto took = Clock::now() - decided;
  EXPECT_TRUE(std::holds_alternative<agent::NoLongerPending>(waited.get()));
  // Woken by the decision, not by the re-read that comes every 500 ms.
  EXPECT_LT(took, 450ms);
  EXPECT_EQ(m_server->waiter_count(), 0u);
}

TEST_F(ApprovalTest, WaitOutcomes) {
  std::string session = new_session();
  {
    // Expiry: the wait ends, and a later decision is refused, starting nothing.
    Approval approval = request(session, 300);
    auto waited = wait_on_thread(approval);
    m_reader->until("approval");
    ASSERT_EQ(waited.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(std::holds_alternative<agent::Ended>(waited.get()));
    LedgerHead before = head();
    auto late = m_server->decide(signed_by_us(approval.request_hash));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(), kDecisionTooLate);
    EXPECT_EQ(head(), before);
    EXPECT_FALSE(m_server->is_session_running(session));
  }
  {
    // A newer wait for the same request ends the older one.
    Approval approval = request(session, 60'000);
    auto first = wait_on_thread(approval);
    m_reader->until("approval");
    auto second = wait_on_thread(approval);
    ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(std::holds_alternative<agent::Ended>(first.get()));
    m_reader->until("approval");
    // Settled by another writer: the re-read finds it.
    auto other = open_store(m_db, brenvik::testing::key_from_byte('1')).value();
    decide_approval(other, signed_by_us(approval.request_hash)).value();
    ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(std::holds_alternative<agent::NoLongerPending>(second.get()));
  }
  {
    // Decided just before the wait: it ends at once, without a notice.
    Approval approval = request(session, 60'000);
    decide_approval(*m_store, signed_by_us(approval.request_hash)).value();
    auto waited = wait_on_thread(approval);
    ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(std::holds_alternative<agent::NoLongerPending>(waited.get()));
  }
  {
    // The server's stop ends a wait.
    Approval approval = request(session, 60'000);
    std::stop_source stop;
    auto waited = wait_on_thread(approval, stop.get_token());
    m_reader->until("approval");
    stop.request_stop();
    ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(std::holds_alternative<agent::Ended>(waited.get()));
  }
  EXPECT_EQ(m_server->waiter_count(), 0u);
  JsonValue extra = m_reader->next(50ms);
  EXPECT_TRUE(extra.is_null()) << extra;
}

TEST_F(ApprovalTest, AnUnknownHashTouchesNoWaiter) {
  std::string session = new_session();
  std::string hash = waiting_run(session);
  ASSERT_FALSE(hash.empty());
  std::string unknown(64, '0');
  auto refused = m_server->decide(signed_by_us(unknown));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "not found: approval " + unknown);
  EXPECT_EQ(m_server->waiter_count(), 1u);
  EXPECT_TRUE(m_server->is_session_running(session));
  ASSERT_TRUE(m_server->decide(signed_by_us(hash, Decision::Deny)));
  EXPECT_EQ(m_reader->until("run", session).back()["outcome"], "Done");
}

TEST_F(ApprovalTest, OfTwoRacingDecisionsOneIsRecorded) {
  std::string session = new_session();
  std::string hash = waiting_run(session);
  ASSERT_FALSE(hash.empty());
  std::promise<void> go;
  std::shared_future<void> ready = go.get_future().share();
  auto decide = [&] {
    ready.wait();
    return m_server->decide(signed_by_us(hash));
  };
  auto a = std::async(std::launch::async, decide);
  auto b = std::async(std::launch::async, decide);
  go.set_value();
  Result<DecisionEntered> ra = a.get();
  Result<DecisionEntered> rb = b.get();
  ASSERT_NE(ra.has_value(), rb.has_value());
  const Result<DecisionEntered>& lost = ra ? rb : ra;
  EXPECT_EQ(lost.error().message(), "invalid state: approval already approve");
  auto notices = m_reader->until("run", session);
  EXPECT_EQ(notices.back()["outcome"], "Done");
  EXPECT_EQ(ledger_count(notices, "approval.decided"), 1u);
}

TEST_F(ApprovalTest, AfterARestartWaitingRunsResumeAndExpiryEndsThemWaiting) {
  std::string session = new_session();
  std::string hash = waiting_run(session);
  ASSERT_FALSE(hash.empty());
  start_server();  // the old server pauses its run: the call stays pending
  script(JsonValue::array({{{"text", "done"}}}));

  // A decision with no run waiting is recorded and starts the session again.
  ASSERT_TRUE(m_server->decide(signed_by_us(hash)));
  EXPECT_EQ(m_reader->until("run", session).back()["outcome"], "Done");

  // Two requests of one session: one resumed session. None: nothing.
  std::string other = new_session();
  request(other, 60'000);
  request(other, 60'000);
  EXPECT_EQ(m_server->resume_waiting_sessions(), 1u);
  m_reader->until("run", other);
  for (const Approval& a : pending())
    decide_approval(*m_store, signed_by_us(a.request_hash, Decision::Deny)).value();
  EXPECT_EQ(m_server->resume_waiting_sessions(), 0u);

  // A waiting run whose request then runs out ends "Waiting"; the late decision starts nothing.
  std::string third = new_session();
  std::string expiring = waiting_run(third);
  ASSERT_FALSE(expiring.empty());
  start_server();
  script(JsonValue::array({{{"text", "done"}}}));
  change("UPDATE approvals SET expires_at = ? WHERE request_hash = ?", now_ms() + 3000, expiring);
  EXPECT_EQ(m_server->resume_waiting_sessions(), 1u);
  auto notices = m_reader->until("run", third);
  EXPECT_EQ(of_event(notices, "approval").size(), 1u);  // the wait announces itself again
  EXPECT_EQ(notices.back()["outcome"], "Waiting");
  LedgerHead before = head();
  auto late = m_server->decide(signed_by_us(expiring));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), kDecisionTooLate);
  EXPECT_EQ(head(), before);
  EXPECT_FALSE(m_server->is_session_running(third));
  EXPECT_EQ(m_server->waiter_count(), 0u);

  // Nobody can decide it any more: a new message goes on, its call refused for the expiry.
  ASSERT_TRUE(m_server->start_run(third, "and now?"));
  EXPECT_EQ(m_reader->until("run", third).back()["outcome"], "Done");
  EXPECT_EQ(get_approval(*m_store, expiring)->state, kApprovalExpired);
  EXPECT_TRUE(pending().empty());
}

// A store that cannot record the decision (its disk is full) fails `decide` and changes nothing:
// the request stays pending, a run that waits for it waits on, none starts, and the same request
// is decided once the store records again. Real SQLite refuses: the database may not grow, and
// recording the decision makes it grow.
TEST_F(ApprovalTest, ADecisionTheStoreCannotRecordLeavesTheRequestToDecideAgain) {
  auto limit_growth = [&](bool full) {
    auto done = m_store->read([&](sql::Connection& c) -> Result<void> {
      // A limit below the database's size stops it at its size.
      TRY(c.exec(full ? "PRAGMA max_page_count = 1" : "PRAGMA max_page_count = 1073741823"));
      return {};
    });
    ASSERT_TRUE(done) << done.error().message();
  };
  auto made = m_store->read([&](sql::Connection& c) -> Result<void> {
    TRY(c.exec("CREATE TABLE filler (bytes BLOB)"));
    TRY(
        c.exec("CREATE TRIGGER grow_on_decision BEFORE UPDATE OF state ON approvals"
               " BEGIN INSERT INTO filler VALUES (zeroblob(200000)); END"));
    return {};
  });
  ASSERT_TRUE(made) << made.error().message();

  for (bool waits : {true, false}) {
    SCOPED_TRACE(waits ? "a run waits" : "no run waits");
    std::string session = new_session();
    std::string hash = waiting_run(session);
    ASSERT_FALSE(hash.empty());
    if (!waits) {
      start_server();  // the old server pauses its run: the request stays pending
      script(JsonValue::array({{{"text", "written"}}}));
    }
    limit_growth(true);
    LedgerHead before = head();
    auto refused = m_server->decide(signed_by_us(hash));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "database: database or disk is full");
    EXPECT_EQ(head(), before);
    EXPECT_EQ(get_approval(*m_store, hash).value().state, "pending");
    EXPECT_EQ(pending().size(), 1u);
    EXPECT_EQ(m_server->is_session_running(session), waits);
    EXPECT_EQ(m_server->waiter_count(), waits ? 1u : 0u);

    // Room again: the same request is decided, and the session's run carries it out.
    limit_growth(false);
    auto entered = m_server->decide(signed_by_us(hash));
    ASSERT_TRUE(entered) << entered.error().message();
    EXPECT_EQ(entered->to_value(), (JsonValue{{"recorded", true}}));
    auto notices = m_reader->until("run", session);
    EXPECT_EQ(notices.back()["outcome"], "Done") << notices.back();
    EXPECT_EQ(of_event(notices, "run").size(), 1u);  // no run ended on the refusal
    EXPECT_EQ(ledger_count(notices, "tool.finished"), 1u);
    size_t decided = 0;
    std::vector<StoredEvent> added = events_since(*m_store, session, before.seq).value();
    for (const StoredEvent& event : added)
      decided += event.kind == "approval.decided";
    EXPECT_EQ(decided, 1u);
    EXPECT_EQ(get_approval(*m_store, hash).value().state, "approve");
    EXPECT_TRUE(pending().empty());
    EXPECT_FALSE(m_server->is_session_running(session));
    EXPECT_TRUE(verify_ledger(*m_store).has_value());
  }
}

// Recorded while no run waits, a decision whose session cannot run now (no model answers) is
// answered as recorded, with the reason it waits: it stands, and a later one is refused.
TEST_F(ApprovalTest, ADecisionWhoseRunCannotStartNowIsRecordedAndSaysWhy) {
  for (Decision decision : {Decision::Approve, Decision::Deny}) {
    std::string word(decision_name(decision));
    SCOPED_TRACE(word);
    std::string session = new_session();
    Approval approval = request(session, 60'000);
    m_host->set([](TestHost& h) { h.provider_failures = 1; });
    auto entered = m_server->decide(signed_by_us(approval.request_hash, decision));
    ASSERT_TRUE(entered) << entered.error().message();
    EXPECT_EQ(entered->to_value(),
              (JsonValue{{"deferred", "the provider is gone"}, {"recorded", true}}));
    EXPECT_EQ(get_approval(*m_store, approval.request_hash).value().state, word);
    EXPECT_FALSE(m_server->is_session_running(session));
    auto later = m_server->decide(signed_by_us(approval.request_hash, Decision::Deny));
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().message(), "invalid state: approval already " + word);
  }
  JsonValue extra = m_reader->next(50ms);
  EXPECT_TRUE(extra.is_null()) << extra;

  // Once the session can run, its decision says no more than that it is recorded.
  std::string session = new_session();
  Approval approval = request(session, 60'000);
  script(JsonValue::array({{{"text", "refused, fine"}}}));
  auto entered = m_server->decide(signed_by_us(approval.request_hash, Decision::Deny));
  ASSERT_TRUE(entered) << entered.error().message();
  EXPECT_EQ(entered->to_value(), (JsonValue{{"recorded", true}}));
  m_reader->until("run", session);
}

}  // namespace
}  // namespace brenvik::daemon::testing
