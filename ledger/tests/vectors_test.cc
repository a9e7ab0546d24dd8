/*
 * Checks ledger crypto against stored expectations: fixed signing cases embedded here, plus keys,
 * sealed events and approval decisions loaded from vectors.json through load_ledger_vectors. Each
 * event is rebuilt field by field, sealed and compared byte for byte, then read back and rewritten
 * to the same bytes. Each approval request is reserialised and hashed, and its decisions are
 * digested, signed and verified.
 */
#include <gtest/gtest.h>

#include "base/hex.h"
#include "ledger/approval.h"
#include "ledger/event.h"
#include "test_vectors.h"

namespace brenvik {
namespace {

// Turns a vector's seed text into a key, stopping the run with fatal on bad data, since the helper
// must return a key.
SigningKey key_from(const JsonValue& seed) {
  auto key = parse_signing_key(seed.get<std::string>());
  if (!key)
    fatal("bad seed in vectors");
  return *key;
}

TEST(Rfc8032, SignaturesOfTheFirstThreeVectors) {
  struct Case {
    const char* seed;
    const char* public_key;
    const char* message;
    const char* signature;
  };
  // Seeds, public keys, messages and signatures in hex, with messages of growing length.
  const Case cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e3970"
       "1cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613"
       "d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760"
       "984dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const auto& c : cases) {
    auto key = parse_signing_key(c.seed);
    ASSERT_TRUE(key);
    EXPECT_EQ(to_hex(key->public_key()), c.public_key);
    auto message = *from_hex(c.message);
    std::string_view msg = as_bytes_view(message);
    // Signing is deterministic, so the exact signature can be compared.
    Signature sig = key->sign(msg);
    EXPECT_EQ(to_hex(sig), c.signature);
    EXPECT_TRUE(verify_signature(key->public_key(), msg, sig));
  }
}

TEST(Vectors, KeysAndKeyIds) {
  JsonValue v = load_ledger_vectors();
  for (const auto& k : v["keys"]) {
    SigningKey key = key_from(k["seed"]);
    EXPECT_EQ(to_hex(key.public_key()), k["public"]);
    EXPECT_EQ(key.key_id(), k["key_id"]);
    // derive_key_id, working from the public key alone, must match the key's own id.
    EXPECT_EQ(derive_key_id(key.public_key()), k["key_id"]);
    EXPECT_EQ(key.seed_hex(), k["seed"]);
  }
}

TEST(Vectors, EventBodiesHashesAndSignatures) {
  JsonValue v = load_ledger_vectors();
  // An empty list would let the loop pass without checking anything.
  ASSERT_FALSE(v["events"].empty());
  for (const auto& e : v["events"]) {
    EventBody body;
    body.v = e["v"].get<uint32_t>();
    body.seq = e["seq"].get<uint64_t>();
    body.ts = e["ts"].get<int64_t>();
    // A null session in the vector stays an absent session.
    if (!e["session"].is_null())
      body.session = e["session"].get<std::string>();
    body.kind = e["kind"];
    body.actor = Actor{e["actor_t"], e["actor_key"]};
    body.prev = e["prev"];
    // Data is given as JSON text and parsed, so the sorted order in the sealed body comes from the
    // writer, not from the vector.
    body.data = *parse_json(e["data_json"].get<std::string>());
    SigningKey key = key_from(e["seed"]);

    SealedEvent sealed = seal_event(body, key);
    EXPECT_EQ(sealed.body, e["body"].get<std::string>());
    EXPECT_EQ(to_hex(sealed.hash), e["hash"]);
    EXPECT_EQ(to_hex(sealed.sig), e["sig"]);
    EXPECT_EQ(sealed.seq, body.seq);
    EXPECT_EQ(sealed.key_id, key.key_id());
    // The signature is made over the hash bytes rather than over the body.
    EXPECT_TRUE(verify_signature(key.public_key(), as_bytes_view(sealed.hash), sealed.sig));

    // The stored bytes read back to the same body, and write again to the same bytes.
    auto read = read_event_body(sealed.body);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, body);
    EXPECT_EQ(write_event_body(*read), sealed.body);
  }
}

TEST(Vectors, ApprovalRequestsAndDecisions) {
  JsonValue v = load_ledger_vectors();
  for (const auto& a : v["approvals"]) {
    auto request = ApprovalRequest::from_value(a["request"]);
    ASSERT_TRUE(request) << request.error().message();
    EXPECT_EQ(request->to_json(), a["text"].get<std::string>());
    EXPECT_EQ(hash_approval_request(*request), a["request_hash"]);
    SigningKey key = key_from(a["seed"]);
    for (const auto& d : a["decisions"]) {
      Decision decision = d["decision"] == "approve" ? Decision::Approve : Decision::Deny;
      // Each decision names its own request hash, and that hash is what gets digested and signed.
      std::string request_hash = d["request_hash"];
      EXPECT_EQ(to_hex(decision_digest(request_hash, decision)), d["digest"]);
      SignedDecision signed_decision = sign_decision(key, request_hash, decision);
      // Decision signatures are compared as stored text, which only works because signing is
      // deterministic.
      EXPECT_EQ(signed_decision.sig, d["sig"]);
      EXPECT_EQ(signed_decision.approver_key, d["approver_key"]);
      EXPECT_EQ(signed_decision.alg, "ed25519");
      EXPECT_TRUE(verify_decision(signed_decision, key.public_key()));
    }
  }
}

}  // namespace
}  // namespace brenvik
