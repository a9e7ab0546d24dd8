/*
 * Tests the approval types in four areas. An ApprovalRequest has a canonical JSON text and hash,
 * which must not depend on the member order it was read from. The positional and object readers
 * are checked for their error texts and positions. SignedDecision verification must fail for every
 * change except a change of letter case in the hex signature. The last tests cover the accepted
 * forms of a Decision value.
 */
#include "ledger/approval.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "base/json_reader.h"
#include "ledger/event.h"

namespace brenvik {
namespace {

// The members are given in the order the canonical text writes them: call id, session, tool, args
// hash, risk, nonce, expires_at, head_seq, head hash.
ApprovalRequest sample_request() {
  return ApprovalRequest{"toolu_1",           "s_1",
                         "write_file",        std::string(64, 'a'),
                         "write_reversible",  "n_0011223344556677",
                         1700000900000,       7,
                         std::string(64, 'b')};
}

// Sixty-four copies of one hex digit parse as a seed, so each test key is fixed and the tests
// repeat exactly.
SigningKey test_key(char fill) {
  auto key = parse_signing_key(std::string(64, fill));
  if (!key)
    fatal("test key");
  return *key;
}

TEST(ApprovalRequest, CanonicalTextAndHash) {
  ApprovalRequest r = sample_request();
  r.tool = "to\"ol\t\x01\xC3\xA9";
  r.expires_at = -1;
  r.head_seq = 0;
  EXPECT_EQ(r.to_json(),
            "{\"call_id\":\"toolu_1\",\"session\":\"s_1\",\"tool\":\"to\\\"ol\\t\\u0001\xC3\xA9\","
            "\"args_hash\":\"" +
                std::string(64, 'a') +
                "\",\"risk\":\"write_reversible\",\"nonce\":\"n_0011223344556677\","
                "\"expires_at\":-1,\"head_seq\":0,\"head_hash\":\"" +
                std::string(64, 'b') + "\"}");
  ApprovalRequest other = r;
  // Changing one nonce digit must change the 64-character hash.
  other.nonce = "n_0011223344556678";
  EXPECT_NE(hash_approval_request(r), hash_approval_request(other));
  EXPECT_EQ(hash_approval_request(r).size(), 64u);
}

TEST(ApprovalRequest, EventDataReadsBackToTheSameHash) {
  ApprovalRequest r = sample_request();
  // As recorded in "approval.requested": an object value, written with sorted members.
  std::string data_text = to_json_text(r.to_value());
  // The sorted member order gives different text, yet reading it back yields the canonical text
  // and the same hash.
  EXPECT_NE(data_text, r.to_json());
  auto from_text = ApprovalRequest::from_json(data_text);
  ASSERT_TRUE(from_text) << from_text.error().message();
  EXPECT_EQ(from_text->to_json(), r.to_json());
  EXPECT_EQ(hash_approval_request(*from_text), hash_approval_request(r));
  auto from_value = ApprovalRequest::from_value(*parse_json(data_text));
  ASSERT_TRUE(from_value);
  EXPECT_EQ(*from_value, r);
}

TEST(ApprovalRequest, ReaderForms) {
  struct Case {
    std::string input;
    std::string error;
  };
  // Errors carry the line and column where reading stopped. Column 40 is the closing brace of the
  // object missing a member, 16 is the start of the repeated key, and 93 and 106 are the first
  // character of the bad value. expires_at is signed and head_seq unsigned, so -5 is accepted and
  // -1 is not.
  const Case cases[] = {
      {R"(["c","s","t","h","r","n",-5,0,"hh"])", ""},
      {R"(["c","s","t","h","r","n",-5,0])",
       "invalid length 8, expected struct ApprovalRequest with 9 elements at line 1 column 1"},
      {R"({"call_id":"c","session":"s","tool":"t"})",
       "missing field `args_hash` at line 1 column 40"},
      {R"({"call_id":"c","call_id":"d"})", "duplicate field `call_id` at line 1 column 16"},
      {R"({"call_id":"c","session":"s","tool":"t","args_hash":"h","risk":"r","nonce":"n",)"
       R"("expires_at":1.5,"head_seq":0,"head_hash":"x"})",
       "invalid type: floating point `1.5`, expected i64 at line 1 column 93"},
      {R"({"call_id":"c","session":"s","tool":"t","args_hash":"h","risk":"r","nonce":"n",)"
       R"("expires_at":1,"head_seq":-1,"head_hash":"x"})",
       "invalid value: integer `-1`, expected u64 at line 1 column 106"},
      {"null", "invalid type: null, expected struct ApprovalRequest at line 1 column 1"},
      {"7", "invalid type: integer `7`, expected struct ApprovalRequest at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto r = ApprovalRequest::from_json(std::string_view(c.input));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.input;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(SignedDecision, VerifiesOnlyUntouchedDecisionsOfTheRightKey) {
  SigningKey key = test_key('1');
  SigningKey other = test_key('2');
  std::string request_hash = hash_approval_request(sample_request());
  SignedDecision d = sign_decision(key, request_hash, Decision::Approve);
  EXPECT_EQ(d.approver_key, key.key_id());
  EXPECT_EQ(d.sig.size(), 128u);
  EXPECT_TRUE(verify_decision(d, key.public_key()));
  EXPECT_FALSE(verify_decision(d, other.public_key()));

  auto changed = [&](auto change) {
    SignedDecision copy = d;
    change(copy);
    return verify_decision(copy, key.public_key());
  };
  EXPECT_FALSE(changed([](SignedDecision& s) { s.request_hash[0] ^= 1; }));
  EXPECT_FALSE(changed([](SignedDecision& s) { s.decision = Decision::Deny; }));
  // alg and approver_key must match exactly, so changing their letter case fails verification.
  EXPECT_FALSE(changed([](SignedDecision& s) { s.alg = "ED25519"; }));
  EXPECT_FALSE(changed([](SignedDecision& s) {
    std::transform(s.approver_key.begin(), s.approver_key.end(), s.approver_key.begin(), ::toupper);
  }));
  // The signature's hex digits are read in either case, so upper-casing them still verifies. A
  // signature that is not 128 hex digits, or that has a non-hex digit, fails.
  EXPECT_TRUE(changed([](SignedDecision& s) {
    std::transform(s.sig.begin(), s.sig.end(), s.sig.begin(), ::toupper);
  }));
  EXPECT_FALSE(changed([](SignedDecision& s) { s.sig.pop_back(); }));
  EXPECT_FALSE(changed([](SignedDecision& s) { s.sig[5] = 'x'; }));
  EXPECT_FALSE(changed([](SignedDecision& s) { s.sig.resize(126); }));
  EXPECT_FALSE(changed([](SignedDecision& s) { s.sig += "00"; }));

  // The hash text is signed as held: upper case is another message.
  std::string upper = request_hash;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  SignedDecision up = sign_decision(key, upper, Decision::Approve);
  EXPECT_TRUE(verify_decision(up, key.public_key()));
  up.request_hash = request_hash;
  EXPECT_FALSE(verify_decision(up, key.public_key()));
}

TEST(SignedDecision, ReadersOfAllForms) {
  SigningKey key = test_key('3');
  SignedDecision d = sign_decision(key, std::string(64, 'c'), Decision::Deny);
  JsonValue value = d.to_value();
  EXPECT_EQ(value["decision"], "deny");
  // The object reader skips an unknown member such as "extra".
  value["extra"] = 1;
  auto read = SignedDecision::from_value(value);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, d);
  EXPECT_TRUE(verify_decision(*read, key.public_key()));

  // The positional form lists request hash, decision, approver key, alg and signature; six or four
  // elements fail.
  JsonValue array = JsonValue::array({d.request_hash, "deny", d.approver_key, d.alg, d.sig});
  auto from_array = SignedDecision::from_value(array);
  ASSERT_TRUE(from_array);
  EXPECT_EQ(*from_array, d);
  array.push_back("x");
  EXPECT_FALSE(SignedDecision::from_value(array));
  array.erase(array.size() - 1);
  array.erase(array.size() - 1);
  EXPECT_FALSE(SignedDecision::from_value(array));

  value.erase("alg");
  auto missing = SignedDecision::from_value(value);
  ASSERT_FALSE(missing);
  // An error read from a value has no line and column. An error read from text has them: column 12
  // is where the repeated key begins.
  EXPECT_EQ(missing.error().message(), "missing field `alg`");

  auto twice = SignedDecision::from_json(R"({"sig":"a","sig":"b"})");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "duplicate field `sig` at line 1 column 12");
  EXPECT_FALSE(SignedDecision::from_value("text"));
}

TEST(Decision, FromValueForms) {
  // A decision is either a bare string or an object with a single member whose value is null;
  // names are case-sensitive.
  EXPECT_EQ(*decision_from_value("approve"), Decision::Approve);
  EXPECT_EQ(*decision_from_value(JsonValue::parse(R"({"deny":null})")), Decision::Deny);
  auto unknown = decision_from_value("Approve");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(),
            "unknown variant \"Approve\", expected one of `approve`, `deny`");
  // A non-null member value, no member, two members, a number, null and an array are all refused.
  for (const char* bad : {R"({"approve":true})", "{}", R"({"approve":null,"deny":null})", "1",
                          "null", R"(["approve"])"}) {
    EXPECT_FALSE(decision_from_value(JsonValue::parse(bad))) << bad;
  }
}

}  // namespace
}  // namespace brenvik
