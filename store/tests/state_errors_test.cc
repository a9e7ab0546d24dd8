// Every refusal of the state operations, with its exact text, and the ledger head unmoved.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <optional>

#include "base/hex.h"
#include "store/approvals.h"
#include "store/devices.h"
#include "store/grants.h"
#include "store/mcp_trust.h"
#include "store/memories.h"
#include "store/schedules.h"
#include "store/tests/state_fixture.h"
#include "store/tool_calls.h"

namespace brenvik::testing {
namespace {

// Turns a Result of any type into Result<void> with the same error, so operations with different
// return types fit one std::function table.
template <typename T>
Result<void> drop_value(Result<T> result) {
  if (!result)
    return tl::unexpected(result.error());
  return {};
}

// The kind a refusal's display text names in front; nothing for a lower layer's error, which
// keeps a kind of its own.
std::optional<ErrorKind> kind_shown_by(const std::string& text) {
  // The prefix of the display text selects the expected kind. Text with no known prefix, such as
  // the UTF-8 path error, gives nullopt.
  if (text.starts_with("not found: "))
    return ErrorKind::NotFound;
  if (text.starts_with("invalid state: "))
    return ErrorKind::InvalidState;
  if (text.starts_with("database: "))
    return ErrorKind::Database;
  return std::nullopt;
}

// The kinds the store layer reports. An error whose text has no store prefix must carry a kind
// outside this set.
bool is_store_kind(ErrorKind kind) {
  return kind == ErrorKind::NotFound || kind == ErrorKind::InvalidState ||
         kind == ErrorKind::Database || kind == ErrorKind::WrongKey;
}

using StateErrorsTest = StateTest;

TEST_F(StateErrorsTest, EveryRefusalHasItsTextAndWritesNothing) {
  // Setup creates one object of each kind in a known state: a paired phone and a revoked one,
  // calls in proposed, approved and pending state, a revoked grant and a removed schedule.
  std::string session = add_session();
  SigningKey phone = key_from_byte('2');
  ASSERT_TRUE(pair_device(store(), "Pixel", to_hex(phone.public_key()), "n1"));
  SigningKey revoked_phone = key_from_byte('4');
  ASSERT_TRUE(pair_device(store(), "Old", to_hex(revoked_phone.public_key()), "n2"));
  ASSERT_TRUE(revoke_device(store(), revoked_phone.key_id()));
  ASSERT_TRUE(propose_tool_call(store(), session, "proposed", "t", "{}", "read"));
  ASSERT_TRUE(propose_tool_call(store(), session, "approved", "t", "{}", "read"));
  // Moves "approved" out of proposed, so it can serve as the wrong starting state below.
  ASSERT_TRUE(transition_tool_call(store(), "approved", {"proposed"}, kCallApproved,
                                   "policy.decided", "system", JsonValue::object()));
  ASSERT_TRUE(propose_tool_call(store(), session, "asked", "t", "{}", "write_reversible"));
  // Requesting approval leaves "asked" pending, as the later error texts show.
  auto approval = request_approval(store(), "asked", kApprovalTimeToLiveMs, JsonValue::object());
  ASSERT_TRUE(approval);
  auto grant = issue_grant(store(), Scope{Scope::Tool{"t"}}, std::nullopt, std::nullopt);
  ASSERT_TRUE(revoke_grant(store(), grant->id));
  auto schedule = create_schedule(store(), "p", "/w", 60'000);
  ASSERT_TRUE(remove_schedule(store(), schedule->id));

  struct Case {
    const char* name;
    std::function<Result<void>()> op;
    std::string error;
  };
  // The pending request's hash is what the signed decisions below refer to.
  const std::string pending = approval->request_hash;
  // An empty expected text only requires a Database kind. These are constraint failures whose
  // SQLite wording is not pinned.
  const std::vector<Case> cases = {
      {"memory removed twice", [&] { return remove_memory(store(), 77); }, "not found: memory 77"},
      {"call id used twice",
       [&] {
         // The same call id again fails in the database.
         return drop_value(propose_tool_call(store(), session, "proposed", "t", "{}", "read"));
       },
       ""},
      {"call of no session",
       [&] { return drop_value(propose_tool_call(store(), "s_none", "x", "t", "{}", "read")); },
       ""},
      {"transition of no call",
       [&] {
         // An unknown call is NotFound before any state check.
         return drop_value(transition_tool_call(store(), "nope", {"proposed"}, kCallApproved,
                                                "policy.decided", "system", JsonValue()));
       },
       "not found: tool call nope"},
      {"transition from the wrong state",
       [&] {
         // The message names the call's actual state and lists the allowed states.
         return drop_value(transition_tool_call(store(), "asked", {"proposed"}, kCallApproved,
                                                "policy.decided", "system", JsonValue()));
       },
       "invalid state: call asked is pending, expected one of [\"proposed\"]"},
      {"transition from none of several",
       [&] {
         // With several allowed states, all of them are listed in the order given.
         return drop_value(transition_tool_call(store(), "approved", {"proposed", "pending"},
                                                kCallDenied, "tool.denied", "system", JsonValue()));
       },
       "invalid state: call approved is approved, expected one of [\"proposed\", \"pending\"]"},
      {"finish of no call",
       [&] {
         // Finishing an unknown call is NotFound.
         return drop_value(finish_tool_call(store(), "nope", true, "r", std::nullopt, JsonValue()));
       },
       "not found: tool call nope"},
      {"finish of a call never started",
       [&] {
         // Finishing requires the executing state, and an approved call has not reached it.
         return drop_value(
             finish_tool_call(store(), "approved", true, "r", std::nullopt, JsonValue()));
       },
       "invalid state: call approved is approved, expected executing"},
      {"read of no call", [&] { return drop_value(get_tool_call(store(), "nope")); },
       "not found: tool call nope"},
      {"undo of no call", [&] { return mark_undone(store(), "nope", "r"); },
       "database: Query returned no rows"},
      {"schedule removed twice", [&] { return remove_schedule(store(), schedule->id); },
       "not found: schedule " + schedule->id},
      {"schedule time overflow",
       [&] { return drop_value(create_schedule(store(), "p", "/w", INT64_MAX)); },
       "invalid state: schedule time out of range"},
      {"approval of no call",
       [&] { return drop_value(request_approval(store(), "nope", 1, JsonValue())); },
       "not found: tool call nope"},
      {"approval of a pending call",
       [&] { return drop_value(request_approval(store(), "asked", 1, JsonValue())); },
       "invalid state: call asked is pending, expected proposed"},
      {"approval time overflow",
       [&] { return drop_value(request_approval(store(), "proposed", INT64_MAX, JsonValue())); },
       "invalid state: approval time out of range"},
      {"decision by a stranger",
       [&] {
         // A key that was never paired is refused before its signature matters.
         return drop_value(decide_approval(
             store(), sign_decision(key_from_byte('5'), pending, Decision::Approve)));
       },
       "invalid state: approver is not a paired device"},
      {"decision by a revoked phone",
       [&] {
         // A revoked phone gets the same text as a stranger.
         return drop_value(
             decide_approval(store(), sign_decision(revoked_phone, pending, Decision::Approve)));
       },
       "invalid state: approver is not a paired device"},
      {"decision with a bad signature",
       [&] {
         SignedDecision d = sign_decision(phone, pending, Decision::Approve);
         // Replacing the first character with 'b' if it is 'a', and with 'a' otherwise, always
         // changes the signature by exactly one character.
         d.sig[0] = d.sig[0] == 'a' ? 'b' : 'a';
         // The phone is paired, so the refusal comes from the signature check.
         return drop_value(decide_approval(store(), d));
       },
       "invalid state: approval signature is not valid"},
      {"decision on no request",
       [&] {
         // This decision is signed by a paired phone for a hash that no request has, so the lookup
         // refuses it.
         return drop_value(decide_approval(
             store(), sign_decision(phone, std::string(64, '0'), Decision::Approve)));
       },
       "not found: approval request"},
      {"approval read of no request", [&] { return drop_value(get_approval(store(), "h")); },
       "not found: approval h"},
      {"grant revoked twice", [&] { return revoke_grant(store(), grant->id); },
       "not found: active grant " + grant->id},
      {"grant never issued", [&] { return revoke_grant(store(), "g_none"); },
       "not found: active grant g_none"},
      {"grant scope not UTF-8",
       [&] {
         // The invalid byte makes issue_grant fail with a message that carries no store prefix, so
         // its kind must lie outside the store kinds.
         return drop_value(
             issue_grant(store(), Scope{Scope::Path{"/\xFF", false}}, std::nullopt, std::nullopt));
       },
       "path contains invalid UTF-8 characters"},
      {"trust of an unseen tool", [&] { return trust_mcp_tool(store(), "fs", "x", "read"); },
       "not found: MCP tool fs/x (it must have been seen once)"},
      {"pairing a short key",
       [&] { return drop_value(pair_device(store(), "p", std::string(62, 'a'), "n9")); },
       "invalid state: bad signing key"},
      {"pairing a long key",
       [&] { return drop_value(pair_device(store(), "p", std::string(66, 'a'), "n9")); },
       "invalid state: bad signing key"},
      {"pairing an odd key",
       [&] { return drop_value(pair_device(store(), "p", std::string(63, 'a'), "n9")); },
       "invalid state: bad signing key"},
      {"pairing a padded key",
       [&] { return drop_value(pair_device(store(), "p", " " + std::string(64, 'a'), "n9")); },
       "invalid state: bad signing key"},
      {"pairing the same key again",
       [&] {
         // A key already used by a device, even a revoked one, cannot be paired again, and the
         // database refuses it.
         return drop_value(pair_device(store(), "p", to_hex(revoked_phone.public_key()), "n9"));
       },
       ""},
      {"device revoked twice", [&] { return revoke_device(store(), revoked_phone.key_id()); },
       "not found: paired device " + revoked_phone.key_id()},
  };
  // Each case records the head and the blob count first. A refusal must leave both unchanged, so
  // no event or blob survives a failed operation.
  for (const auto& c : cases) {
    uint64_t head = head_seq();
    int64_t blobs = count("SELECT count(*) FROM blobs");
    auto result = c.op();
    ASSERT_FALSE(result) << c.name;
    if (c.error.empty()) {
      EXPECT_EQ(result.error().kind(), ErrorKind::Database) << c.name;
    } else {
      EXPECT_EQ(result.error().message(), c.error) << c.name;
      // When the text shows a prefix, the kind must match it. Otherwise the error must come from
      // outside the store kinds.
      if (auto kind = kind_shown_by(c.error)) {
        EXPECT_EQ(result.error().kind(), *kind) << c.name;
      } else {
        EXPECT_FALSE(is_store_kind(result.error().kind())) << c.name;
      }
    }
    EXPECT_EQ(head_seq(), head) << c.name;
    EXPECT_EQ(count("SELECT count(*) FROM blobs"), blobs) << c.name;
  }
  // The failed transitions left every call in its setup state.
  EXPECT_EQ(get_tool_call(store(), "asked")->state, "pending");
  EXPECT_EQ(get_tool_call(store(), "proposed")->state, "proposed");
}

// A failure of SQLite or of its layer is a Database error that keeps SQLite's result code, through
// the operation that met it and any context put in front.
TEST_F(StateErrorsTest, DatabaseFailuresKeepSqlitesResultCode) {
  std::string session = add_session();
  ASSERT_TRUE(propose_tool_call(store(), session, "c1", "t", "{}", "read"));
  struct Case {
    const char* name;
    std::function<Result<void>()> op;
    int code;
    std::string text;  // empty: SQLite's own words, not pinned here
  };
  const std::vector<Case> cases = {
      {"call id used twice",
       [&] { return drop_value(propose_tool_call(store(), session, "c1", "t", "{}", "read")); },
       SQLITE_CONSTRAINT, ""},
      {"undo of no call", [&] { return mark_undone(store(), "nope", "r"); }, SQLITE_ERROR,
       "database: Query returned no rows"},
      {"statement that does not prepare",
       [&]() -> Result<void> {
         // Preparing against a missing table fails inside SQLite, outside any store operation.
         return store().read([](sql::Connection& conn) -> Result<void> {
           TRY(conn.prepare("SELECT * FROM no_such_table"));
           return {};
         });
       },
       SQLITE_ERROR, "database: no such table: no_such_table"},
  };
  for (const auto& c : cases) {
    auto result = c.op();
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind(), ErrorKind::Database) << c.name;
    // The low byte of an extended result code is its primary code. For example,
    // SQLITE_CONSTRAINT_UNIQUE (2067) masks to SQLITE_CONSTRAINT (19).
    EXPECT_EQ(result.error().code() & 0xff, c.code) << c.name;
    EXPECT_TRUE(result.error().message().starts_with("database: ")) << c.name;
    if (!c.text.empty()) {
      EXPECT_EQ(result.error().message(), c.text) << c.name;
    }
    // context puts text in front of the message but keeps the kind and the SQLite code unchanged.
    Error seen = result.error().context("cannot go on");
    EXPECT_EQ(seen.message(), "cannot go on: " + result.error().message()) << c.name;
    EXPECT_EQ(seen.kind(), ErrorKind::Database) << c.name;
    EXPECT_EQ(seen.code(), result.error().code()) << c.name;
  }
}

TEST_F(StateErrorsTest, RotatedWriterKeyStopsEveryRecordingOperation) {
  std::string session = add_session();
  ASSERT_TRUE(propose_tool_call(store(), session, "c1", "t", "{}", "read"));
  // With this writer_key row in meta, each recording operation below refuses with the rotated-key
  // text.
  exec("INSERT INTO meta(key, value) VALUES ('writer_key', '0011223344556677')");
  const std::vector<std::function<Result<void>()>> ops = {
      [&] { return drop_value(commit_memory(store(), session, "m")); },
      [&] { return drop_value(propose_tool_call(store(), session, "c2", "t", "{}", "read")); },
      [&] { return drop_value(request_approval(store(), "c1", 1000, JsonValue())); },
      [&] { return drop_value(create_schedule(store(), "p", "/w", 1)); },
      [&] { return drop_value(issue_grant(store(), Scope{Scope::Tool{"t"}}, std::nullopt, 1)); },
      [&] {
        return drop_value(pair_device(store(), "p", to_hex(key_from_byte('2').public_key()), "n"));
      },
  };
  // One head is taken before all six operations, so none of them may append.
  uint64_t head = head_seq();
  for (const auto& op : ops) {
    auto result = op();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              "invalid state: the signing key was rotated; restart Brenvik");
  }
  EXPECT_EQ(head_seq(), head);
  // No memory row survives commit_memory's refusal.
  EXPECT_EQ(count("SELECT count(*) FROM memories"), 0);
}

}  // namespace
}  // namespace brenvik::testing
