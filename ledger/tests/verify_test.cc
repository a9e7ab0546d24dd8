/*
 * Exercises verify_chain on chains built in memory by the Chain helper, which seals each event
 * with the current writer key and links it to the previous event's hex hash. Tests copy the rows,
 * damage one or more of them, and check the first failure's seq and reason. verify_all_ways runs
 * each verification on the calling thread and again on work queues of 2, 5 and
 * hardware-concurrency workers, each with capacities 1 and 256, and demands identical answers, so
 * every case also tests the pipelined path. The Approvals fixture adds paired devices, approval
 * requests and signed decisions to a shared chain.
 */
#include "ledger/verify.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "base/hex.h"
#include "ledger/event.h"

namespace brenvik {

// Lets gtest print a ChainError in failure messages as its seq and quoted reason rather than as
// raw bytes.
void PrintTo(const ChainError& error, std::ostream* out) {
  *out << "{seq " << error.seq << ", \"" << error.reason << "\"}";
}

namespace {

SigningKey key_of(char digit) {
  // Different digits give the distinct keys the tests need, such as '1' for the writer and '2' for
  // a stranger.
  return parse_signing_key(std::string(64, digit)).value();
}

// Builds a well-formed chain in memory, event by event, as the store would write it.
class Chain {
 public:
  // Every chain starts with a genesis event, seq 1, whose data carries the writer's public key in
  // hex; the verifier takes that key as the first writer.
  explicit Chain(const SigningKey& key) : m_writer(key) {
    JsonValue data = {{"alg", "ed25519"}, {"pubkey", to_hex(key.public_key())}};
    add("ledger.genesis", data);
  }

  // Appends an event signed (and named in its actor) by `signer`, the writer by default.
  const LedgerRow& add(std::string kind, JsonValue data, int64_t ts = 1000,
                       const SigningKey* signer = nullptr) {
    // A null signer means the current writer.
    const SigningKey& key = signer ? *signer : m_writer;
    EventBody body;
    // One more than the rows so far, so the genesis gets 1 and the n-th add gets n+1, the gapless
    // sequence the verifier expects.
    body.seq = rows.size() + 1;
    body.ts = ts;
    body.session = "s_0011223344556677";
    body.kind = std::move(kind);
    // The actor names the signer's key id and seal_event signs with that same key; the verifier
    // requires actor key, row key id and writer id to agree.
    body.actor = Actor{"system", key.key_id()};
    // The previous event's hex hash, or kGenesisPrev for the genesis.
    body.prev = m_prev;
    body.data = std::move(data);
    SealedEvent sealed = seal_event(body, key);
    rows.push_back(LedgerRow{sealed.seq, sealed.body, sealed.hash,
                             std::vector<uint8_t>(sealed.sig.begin(), sealed.sig.end()),
                             sealed.key_id});
    // Kept so the next event links here and request() can name it as the head.
    m_prev = to_hex(sealed.hash);
    return rows.back();
  }

  void rotate_to(const SigningKey& next) {
    // The rotation is signed by the current writer before m_writer changes, as the verifier
    // requires; later events sign with `next`.
    add("key.rotated", {{"pubkey", to_hex(next.public_key())}});
    m_writer = next;
  }

  ApprovalRequest request(std::string call_id, int64_t expires_at) const {
    // The head is the last event: rows.size() is its seq and m_prev its hash, so the verifier
    // finds it in its list of hashes.
    return ApprovalRequest{
        std::move(call_id), "s_0011223344556677", "write_file", "ab", "write_reversible", "n_01",
        expires_at,         rows.size(),          m_prev};
  }
  std::string head() const { return m_prev; }
  const SigningKey& writer() const { return m_writer; }

  // Public so tests can copy rows and corrupt them directly.
  std::vector<LedgerRow> rows;

 private:
  SigningKey m_writer;
  std::string m_prev{kGenesisPrev};
};

// Gives the row a new body with a fresh hash and signature by `key`.
void reseal(LedgerRow& row, std::string body, const SigningKey& key) {
  // Rehashing and re-signing lets the row pass the hash and signature steps so a later check is
  // the first to fail; key_id is left unchanged.
  row.body = std::move(body);
  row.hash = event_hash(row.body);
  Signature sig = key.sign(as_bytes_view(row.hash));
  row.sig.assign(sig.begin(), sig.end());
}

// Every verification is run one row at a time and on queues of several threads: the answers must
// agree. A queue of capacity 1 refuses most slices, which the checks then prepare themselves.
ChainResult verify_all_ways(const std::vector<LedgerRow>& rows,
                            std::initializer_list<unsigned> worker_counts = {2u, 5u, 0u}) {
  // The single-threaded answer is the reference every queued run must match.
  ChainResult one = verify_chain(rows);
  for (unsigned workers : worker_counts) {
    // 0 stands for the thread count the standard library reports.
    if (workers == 0)
      workers = std::thread::hardware_concurrency();
    // Capacity 256 exceeds the 64-slice window, so the queue takes every slice posted; capacity 1
    // makes the checks prepare most slices themselves.
    for (size_t capacity : {size_t{1}, size_t{256}}) {
      WorkQueue queue(workers, capacity);
      ChainResult many = verify_chain(rows, &queue);
      // Each message names the worker count and capacity of a mismatch.
      EXPECT_EQ(one.has_value(), many.has_value()) << workers << " " << capacity;
      if (one && many) {
        EXPECT_EQ(*one, *many) << workers << " " << capacity;
      }
      if (!one && !many) {
        EXPECT_EQ(one.error(), many.error()) << workers << " " << capacity;
      }
    }
  }
  return one;
}

void expect_failure(const std::vector<LedgerRow>& rows, uint64_t seq, const std::string& reason,
                    std::initializer_list<unsigned> worker_counts = {2u, 5u, 0u}) {
  ChainResult result = verify_all_ways(rows, worker_counts);
  ASSERT_FALSE(result) << "expected " << reason;
  // The parentheses keep the brace initializer's comma from splitting the macro arguments.
  EXPECT_EQ(result.error(), (ChainError{seq, reason}));
}

TEST(VerifyChain, EmptyAndWholeChains) {
  // An empty row list fails with seq 0, since no row was checked.
  expect_failure({}, 0, "empty ledger");
  SigningKey key = key_of('1');
  Chain chain(key);
  chain.add("limit.set", {{"usd", 5}});  // unknown kinds pass with no effect
  // Revoking a key id that was never paired is not an error; revocation only erases from the
  // approvers.
  chain.add("device.revoked", {{"key_id", "ffffffffffffffff"}});
  // Data without a key_id string is ignored as well.
  chain.add("device.revoked", JsonValue::array());
  ChainResult result = verify_all_ways(chain.rows);
  ASSERT_TRUE(result) << result.error().reason;
  EXPECT_EQ(result->head, chain.head());
  EXPECT_EQ(result->writer, key.key_id());
  // Genesis plus three adds; events and head_seq both equal the last seq.
  EXPECT_EQ(result->events, 4u);
  EXPECT_EQ(result->head_seq, 4u);
  EXPECT_TRUE(result->approvals.empty());
}

// Corruptions of a valid five-event chain, each with the seq and reason it must give.
TEST(VerifyChain, CorruptionsNameTheirRowAndReason) {
  SigningKey key = key_of('1');
  SigningKey stranger = key_of('2');
  struct Case {
    const char* name;
    std::function<void(std::vector<LedgerRow>&)> corrupt;
    uint64_t seq;
    std::string reason;
  };
  // Rows are 0-based while seq is 1-based, so r[2] is event 3. Swapped rows fail at seq 4, the
  // first row met where 3 was expected.
  const std::vector<Case> cases = {
      {"starts at 2", [](auto& r) { r.erase(r.begin()); }, 2, "sequence gap: expected 1"},
      {"row deleted", [](auto& r) { r.erase(r.begin() + 2); }, 4, "sequence gap: expected 3"},
      {"rows swapped", [](auto& r) { std::swap(r[2], r[3]); }, 4, "sequence gap: expected 3"},
      {"body byte flipped", [](auto& r) { r[2].body[10] ^= 1; }, 3, "hash mismatch"},
      {"hash byte flipped", [](auto& r) { r[3].hash[0] ^= 1; }, 4, "hash mismatch"},
      {"hash of another length", [](auto& r) { r[1].hash = Digest{}; }, 2, "hash mismatch"},
      {"signature byte flipped", [](auto& r) { r[4].sig[5] ^= 1; }, 5, "bad writer signature"},
      {"signature cut short", [](auto& r) { r[4].sig.pop_back(); }, 5, "bad writer signature"},
      {"body changed, hash recomputed",
       [](auto& r) {
         // Only the kind changes and the hash is recomputed, so the hash check passes and the
         // stale signature fails first.
         std::string body = r[2].body;
         body.replace(body.find("limit.set"), 9, "limit.put");
         r[2].body = body;
         r[2].hash = event_hash(body);
       },
       3, "bad writer signature"},
      {"key id changed", [](auto& r) { r[1].key_id = "0000000000000000"; }, 2,
       "event written by an unknown key"},
      {"signed by a stranger",
       [&](auto& r) {
         // Body, hash, signature and key id all agree on the stranger, yet the key id still
         // differs from the writer id the genesis set.
         std::string body = r[1].body;
         body.replace(body.find(key.key_id()), 16, stranger.key_id());
         reseal(r[1], body, stranger);
         r[1].key_id = stranger.key_id();
       },
       2, "event written by an unknown key"},
      {"actor key differs from the row's",
       [&](auto& r) {
         // Signed by the real writer, but the actor names the stranger while the row keeps the
         // writer's key id.
         std::string body = r[1].body;
         body.replace(body.find(key.key_id()), 16, stranger.key_id());
         reseal(r[1], body, key);
       },
       2, "event written by an unknown key"},
      {"unparseable body", [&](auto& r) { reseal(r[2], "{\"v\":1,", key); }, 3,
       "unparseable body: EOF while parsing an object at line 1 column 8"},
      {"body seq differs",
       [&](auto& r) {
         // Re-signed, so only the body's own seq disagrees with the row's seq of 3.
         std::string body = r[2].body;
         body.replace(body.find("\"seq\":3"), 7, "\"seq\":9");
         reseal(r[2], body, key);
       },
       3, "body seq differs from row seq"},
      {"link in upper case",
       [&](auto& r) {
         std::string body = r[2].body;
         // 8 skips the "prev" member's prefix to its 64 hex digits; the link is compared as text,
         // so upper case counts as broken.
         size_t at = body.find("\"prev\":\"") + 8;
         for (size_t i = at; i < at + 64; ++i)
           body[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(body[i])));
         reseal(r[2], body, key);
       },
       3, "broken link to previous event"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case corrupts a fresh five-event chain: genesis, run.started, limit.set, run.ended,
    // run.started.
    Chain chain(key);
    chain.add("run.started", JsonValue::object());
    chain.add("limit.set", {{"usd", 1}});
    chain.add("run.ended", JsonValue::object());
    chain.add("run.started", JsonValue::object());
    std::vector<LedgerRow> rows = chain.rows;
    c.corrupt(rows);
    expect_failure(rows, c.seq, c.reason);
  }
}

TEST(VerifyChain, ForgedGenesisFailsAtTheLinkOfTheNextEvent) {
  // A whole new genesis by another key, re-signed consistently: the next event no longer links.
  Chain chain(key_of('1'));
  chain.add("run.started", JsonValue::object());
  Chain forged(key_of('2'));
  // The forged genesis hashes, parses and signs cleanly under its own key, so seq 1 passes; event
  // 2 still links to the old genesis hash.
  chain.rows[0] = forged.rows[0];
  expect_failure(chain.rows, 2, "broken link to previous event");
}

TEST(VerifyChain, GenesisRules) {
  SigningKey key = key_of('1');
  Chain chain(key);
  std::vector<LedgerRow> rows = chain.rows;
  std::string body = rows[0].body;
  // The kind keeps its length with one letter changed and is resealed, so the kind check fails
  // first.
  body.replace(body.find("ledger.genesis"), 14, "ledger.genesiz");
  reseal(rows[0], body, key);
  expect_failure(rows, 1, "first event is not genesis");

  // Three bad data values: a hex key missing its first digit, no pubkey member, and data that is
  // not an object.
  for (JsonValue data : {JsonValue{{"pubkey", to_hex(key.public_key()).substr(1)}},
                         JsonValue{{"alg", "ed25519"}}, JsonValue("text")}) {
    // Goes through the event reader and writer so only the data changes.
    EventBody genesis = read_event_body(chain.rows[0].body).value();
    genesis.data = data;
    std::vector<LedgerRow> bad = chain.rows;
    reseal(bad[0], write_event_body(genesis), key);
    expect_failure(bad, 1, "genesis has no public key");
  }
}

TEST(VerifyChain, KeyRotation) {
  SigningKey first = key_of('1');
  SigningKey second = key_of('2');
  {
    Chain chain(first);
    chain.rotate_to(second);
    chain.add("run.started", JsonValue::object());
    ChainResult result = verify_all_ways(chain.rows);
    ASSERT_TRUE(result) << result.error().reason;
    // After the rotation the writer reported is the new key.
    EXPECT_EQ(result->writer, second.key_id());
  }
  {
    // After the rotation the old key may no longer write.
    Chain chain(first);
    chain.rotate_to(second);
    // The actor also names the old key, so the key id check fails at seq 3.
    chain.add("run.started", JsonValue::object(), 1000, &first);
    expect_failure(chain.rows, 3, "event written by an unknown key");
  }
  {
    // The rotation itself must be signed by the key it replaces.
    Chain chain(first);
    // Signed by the new key before any rotation, when its id is not yet the writer's.
    chain.add("key.rotated", {{"pubkey", to_hex(second.public_key())}}, 1000, &second);
    expect_failure(chain.rows, 2, "event written by an unknown key");
  }
  {
    Chain chain(first);
    // A number in place of a hex string gives no key.
    chain.add("key.rotated", {{"pubkey", 7}});
    expect_failure(chain.rows, 2, "key rotation names no new key");
  }
}

TEST(VerifyChain, RotationInsideAChainLongerThanTheWorkersWindow) {
  // Longer than the rows the workers may prepare ahead, with the writer changing late.
  SigningKey first = key_of('1');
  SigningKey second = key_of('2');
  Chain chain(first);
  // 2602 rows in all make 82 slices of 32, beyond the 64-slice window, so slices are posted as it
  // moves. The rotation lands at row index 2101, and slices prepared ahead with the first key get
  // their signatures checked again in order.
  for (int i = 0; i < 2600; ++i) {
    if (i == 2100)
      chain.rotate_to(second);
    chain.add("x", {{"i", i}});
  }
  ChainResult whole = verify_all_ways(chain.rows, {4u});
  ASSERT_TRUE(whole) << whole.error().reason;
  EXPECT_EQ(whole->writer, second.key_id());
  std::vector<LedgerRow> rows = chain.rows;
  // Row index 2300 is seq 2301; the later faults are never reached because verification stops at
  // the first failure.
  rows[2300].sig[0] ^= 1;
  rows[2400].body[3] ^= 1;
  rows[2500].sig[0] ^= 1;
  expect_failure(rows, 2301, "bad writer signature", {4u});
  rows = chain.rows;
  // The hash fault at seq 2201 comes before the signature fault at seq 2251.
  rows[2200].body[3] ^= 1;
  rows[2250].sig[1] ^= 1;
  expect_failure(rows, 2201, "hash mismatch", {4u});
}

class Approvals : public ::testing::Test {
 protected:
  // Each test starts from a genesis by m_key; m_phone is the key paired devices sign decisions
  // with.
  SigningKey m_key = key_of('1');
  SigningKey m_phone = key_of('3');
  Chain m_chain{m_key};

  void pair_phone(JsonValue extra = JsonValue::object()) {
    // The verifier derives the approver id from sign_pub and ignores this key_id member.
    JsonValue data = {{"sign_pub", to_hex(m_phone.public_key())}, {"key_id", "ignored"}};
    data.update(extra);
    m_chain.add("device.paired", data);
  }
  std::string request(const std::string& call_id, int64_t expires_at = 5000) {
    ApprovalRequest req = m_chain.request(call_id, expires_at);
    m_chain.add("approval.requested", req.to_value());
    // The hash a decision must name to match this request.
    return hash_approval_request(req);
  }
  void decide(const SigningKey& by, const std::string& request_hash, int64_t ts = 2000,
              Decision decision = Decision::Approve) {
    // The writer records the event; `by` signs only the decision inside it.
    m_chain.add("approval.decided", sign_decision(by, request_hash, decision).to_value(), ts);
  }
};

TEST_F(Approvals, DecisionsByThisDeviceAndAPairedPhonePass) {
  // Events: genesis 1, pairing 2, requests 3 and 4, decisions 5 and 6, the seqs expected below.
  pair_phone({{"name", "Pixel"}});
  std::string mine = request("call_1");
  std::string phones = request("call_2");
  decide(m_key, mine);
  decide(m_phone, phones, 5000, Decision::Deny);  // ts equal to expires_at passes
  ChainResult result = verify_all_ways(m_chain.rows);
  ASSERT_TRUE(result) << result.error().reason;
  ASSERT_EQ(result->approvals.size(), 2u);
  EXPECT_EQ(result->approvals[0],
            (VerifiedApproval{"call_1", m_key.key_id(), "this device", 5, Decision::Approve}));
  EXPECT_EQ(result->approvals[1],
            (VerifiedApproval{"call_2", m_phone.key_id(), "Pixel", 6, Decision::Deny}));
}

TEST_F(Approvals, NamelessDeviceAndRevocation) {
  pair_phone();
  std::string first = request("call_1");
  decide(m_phone, first);
  // From here the phone is no longer an approver; its earlier decision stays valid.
  m_chain.add("device.revoked", {{"key_id", m_phone.key_id()}});
  std::string second = request("call_2");
  ChainResult before = verify_all_ways(m_chain.rows);
  ASSERT_TRUE(before);
  // Without a name member the device is called "device".
  EXPECT_EQ(before->approvals.at(0).approver, "device");
  decide(m_phone, second);
  // The phone's decision after revocation is the last row and the failing seq.
  expect_failure(m_chain.rows, m_chain.rows.size(), "approval by an unknown or revoked device");
}

TEST_F(Approvals, FailuresOfRequestsAndDecisions) {
  {
    std::string hash = request("call_1", 5000);
    // Genesis 1, request 2, then a decision at seq 3 with ts 5001, one past expires_at 5000.
    decide(m_key, hash, 5001);
    expect_failure(m_chain.rows, 3, "approval recorded after the request expired");
  }
  {
    Chain chain(m_key);
    ApprovalRequest req = chain.request("call_1", 5000);
    chain.add("approval.requested", req.to_value());
    std::string hash = hash_approval_request(req);
    chain.add("approval.decided", sign_decision(m_key, hash, Decision::Approve).to_value());
    // The first decision removes the request from the open ones, so this second one at seq 4 finds
    // none.
    chain.add("approval.decided", sign_decision(m_key, hash, Decision::Deny).to_value());
    expect_failure(chain.rows, 4, "decision without a matching request");
  }
  {
    // A head that is this very event, and one that is not in the chain at all.
    Chain chain(m_key);
    ApprovalRequest own = chain.request("call_1", 5000);
    // Seq 2 is this request's own seq, which is not yet in the verifier's list of hashes.
    own.head_seq = 2;
    chain.add("approval.requested", own.to_value());
    expect_failure(chain.rows, 2, "approval request names a head not in this chain");
    Chain other(m_key);
    ApprovalRequest wrong = other.request("call_1", 5000);
    // A seq that exists paired with a hash that does not match it.
    wrong.head_hash = std::string(64, 'a');
    other.add("approval.requested", wrong.to_value());
    expect_failure(other.rows, 2, "approval request names a head not in this chain");
  }
  {
    Chain chain(m_key);
    ApprovalRequest empty_head = chain.request("call_1", 5000);
    // Seq 0 names the verifier's zero entry placed before any event, and the request naming it
    // passes.
    empty_head.head_seq = 0;
    empty_head.head_hash = std::string(64, '0');
    chain.add("approval.requested", empty_head.to_value());
    EXPECT_TRUE(verify_all_ways(chain.rows));
    // Data holding only a call_id cannot be read as a request.
    chain.add("approval.requested", {{"call_id", "x"}});
    expect_failure(chain.rows, 3, "malformed approval request");
  }
  {
    Chain chain(m_key);
    ApprovalRequest req = chain.request("call_1", 5000);
    chain.add("approval.requested", req.to_value());
    // Signed by the phone but claiming the writer's key id: the writer is a known approver, so the
    // signature check fails rather than the lookup.
    SignedDecision forged = sign_decision(m_phone, hash_approval_request(req), Decision::Approve);
    forged.approver_key = m_key.key_id();
    chain.add("approval.decided", forged.to_value());
    expect_failure(chain.rows, 3, "bad approval signature");
    Chain malformed(m_key);
    // A decision with an unknown value cannot be read.
    malformed.add("approval.decided", {{"decision", "maybe"}});
    expect_failure(malformed.rows, 2, "malformed approval decision");
    Chain unmatched(m_key);
    unmatched.add("approval.decided",
                  sign_decision(m_key, std::string(64, 'b'), Decision::Approve).to_value());
    expect_failure(unmatched.rows, 2, "decision without a matching request");
  }
  {
    Chain chain(m_key);
    // A sign_pub that is not a valid hex key.
    chain.add("device.paired", {{"sign_pub", "zz"}, {"name", "Pixel"}});
    expect_failure(chain.rows, 2, "paired device has no key");
  }
}

TEST_F(Approvals, RotatedKeyStopsApprovingAndTheNewOneApproves) {
  SigningKey next = key_of('4');
  std::string before = request("call_1");
  // The rotation drops the old key from the approvers and adds the new one as "this device".
  m_chain.rotate_to(next);
  std::string after = request("call_2");
  decide(next, after);
  ChainResult ok = verify_all_ways(m_chain.rows);
  ASSERT_TRUE(ok) << ok.error().reason;
  EXPECT_EQ(ok->approvals.at(0).approver, "this device");
  // The old key's decision on the request from before the rotation fails, because that key is no
  // longer an approver.
  decide(m_key, before);
  expect_failure(m_chain.rows, m_chain.rows.size(), "approval by an unknown or revoked device");
}

}  // namespace
}  // namespace brenvik
