/*
 * Tests appending to the ledger. Covered here are hash chaining from the genesis event, a time
 * given by the caller, the writer-key refusal, rollback of a failed frame, storing blobs once by
 * hash, and blob events that update their session's row. The fixture's helpers read ledger rows
 * straight from the database, outside any transaction, so each assertion checks what was committed
 * rather than what the append call returned.
 */
#include "store/append.h"

#include <gtest/gtest.h>

#include "base/hex.h"
#include "ledger/event.h"
#include "store/tests/test_store.h"

namespace brenvik {
namespace {

using testing::query_int;
using testing::query_text;

// The columns of one ledger row as stored, in the helper's SELECT order.
struct Row {
  uint64_t seq;
  std::string body;
  std::vector<uint8_t> hash;
  std::vector<uint8_t> sig;
  std::string key_id;
  std::optional<std::string> session;
  std::string kind;
};

class AppendTest : public testing::StoreTest {
 protected:
  // A seq with no row makes step_row fail with kNoRows, and value() then ends the test.
  Row row(uint64_t seq) {
    return store()
        .read([&](sql::Connection& c) -> Result<Row> {
          auto s = TRY(c.prepare(
              "SELECT seq, body, hash, sig, key_id, session_id, kind FROM ledger WHERE seq = ?"));
          TRY(s.bind_u64(1, seq));
          TRY(s.step_row());
          return Row{TRY(s.column_u64(0)), s.column_bytes(1), s.column_blob(2),
                     s.column_blob(3),     s.column_text(4),  s.column_optional_text(5),
                     s.column_text(6)};
        })
        .value();
  }
  EventBody body(uint64_t seq) { return read_event_body(row(seq).body).value(); }
  // On a fresh store this is 1, since only the genesis event exists.
  int64_t head() { return count("SELECT max(seq) FROM ledger"); }
  // Overwrites the recorded writer key, so the next append compares its own key id with this
  // value.
  void set_writer(const std::string& key_id) {
    ASSERT_TRUE(store().read([&](sql::Connection& c) -> Result<void> {
      auto s = TRY(c.prepare("INSERT OR REPLACE INTO meta(key, value) VALUES ('writer_key', ?)"));
      TRY(s.bind_text(1, key_id));
      TRY(s.run());
      return {};
    }));
  }
};

TEST_F(AppendTest, EventsChainFromTheGenesis) {
  Row genesis = row(1);
  EventBody first = body(1);
  // The genesis event's prev is 64 zeros, and every later prev is the hash of the row before it.
  EXPECT_EQ(first.prev, std::string(64, '0'));
  EXPECT_EQ(first.seq, 1u);

  JsonValue data = JsonValue::object();
  data["zeta"] = 1;
  data["alpha"] = "a";
  // "s_1" has no session row here; the event is still written with that session id.
  auto appended = append_event(store(), std::string("s_1"), "run.started", kActorSystem, data);
  ASSERT_TRUE(appended) << appended.error().message();
  EXPECT_EQ(appended->seq, 2u);
  Row second = row(2);
  EXPECT_EQ(appended->hash, to_hex(second.hash));
  EventBody b = body(2);
  EXPECT_EQ(b.prev, to_hex(genesis.hash));
  EXPECT_EQ(b.session, "s_1");
  EXPECT_EQ(b.kind, "run.started");
  EXPECT_EQ(b.actor, (Actor{"system", store().key_id()}));
  EXPECT_EQ(second.session, "s_1");
  EXPECT_EQ(second.kind, "run.started");
  EXPECT_EQ(second.key_id, store().key_id());
  // The keys were given as zeta then alpha, but the stored body lists them in sorted order.
  EXPECT_NE(second.body.find(R"("data":{"alpha":"a","zeta":1})"), std::string::npos);
  // The stored row is exactly what sealing the body gives: hash and signature over it.
  EXPECT_EQ(to_hex(second.hash), to_hex(event_hash(second.body)));
  EXPECT_TRUE(verify_signature(store().signing_key().public_key(),
                               as_bytes_view(event_hash(second.body)), second.sig));
  // With no session, the row's session_id is NULL and the body holds "session":null.
  auto none = append_event(store(), std::nullopt, "grant.issued", kActorHuman, JsonValue::object());
  ASSERT_TRUE(none);
  EXPECT_FALSE(row(3).session);
  EXPECT_NE(row(3).body.find(R"("session":null)"), std::string::npos);
}

TEST_F(AppendTest, CallerMayGiveTheEventTime) {
  auto appended = store().write([&](StoreTransaction& tx) -> Result<AppendedEvent> {
    return append_in_transaction_at(tx, 1234, std::nullopt, "x", kActorSystem, JsonValue::object());
  });
  ASSERT_TRUE(appended);
  EXPECT_EQ(body(appended->seq).ts, 1234);
  // The time the caller gives lands in both the body and the ts column; seq 2 follows the genesis
  // event.
  EXPECT_EQ(count("SELECT ts FROM ledger WHERE seq = 2"), 1234);
}

TEST_F(AppendTest, WriterKeyRule) {
  set_writer(store().key_id());
  ASSERT_TRUE(append_event(store(), std::nullopt, "x", kActorSystem, JsonValue::object()));
  int64_t before = head();
  // Any id other than the store's own now refuses appends; the refusal carries kKeyRotatedText
  // after the InvalidState prefix.
  set_writer("0000000000000000");
  auto refused = append_event(store(), std::nullopt, "x", kActorSystem, JsonValue::object());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidState);
  EXPECT_EQ(refused.error().message(),
            "invalid state: the signing key was rotated; restart Brenvik");
  auto blob = append_blob_event(store(), "s_1", "msg.user", kActorHuman, "content", "hi", {});
  ASSERT_FALSE(blob);
  // The refused blob event leaves neither a ledger row nor a blob row.
  EXPECT_EQ(head(), before);
  EXPECT_EQ(count("SELECT count(*) FROM blobs"), 0);
}

TEST_F(AppendTest, FailureAfterTheAppendRollsEverythingBack) {
  int64_t before = head();
  auto failed = store().write([&](StoreTransaction& tx) -> Result<void> {
    TRY(append_in_transaction(tx, std::nullopt, "x", kActorSystem, JsonValue::object()));
    TRY(insert_blob(tx, "payload"));
    TRY(tx.conn().exec("INSERT INTO no_such_table VALUES (1)"));
    return {};
  });
  ASSERT_FALSE(failed);
  // SQLite's message passes through with only the "database: " prefix added.
  EXPECT_EQ(failed.error().message(), "database: no such table: no_such_table");
  EXPECT_EQ(head(), before);
  EXPECT_EQ(count("SELECT count(*) FROM blobs"), 0);
  auto next = append_event(store(), std::nullopt, "y", kActorSystem, JsonValue::object());
  ASSERT_TRUE(next);
  // The rolled-back append used up no seq, so the next one gets before + 1.
  EXPECT_EQ(next->seq, static_cast<uint64_t>(before + 1));
}

TEST_F(AppendTest, BlobsAreKeptOnceByTheirHash) {
  auto a = put_blob(store(), "hello");
  auto b = put_blob(store(), "hello");
  auto empty = put_blob(store(), "");
  ASSERT_TRUE(a && b && empty);
  EXPECT_EQ(*a, hash_hex("hello"));
  EXPECT_EQ(*a, *b);
  // Two "hello" writes share one row, and the empty payload makes the second.
  EXPECT_EQ(count("SELECT count(*) FROM blobs"), 2);
  EXPECT_EQ(count("SELECT size FROM blobs WHERE hash = '" + *a + "'"), 5);
  EXPECT_EQ(count("SELECT size FROM blobs WHERE hash = '" + *empty + "'"), 0);
  // An empty payload is still stored as a BLOB of size 0, not as NULL, through bind_blob's
  // empty-blob path.
  EXPECT_EQ(count("SELECT typeof(data) = 'blob' FROM blobs WHERE hash = '" + *empty + "'"), 1);
  EXPECT_EQ(head(), 1);  // no event
}

TEST_F(AppendTest, BlobEventStoresThePayloadAndTouchesItsSession) {
  ASSERT_TRUE(store().read([&](sql::Connection& c) -> Result<void> {
    // The session row is inserted directly with updated_at 5, so any later value shows that the
    // blob event moved it.
    TRY(c.exec(
        "INSERT INTO sessions(id, title, workspace, mode, provider, model, created_at, updated_at)"
        " VALUES ('s_a', 't', '/w', 'ask', 'p', 'm', 5, 5)"));
    return {};
  }));
  JsonValue data = JsonValue::object();
  data["content"] = "the caller's value is replaced";
  data["turn"] = 3;
  auto appended = append_blob_event(store(), "s_a", "msg.user", kActorHuman, "content",
                                    "bonjour \xC3\xA9", data);
  ASSERT_TRUE(appended) << appended.error().message();
  EventBody b = body(appended->seq);
  // The caller's "content" value is replaced by the payload's hash, while other keys such as
  // "turn" are kept.
  EXPECT_EQ(b.data["content"], hash_hex("bonjour \xC3\xA9"));
  EXPECT_EQ(b.data["turn"], 3);
  EXPECT_GT(count("SELECT updated_at FROM sessions WHERE id = 's_a'"), 5);
  // A session that has no row still gets its event.
  auto orphan = append_blob_event(store(), "s_none", "model.response", kActorAgent, "content", "x",
                                  JsonValue::object());
  ASSERT_TRUE(orphan);
  EXPECT_EQ(body(orphan->seq).session, "s_none");
  EXPECT_EQ(count("SELECT count(*) FROM sessions"), 1);
  // Data that is not a JSON object is refused as InvalidInput.
  auto not_object = append_blob_event(store(), "s_a", "msg.user", kActorHuman, "content", "x",
                                      JsonValue::array());
  ASSERT_FALSE(not_object);
  EXPECT_EQ(not_object.error().kind(), ErrorKind::InvalidInput);
}

}  // namespace
}  // namespace brenvik
