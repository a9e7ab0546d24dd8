/*
 * Pins the byte format of ledger event bodies. write_event_body must emit a fixed field order with
 * sorted data and a fixed string escaping, and it writes an absent session as null. seal_event
 * must sign deterministically over a hash with a domain prefix. read_event_body is checked on both
 * the object form and the positional array form, with exact error messages that carry a line and a
 * column.
 */
#include "ledger/event.h"

#include <gtest/gtest.h>

namespace brenvik {
namespace {

// Base body that the tests mutate. It leaves v and session unset, so the first test also pins
// their defaults: 1 and null.
EventBody sample_body() {
  EventBody body;
  body.seq = 1;
  body.ts = 1700000000000;
  body.kind = "ledger.genesis";
  body.actor = Actor{"system", "21fe31dfa154a261"};
  body.prev = std::string(kGenesisPrev);
  body.data = JsonValue::object();
  return body;
}

// The expected text fixes the field order v, seq, ts, session, kind, actor, prev, data, and shows
// that an absent session is written as null rather than omitted.
TEST(EventBody, FirstEventWithoutSession) {
  EXPECT_EQ(write_event_body(sample_body()),
            R"({"v":1,"seq":1,"ts":1700000000000,"session":null,"kind":"ledger.genesis",)"
            R"("actor":{"t":"system","key":"21fe31dfa154a261"},"prev":")" +
                std::string(64, '0') + R"(","data":{}})");
}

// Both bodies hold the same data built in different orders. Keys are sorted at every nesting
// level, so the bytes match, and so do the hashes.
TEST(EventBody, DataIsSortedWhateverTheInsertionOrder) {
  EventBody a = sample_body();
  a.data = JsonValue::object();
  a.data["mode"] = "ask";
  a.data["alg"] = "x";
  a.data["nested"] = JsonValue::object();
  a.data["nested"]["z"] = 1;
  a.data["nested"]["a"] = 2;
  EventBody b = sample_body();
  b.data = JsonValue::parse(R"({"nested":{"a":2,"z":1},"alg":"x","mode":"ask"})");
  std::string bytes = write_event_body(a);
  EXPECT_NE(bytes.find(R"("data":{"alg":"x","mode":"ask","nested":{"a":2,"z":1}})"),
            std::string::npos);
  EXPECT_EQ(bytes, write_event_body(b));
  EXPECT_EQ(event_hash(bytes), event_hash(write_event_body(b)));
}

TEST(EventBody, NegativeTimeAndEscapes) {
  EventBody body = sample_body();
  body.ts = -5;
  // Six bytes: a control byte, a quote, a slash, a two-byte UTF-8 letter and DEL.
  body.session = std::string("\x01\"/\xC3\xA9\x7f", 6);
  std::string bytes = write_event_body(body);
  EXPECT_NE(bytes.find(R"("ts":-5,)"), std::string::npos);
  EXPECT_NE(bytes.find("\"session\":\"\\u0001\\\"/\xC3\xA9\x7f\""), std::string::npos);
}

TEST(EventBody, SealingChecksNothingAndIsDeterministic) {
  auto key = parse_signing_key("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
  ASSERT_TRUE(key);
  EventBody body = sample_body();
  // The actor key need not match the signing key, because sealing checks nothing about the body.
  body.actor.key = "not-the-signer";
  SealedEvent a = seal_event(body, *key);
  SealedEvent b = seal_event(body, *key);
  // Identical bodies give identical signatures, so signing has no random part.
  EXPECT_EQ(a.body, b.body);
  EXPECT_EQ(a.sig, b.sig);
  EXPECT_EQ(a.key_id, key->key_id());
  // The hash covers an 18-byte prefix, including its trailing NUL, followed by the body bytes. The
  // explicit length is what keeps the NUL inside the view.
  EXPECT_EQ(a.hash, hash_parts({std::string_view("brenvik.ledger.v1\0", 18), a.body}));
}

TEST(EventBody, ReaderAcceptsAndRefuses) {
  const std::string actor = R"("actor":{"t":"human","key":"k"})";
  struct Case {
    std::string input;
    std::string error;  // empty: reads
  };
  // Accepted inputs cover fields in any order, unknown fields ignored, session left out, data of
  // any JSON type, a negative ts, and an eight-element array whose actor is a two-element array.
  // Refused inputs compare the exact message.
  const Case cases[] = {
      {R"({"v":1,"seq":2,"ts":3,"kind":"k",)" + actor + R"(,"prev":"p","data":{}})", ""},
      {R"({"data":[1],"prev":"p",)" + actor +
           R"(,"kind":"k","ts":-3,"seq":2,"v":1,"session":null,"x":{"y":1}})",
       ""},
      {R"( [1,2,3,"s_1","k",["human","k"],"p",null] )", ""},
      {R"({"v":1,"seq":2,"ts":3,"kind":"k",)" + actor + R"(,"prev":"p"})",
       "missing field `data` at line 1 column 76"},
      {R"({"v":1,"seq":2,"ts":3,"kind":"k","kind":"j",)" + actor + R"(,"prev":"p","data":{}})",
       "duplicate field `kind` at line 1 column 34"},
      {R"({"v":4294967296,"seq":2,"ts":3,"kind":"k",)" + actor + R"(,"prev":"p","data":{}})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 6"},
      {R"({"v":1,"seq":2.0,"ts":3,"kind":"k",)" + actor + R"(,"prev":"p","data":{}})",
       "invalid type: floating point `2.0`, expected u64 at line 1 column 14"},
      {R"({"v":1,"seq":2,"ts":"3","kind":"k",)" + actor + R"(,"prev":"p","data":{}})",
       "invalid type: string \"3\", expected i64 at line 1 column 21"},
      {R"({"v":1,"seq":2,"ts":3,"session":5,"kind":"k",)" + actor + R"(,"prev":"p","data":{}})",
       "invalid type: integer `5`, expected a string at line 1 column 33"},
      {R"({"v":1,"seq":2,"ts":3,"kind":"k","actor":{"t":"human"},"prev":"p","data":{}})",
       "missing field `key` at line 1 column 54"},
      {R"([1,2,3,null,"k",["human","k"],"p"])",
       "invalid length 7, expected struct EventBody with 8 elements at line 1 column 1"},
      {R"([1,2,3,null,"k",["human"],"p",{}])",
       "invalid length 1, expected struct Actor with 2 elements at line 1 column 17"},
      {"\"body\"", "invalid type: string \"body\", expected struct EventBody at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto r = read_event_body(c.input);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.input << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.input;
      EXPECT_EQ(r.error().message(), c.error) << c.input;
    }
  }
  // A missing session reads as empty, while the array form fills each field by position.
  auto no_session = read_event_body(cases[0].input);
  ASSERT_TRUE(no_session);
  EXPECT_FALSE(no_session->session);
  auto array = read_event_body(cases[2].input);
  ASSERT_TRUE(array);
  EXPECT_EQ(array->session, "s_1");
  EXPECT_EQ(array->actor, (Actor{"human", "k"}));
}

}  // namespace
}  // namespace brenvik
