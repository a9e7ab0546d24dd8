/*
 * Tests scheduled runs: the title given to a scheduled session, and the server's tick, which fires
 * due schedules into new sessions and returns how many it fired. ScheduleTest scripts a single
 * "ok" reply by default and creates schedules straight in the store. reread looks one up again in
 * the full list, and set_expiry moves every approval's expiry. Host hooks such as before_defaults
 * act between the tick's read of the list and its firing, standing in for another process. The
 * cases pin down order, a run that fails to start, changes made elsewhere, skipping while the last
 * session is busy, a missing model and run_scheduler's spacing.
 */
#include <string>

#include "daemon/schedule_title.h"
#include "daemon/tests/server_fixture.h"
#include "store/schedules.h"

namespace brenvik::daemon::testing {
namespace {

std::string repeat(const std::string& piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i)
    out += piece;
  return out;
}

// The title is "scheduled: " plus the first 40 characters. Two-, three- and four-byte UTF-8
// characters each count as one and are never split, and an empty prompt leaves only the prefix.
TEST(ScheduledTitle, KeepsFortyCharactersNeverCuttingOne) {
  struct Case {
    std::string prompt;
    std::string title;
  } cases[] = {
      {repeat("a", 100), "scheduled: " + repeat("a", 40)},
      {"check", "scheduled: check"},
      {repeat("é", 100), "scheduled: " + repeat("é", 40)},
      {repeat("日", 41), "scheduled: " + repeat("日", 40)},
      {repeat("🙂", 100), "scheduled: " + repeat("🙂", 40)},
      {"", "scheduled: "},
  };
  for (const Case& c : cases)
    EXPECT_EQ(scheduled_title(c.prompt), c.title) << c.prompt;
}

class ScheduleTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    script(JsonValue::array({{{"text", "ok"}}}));
  }

  // In these tests an interval of 0 makes a schedule due at once, while an hour's interval does
  // not.
  Schedule schedule(const std::string& prompt, int64_t every_ms) {
    return create_schedule(*m_store, prompt, m_workspace.string(), every_ms).value();
  }

  std::vector<Schedule> schedules() { return list_schedules(*m_store).value(); }

  // If the id is missing, the test is failed and an empty schedule is returned.
  Schedule reread(const std::string& id) {
    for (const Schedule& s : schedules())
      if (s.id == id)
        return s;
    ADD_FAILURE() << "no schedule " << id;
    return {};
  }

  // Updates every row in approvals, not one request.
  void set_expiry(int64_t expires_at) { change("UPDATE approvals SET expires_at = ?", expires_at); }
};

TEST_F(ScheduleTest, DueSchedulesFireInCreationOrder) {
  std::string long_prompt = repeat("p", 100);
  Schedule first = schedule(long_prompt, 0);
  Schedule second = schedule("second", 0);
  Schedule later = schedule("later", 3'600'000);
  // Due exactly now still fires.
  change("UPDATE schedules SET next_at = ? WHERE id = ?", now_ms(), second.id);
  EXPECT_EQ(m_server->run_due_schedules(), 2u);

  auto fired = events_of_kind(*m_store, "schedule.fired").value();
  ASSERT_EQ(fired.size(), 2u);
  // Fired in creation order, not by prompt or id.
  EXPECT_EQ(fired[0].data["schedule_id"], first.id);
  EXPECT_EQ(fired[1].data["schedule_id"], second.id);
  Schedule a = reread(first.id);
  ASSERT_TRUE(a.session_id);
  Session session = get_session(*m_store, *a.session_id).value();
  EXPECT_EQ(session.title, "scheduled: " + repeat("p", 40));
  // Mode and provider come from the host's defaults.
  EXPECT_EQ(session.mode, "ask");
  EXPECT_EQ(session.provider, "mock");
  EXPECT_FALSE(reread(later.id).session_id);
  // Each fired session runs with the prompt as its message.
  for (int i = 0; i < 2; ++i) {
    JsonValue end = m_reader->until("run").back();
    EXPECT_EQ(end["outcome"], "Done");
  }
  auto messages = events_of_kind(*m_store, "msg.user").value();
  ASSERT_EQ(messages.size(), 2u);
}

TEST_F(ScheduleTest, ARunThatCannotStartIsToldInItsSessionAndTheTickGoesOn) {
  Schedule broken = schedule("first", 0);
  Schedule fine = schedule("second", 0);
  // The first call to the provider fails, so the first fired session's run cannot start.
  m_host->set([](TestHost& h) { h.provider_failures = 1; });
  // A run that fails to start still counts as fired.
  EXPECT_EQ(m_server->run_due_schedules(), 2u);

  // The first session holds its message and a run that ended with the error.
  std::string failed = *reread(broken.id).session_id;
  std::vector<JsonValue> notices = m_reader->until("run", failed);
  EXPECT_EQ(notices.back()["error"], "the provider is gone");
  auto events = events_since(*m_store, failed, 0).value();
  std::vector<std::string> kinds;
  for (const StoredEvent& e : events)
    kinds.push_back(e.kind);
  // The failed session records its message and a run that started and ended with the error; the
  // two run events share one run id.
  ASSERT_EQ(kinds, (std::vector<std::string>{"session.started", "schedule.fired", "msg.user",
                                             "run.started", "run.ended"}));
  EXPECT_EQ(events[3].data["run"], events[4].data["run"]);
  EXPECT_EQ(events[4].data["outcome"], "failed");
  EXPECT_EQ(events[4].data["error"], "the provider is gone");
  // Its events went out as the notices of any run.
  EXPECT_EQ(ledger_count(notices, "msg.user") + ledger_count(notices, "run.ended"), 2u);
  EXPECT_FALSE(m_server->is_session_running(failed));

  // The next due schedule fired and ran all the same.
  ASSERT_TRUE(reread(fine.id).session_id);
  EXPECT_EQ(m_reader->until("run", *reread(fine.id).session_id).back()["outcome"], "Done");
  EXPECT_EQ(events_of_kind(*m_store, "schedule.fired").value().size(), 2u);
}

// Another process on the same data home acts between this tick's read of the list and its
// firing (the host's defaults are asked in between).
TEST_F(ScheduleTest, AScheduleFiredOrRemovedElsewhereSinceTheReadIsNotFired) {
  Schedule due = schedule("check", 60'000);
  // A next_at of 5 puts the schedule long past due.
  change("UPDATE schedules SET next_at = ? WHERE id = ?", 5, due.id);
  std::string elsewhere;
  m_host->set([&](TestHost& h) {
    // The guard makes the hook act once, even though the tick may ask for defaults again.
    h.before_defaults = [&] {
      if (!elsewhere.empty())
        return;
      Session other =
          start_session(*m_store, "scheduled: check", m_workspace.string(), "ask", "mock", "mock")
              .value();
      elsewhere = other.id;
      ASSERT_TRUE(record_schedule_fired(*m_store, due.id, other.id));
    };
  });
  // The tick sees that the schedule fired elsewhere since its read, so it fires nothing and starts
  // no session of its own.
  EXPECT_EQ(m_server->run_due_schedules(), 0u);
  ASSERT_FALSE(elsewhere.empty());
  auto fired = events_of_kind(*m_store, "schedule.fired").value();
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0].session, elsewhere);
  EXPECT_EQ(reread(due.id).session_id, elsewhere);
  EXPECT_EQ(events_of_kind(*m_store, "session.started").value().size(), 1u);

  Schedule gone = schedule("gone", 60'000);
  change("UPDATE schedules SET next_at = ? WHERE id = ?", 5, gone.id);
  m_host->set([&](TestHost& h) {
    // This time the schedule is removed between the read and the firing.
    h.before_defaults = [&] { ASSERT_TRUE(remove_schedule(*m_store, gone.id)); };
  });
  EXPECT_EQ(m_server->run_due_schedules(), 0u);
  EXPECT_EQ(events_of_kind(*m_store, "schedule.fired").value().size(), 1u);
  EXPECT_EQ(events_of_kind(*m_store, "session.started").value().size(), 1u);
  // The hook captures locals of this test, so it is cleared before they go.
  m_host->set([](TestHost& h) { h.before_defaults = nullptr; });
}

TEST_F(ScheduleTest, SkippedWhileTheLastSessionRunsOrWaits) {
  // The write step needs approval, so the fired session waits.
  script(JsonValue::array({write_step("a.txt", "x"), {{"text", "ok"}}}));
  Schedule s = schedule("write a file", 0);
  ASSERT_EQ(m_server->run_due_schedules(), 1u);
  m_reader->until("approval");
  Schedule fired = reread(s.id);

  struct Step {
    const char* what;
    std::function<void()> before;
  } steps[] = {
      {"its run goes on", [] {}},
      {"its request is pending", [&] { start_server(); }},
      {"its request expired undecided", [&] { set_expiry(now_ms() - 1000); }},
  };
  for (const Step& step : steps) {
    step.before();
    EXPECT_EQ(m_server->run_due_schedules(), 0u) << step.what;
    EXPECT_EQ(reread(s.id), fired) << step.what;  // still due, nothing moved
  }
  // The expiry is restored so that the denial below is accepted.
  set_expiry(now_ms() + 60'000);
  for (const Approval& a : pending())
    decide_approval(*m_store, signed_by_us(a.request_hash, Decision::Deny)).value();
  script(JsonValue::array({{{"text", "ok"}}}));
  // With the last session settled, the schedule fires again into a new session.
  EXPECT_EQ(m_server->run_due_schedules(), 1u);
  EXPECT_NE(reread(s.id).session_id, fired.session_id);
  m_reader->until("run");
}

TEST_F(ScheduleTest, WithoutAModelNothingIsRecorded) {
  m_host->set([](TestHost& h) { h.model.reset(); });
  Schedule s = schedule("hello", 0);
  LedgerHead before = head();
  EXPECT_EQ(m_server->run_due_schedules(), 0u);
  EXPECT_EQ(m_server->run_due_schedules(), 0u);
  // The ledger head is unchanged after both ticks, so nothing was recorded, and the schedule did
  // not move.
  EXPECT_EQ(head(), before);
  EXPECT_EQ(reread(s.id), s);
}

TEST_F(ScheduleTest, TheSchedulerTicksOneIntervalApart) {
  schedule("tick", 0);
  const int64_t started = now_ms();
  // The second start is ignored, so the interval stays at 200 ms.
  m_server->run_scheduler(std::chrono::milliseconds(200));
  m_server->run_scheduler(std::chrono::milliseconds(1));  // a second start does nothing
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(m_reader->until("run").back()["outcome"], "Done");
  auto fired = events_of_kind(*m_store, "schedule.fired").value();
  // With an interval of 0 the schedule stays due, so each tick fires it.
  ASSERT_GE(fired.size(), 2u);
  // Not at once, and never closer than the interval (a little slack for the clock's rounding).
  EXPECT_GE(fired[0].ts - started, 190);
  EXPECT_GE(fired[1].ts - fired[0].ts, 190);
}

}  // namespace
}  // namespace brenvik::daemon::testing
