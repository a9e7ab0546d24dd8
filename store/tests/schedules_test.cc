/*
 * Tests the schedule store operations on the shared state fixture. Creating a schedule records a
 * schedule.created event whose data holds the prompt's hash, while the prompt text goes into a
 * blob. Listing returns schedules in creation order. Firing writes a schedule.fired event and
 * moves next_at on from that event's time, and removing a schedule hides it from the list while
 * its row stays. fire_schedule is checked as a guarded step: it starts a session only while the
 * stored schedule still equals the copy the caller read. Each refusal must leave the ledger head
 * where it was.
 */
#include "store/schedules.h"

#include <gtest/gtest.h>

#include <limits>

#include "base/id.h"
#include "ledger/hash.h"
#include "store/tests/state_fixture.h"

namespace brenvik::testing {
namespace {

using SchedulesTest = StateTest;

TEST_F(SchedulesTest, CreateRecordsPromptAsBlob) {
  // Taking the clock before and after brackets the creation time. With every_ms 3'600'000, next_at
  // must fall between before + 3'600'000 and after + 3'600'000.
  int64_t before = now_ms();
  auto s = create_schedule(store(), "summarise the inbox", "/w", 3'600'000);
  int64_t after = now_ms();
  ASSERT_TRUE(s) << s.error().message();
  // rfind with position 0 matches only at the start, so this checks the "sch_" prefix.
  EXPECT_EQ(s->id.rfind("sch_", 0), 0u);
  EXPECT_GE(s->next_at, before + 3'600'000);
  EXPECT_LE(s->next_at, after + 3'600'000);
  EXPECT_EQ(s->session_id, std::nullopt);
  EventBody event = last_event();
  EXPECT_EQ(event.kind, "schedule.created");
  EXPECT_EQ(event.actor.t, "human");
  EXPECT_EQ(event.session, std::nullopt);
  // The event data has its keys sorted and carries the prompt only as its hash_hex. The schedule's
  // own to_value below gives the plain prompt text and a null session_id.
  EXPECT_EQ(data_text(event), "{\"every_ms\":3600000,\"prompt\":\"" +
                                  hash_hex("summarise the inbox") + "\",\"schedule_id\":\"" +
                                  s->id + "\",\"workspace\":\"/w\"}");
  EXPECT_EQ(to_json_text(s->to_value()),
            "{\"every_ms\":3600000,\"id\":\"" + s->id +
                "\",\"next_at\":" + std::to_string(s->next_at) +
                ",\"prompt\":\"summarise the inbox\",\"session_id\":null,\"workspace\":\"/w\"}");
  // A second schedule with the same prompt in another workspace still leaves one blob, so
  // identical prompt text is stored once.
  ASSERT_TRUE(create_schedule(store(), "summarise the inbox", "/v", 60'000));
  EXPECT_EQ(count("SELECT count(*) FROM blobs"), 1);
  // The first-created schedule comes back first, and it equals the returned struct in every field.
  EXPECT_EQ(*list_schedules(store())->begin(), *s);
}

TEST_F(SchedulesTest, FiringMovesOnFromTheFiringTime) {
  auto s = create_schedule(store(), "p", "/w", 60'000);
  // Setting next_at far in the past shows that the next time is counted from the firing, not from
  // the old next_at.
  exec("UPDATE schedules SET next_at = 5");
  int64_t before = now_ms();
  ASSERT_TRUE(record_schedule_fired(store(), s->id, "s_0000000000000001"));
  EventBody event = last_event();
  EXPECT_EQ(event.kind, "schedule.fired");
  EXPECT_EQ(event.actor.t, "system");
  EXPECT_EQ(event.session, "s_0000000000000001");
  EXPECT_EQ(data_text(event), "{\"schedule_id\":\"" + s->id + "\"}");
  auto listed = list_schedules(store())->front();
  EXPECT_EQ(listed.session_id, "s_0000000000000001");
  // The new next_at is the event's timestamp plus every_ms. If the event has ts 1'000'000, next_at
  // becomes 1'060'000, whereas 5 + 60'000 would give 60'005.
  EXPECT_EQ(listed.next_at, event.ts + 60'000);
  EXPECT_GE(listed.next_at, before + 60'000);
  // A later firing replaces session_id with the newest session.
  ASSERT_TRUE(record_schedule_fired(store(), s->id, "s_0000000000000002"));
  EXPECT_EQ(list_schedules(store())->front().session_id, "s_0000000000000002");
  // An unknown schedule: the event is written, no row changes.
  uint64_t head = head_seq();
  // Firing an unknown id still succeeds and appends exactly one event.
  ASSERT_TRUE(record_schedule_fired(store(), "sch_unknown", "s_0000000000000003"));
  EXPECT_EQ(head_seq(), head + 1);
}

TEST_F(SchedulesTest, FiringStartsTheSessionOnlyWhileTheScheduleIsAsRead) {
  auto s = create_schedule(store(), "p", "/w", 60'000);
  exec("UPDATE schedules SET next_at = 5");
  Schedule read = list_schedules(store())->front();
  // The arguments after the schedule are the title, mode, provider and model. The workspace is
  // taken from the schedule.
  auto first = fire_schedule(store(), read, "scheduled: p", "ask", "mock", "m");
  ASSERT_TRUE(first) << first.error().message();
  // The outer Result succeeded, and the inner value holds the started session.
  ASSERT_TRUE(*first);
  EXPECT_EQ((*first)->workspace, "/w");
  EXPECT_EQ((*first)->title, "scheduled: p");
  EXPECT_EQ(last_event().kind, "schedule.fired");
  EXPECT_EQ(last_event().session, (*first)->id);
  EXPECT_EQ(list_schedules(store())->front().session_id, (*first)->id);

  // Fired since `read` (even with the same next_at, as a firing within the same millisecond would
  // leave it), then removed since the next read: nothing is written either time.
  exec("UPDATE schedules SET next_at = 5");
  Schedule fresh = list_schedules(store())->front();
  // The first pass uses `read`, which is stale because session_id changed even though next_at is
  // back to 5. The second pass uses `fresh`, which is stale because its schedule is removed first.
  for (const Schedule& stale : {read, fresh}) {
    // The schedule is removed only before the second pass, so the first pass hits a row that still
    // exists but has changed.
    if (stale == fresh) {
      ASSERT_TRUE(remove_schedule(store(), s->id));
    }
    uint64_t head = head_seq();
    auto again = fire_schedule(store(), stale, "scheduled: p", "ask", "mock", "m");
    ASSERT_TRUE(again) << again.error().message();
    // A stale copy gives an empty inner value, not an error. No event is appended and no session
    // is added.
    EXPECT_FALSE(*again);
    EXPECT_EQ(head_seq(), head);
    EXPECT_EQ(count("SELECT count(*) FROM sessions"), 1);
  }
}

TEST_F(SchedulesTest, TimeArithmeticIsChecked) {
  uint64_t head = head_seq();
  // now + INT64_MAX overflows, so creation is refused before any event is written.
  auto s = create_schedule(store(), "p", "/w", std::numeric_limits<int64_t>::max());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "invalid state: schedule time out of range");
  EXPECT_EQ(head_seq(), head);

  auto ok = create_schedule(store(), "p", "/w", 60'000);
  // Writing every_ms directly as INT64_MAX makes the addition at firing time overflow.
  exec("UPDATE schedules SET every_ms = 9223372036854775807");
  head = head_seq();
  auto fired = record_schedule_fired(store(), ok->id, "s_0000000000000001");
  ASSERT_FALSE(fired);
  EXPECT_EQ(fired.error().message(), "invalid state: schedule time out of range");
  EXPECT_EQ(head_seq(), head);
  // The single row's next_at is still an integer, so the overflowing sum never reached the column.
  EXPECT_EQ(count("SELECT typeof(next_at) = 'integer' FROM schedules"), 1);
}

TEST_F(SchedulesTest, RemoveOnceAndListInCreationOrder) {
  auto a = create_schedule(store(), "a", "/w", 600'000);
  auto b = create_schedule(store(), "b", "/w", 60'000);
  auto c = create_schedule(store(), "c", "/w", 120'000);
  auto listed_ids = [&] {
    std::vector<std::string> ids;
    auto list = list_schedules(store());
    for (const auto& s : *list)
      ids.push_back(s.id);
    return ids;
  };
  // Creation order wins: b, with the smallest interval, still comes second.
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{a->id, b->id, c->id}));
  ASSERT_TRUE(remove_schedule(store(), b->id));
  EventBody event = last_event();
  EXPECT_EQ(event.kind, "schedule.removed");
  EXPECT_EQ(data_text(event), "{\"schedule_id\":\"" + b->id + "\"}");
  EXPECT_EQ(listed_ids(), (std::vector<std::string>{a->id, c->id}));
  // The removed schedule leaves the list but its row stays, so the table still has three rows.
  EXPECT_EQ(count("SELECT count(*) FROM schedules"), 3);
  uint64_t head = head_seq();
  // A second removal is NotFound and appends no event.
  auto again = remove_schedule(store(), b->id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "not found: schedule " + b->id);
  EXPECT_EQ(head_seq(), head);
}

}  // namespace
}  // namespace brenvik::testing
