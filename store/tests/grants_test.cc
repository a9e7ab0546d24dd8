/*
 * Exercises grants in the store. issue_grant appends grant.issued and a grants row, and
 * revoke_grant appends grant.revoked only once. list_grants returns grants in issue order for the
 * policy to weigh. count_grant_use claims a use only while a grant is unexpired, unrevoked and
 * within budget, and it appends no event.
 */
#include "store/grants.h"

#include <gtest/gtest.h>

#include <array>

#include "base/id.h"
#include "store/tests/state_fixture.h"

namespace brenvik::testing {
namespace {

using GrantsTest = StateTest;

TEST_F(GrantsTest, IssueRecordsEventAndListsInIssueOrder) {
  Scope folder{Scope::Path{"/w", true}};
  auto g1 = issue_grant(store(), folder, std::nullopt, std::nullopt);
  ASSERT_TRUE(g1) << g1.error().message();
  EXPECT_EQ(g1->id.rfind("g_", 0), 0u);
  EventBody event = last_event();
  EXPECT_EQ(event.kind, "grant.issued");
  EXPECT_EQ(event.actor.t, "human");
  EXPECT_EQ(event.session, std::nullopt);
  // An absent budget or expiry is written as null. The data fields come in key order, with
  // grant_id holding the id.
  EXPECT_EQ(data_text(event),
            "{\"budget\":null,\"expires_at\":null,\"grant_id\":\"" + g1->id +
                "\",\"scope\":{\"root\":\"/w\",\"type\":\"path\",\"write\":true}}");
  EXPECT_EQ(count("SELECT issued_seq FROM grants"), static_cast<int64_t>(head_seq()));
  // The listed form adds revoked and used and calls the id just id.
  EXPECT_EQ(to_json_text(*grant_to_value(*g1)),
            "{\"budget\":null,\"expires_at\":null,\"id\":\"" + g1->id +
                "\",\"revoked\":false,\"scope\":{\"root\":\"/w\",\"type\":\"path\",\"write\":"
                "true},\"used\":0}");

  // Values are stored as given: a past expiry and a budget of 0 too.
  auto g2 = issue_grant(store(), Scope{Scope::Command{"git", std::vector<std::string>{}}}, 5, 0);
  ASSERT_TRUE(g2);
  EXPECT_EQ(data_text(last_event()),
            "{\"budget\":0,\"expires_at\":5,\"grant_id\":\"" + g2->id +
                "\",\"scope\":{\"args\":[],\"program\":\"git\",\"type\":\"command\"}}");
  // A budget of 4,000,000,000, above 2^31, is kept as given.
  auto g3 = issue_grant(store(), folder, std::nullopt, 4'000'000'000u);
  ASSERT_TRUE(g3);
  ASSERT_TRUE(revoke_grant(store(), g1->id));

  auto grants = list_grants(store());
  ASSERT_TRUE(grants) << grants.error().message();
  ASSERT_EQ(grants->size(), 3u);
  Grant revoked = *g1;
  revoked.revoked = true;
  EXPECT_EQ((*grants)[0], revoked);
  EXPECT_EQ((*grants)[1], *g2);
  EXPECT_EQ((*grants)[2], *g3);
  // The policy sees the earlier-issued grant first.
  PolicyAction write{"write_file", PathTarget{"/w/x"}, false, true, Risk::WriteReversible};
  // g1 covers /w but is revoked, and g2 is a command scope, so the folder write is allowed by g3.
  EXPECT_EQ(decide_policy(Mode::Autonomous, *grants, write, now_ms()),
            PolicyDecision(Allow{g3->id}));
}

TEST_F(GrantsTest, RevokeOnce) {
  auto g = issue_grant(store(), Scope{Scope::Tool{"t"}}, std::nullopt, std::nullopt);
  ASSERT_TRUE(revoke_grant(store(), g->id));
  EventBody event = last_event();
  EXPECT_EQ(event.kind, "grant.revoked");
  EXPECT_EQ(data_text(event), "{\"grant_id\":\"" + g->id + "\"}");
  EXPECT_EQ(count("SELECT revoked_seq FROM grants"), static_cast<int64_t>(head_seq()));
  uint64_t head = head_seq();
  // A second revoke finds no active grant, fails and appends nothing, so only one grant.revoked
  // event exists.
  auto again = revoke_grant(store(), g->id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "not found: active grant " + g->id);
  EXPECT_EQ(head_seq(), head);
  EXPECT_EQ(events_of_kind("grant.revoked"), 1);
}

TEST_F(GrantsTest, UseIsClaimedOnlyWhileUsable) {
  int64_t now = now_ms();
  auto budget2 = issue_grant(store(), Scope{Scope::Tool{"t"}}, std::nullopt, 2);
  uint64_t head = head_seq();
  // A budget of 2 allows two claims. The third is refused, and used stays at 2.
  EXPECT_EQ(count_grant_use(store(), budget2->id, now), true);
  EXPECT_EQ(count_grant_use(store(), budget2->id, now), true);
  EXPECT_EQ(count_grant_use(store(), budget2->id, now), false);
  EXPECT_EQ(list_grants(store())->at(0).used, 2u);
  EXPECT_EQ(head_seq(), head) << "uses are counted without an event";

  // An unknown id is refused with false rather than an error.
  EXPECT_EQ(count_grant_use(store(), "g_unknown", now), false);

  auto expiring = issue_grant(store(), Scope{Scope::Tool{"t"}}, now + 10, std::nullopt);
  EXPECT_EQ(count_grant_use(store(), expiring->id, now + 9), true);
  // The expiry is exclusive: a claim at now+9 passes, but one exactly at expires_at does not.
  EXPECT_EQ(count_grant_use(store(), expiring->id, now + 10), false);

  auto revoked = issue_grant(store(), Scope{Scope::Tool{"t"}}, std::nullopt, std::nullopt);
  ASSERT_TRUE(revoke_grant(store(), revoked->id));
  EXPECT_EQ(count_grant_use(store(), revoked->id, now), false);
}

TEST_F(GrantsTest, DamagedRowsFailTheList) {
  auto g = issue_grant(store(), Scope{Scope::Tool{"t"}}, std::nullopt, std::nullopt);
  // A used count of 2^32 cannot be read back, so the list fails with a database error.
  exec("UPDATE grants SET used = 4294967296");
  auto list = list_grants(store());
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().kind(), ErrorKind::Database);
  // With used repaired, an unknown scope type fails the list through the scope reader instead.
  exec("UPDATE grants SET used = 0, scope_json = '{\"type\":\"file\"}'");
  list = list_grants(store());
  ASSERT_FALSE(list);
  EXPECT_NE(list.error().kind(), ErrorKind::Database);  // the scope reader's own error
  EXPECT_NE(list.error().message().find("unknown variant"), std::string::npos);
}

}  // namespace
}  // namespace brenvik::testing
