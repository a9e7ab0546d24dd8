#pragma once

// Verification of a whole ledger: hashes, links, sequence, writer signatures, key rotation,
// paired and revoked approvers, and the approval requests and decisions recorded in it.

#include <cstdint>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "base/work_queue.h"
#include "ledger/approval.h"
#include "ledger/hash.h"

namespace brenvik {

// One ledger row exactly as stored.
struct LedgerRow {
  uint64_t seq = 0;
  std::string body;  // the stored body bytes
  Digest hash{};     // 32 zero bytes when the stored hash was not 32 bytes long
  std::vector<uint8_t> sig;
  std::string key_id;
};

// An approval decision of the chain that passed every check.
struct VerifiedApproval {
  std::string call_id;       // from the matching request
  std::string approver_key;  // the decision's approver key id
  std::string approver;      // "this device" for the writer key, else the paired device's name
  uint64_t seq = 0;          // the decision event's seq
  Decision decision = Decision::Deny;
  bool operator==(const VerifiedApproval&) const = default;
};

// A chain that passed.
struct ChainReport {
  std::string head;    // hash of the last event, 64 lowercase hex
  std::string writer;  // key id of the writer key after the last event
  std::vector<VerifiedApproval> approvals;
  uint64_t events = 0;    // seq of the last event, which is the number of events
  uint64_t head_seq = 0;  // the same seq again
  bool operator==(const ChainReport&) const = default;
};

// The first failure: the failing row's seq (1 for the genesis failures, 0 for an empty ledger
// or a ledger that could not be read) and the reason.
struct ChainError {
  uint64_t seq = 0;
  std::string reason;
  bool operator==(const ChainError&) const = default;
};

using ChainResult = tl::expected<ChainReport, ChainError>;

// Verifies the rows of a whole ledger, in ascending seq order, in one pass, and names the first
// failure with one of these reasons: "sequence gap: expected N", "hash mismatch",
// "unparseable body: <reader's error>", "body seq differs from row seq",
// "broken link to previous event", "first event is not genesis", "genesis has no public key",
// "event written by an unknown key", "bad writer signature", "key rotation names no new key",
// "paired device has no key", "malformed approval request",
// "approval request names a head not in this chain", "malformed approval decision",
// "decision without a matching request", "approval by an unknown or revoked device",
// "bad approval signature", "approval recorded after the request expired", "empty ledger".
//
// The row-local work (hashing, reading bodies, checking writer signatures) is posted to `queue`
// when one is given, else done on the calling thread; the answer is exactly that of checking the
// rows one by one in order, whatever the queue, its threads and its capacity.
ChainResult verify_chain(std::vector<LedgerRow> rows, WorkQueue* queue = nullptr);

}  // namespace brenvik
