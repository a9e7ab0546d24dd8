#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/result.h"
#include "ledger/hash.h"
#include "ledger/keys.h"

namespace brenvik {

// "brenvik.approval.request.v1" and a NUL byte, in front of the canonical request text.
inline constexpr std::string_view kApprovalRequestTag{"brenvik.approval.request.v1\0", 28};
// "brenvik.approval.decision.v1" and a NUL byte, in front of the decision digest's input.
inline constexpr std::string_view kApprovalDecisionTag{"brenvik.approval.decision.v1\0", 29};

// What a human is asked to approve. The field order is part of the hashed format.
struct ApprovalRequest {
  std::string call_id;
  std::string session;
  std::string tool;
  std::string args_hash;
  std::string risk;
  std::string nonce;
  int64_t expires_at = 0;
  uint64_t head_seq = 0;
  std::string head_hash;

  // The canonical compact text, fields in declaration order: what the request hash covers.
  std::string to_json() const;
  // The nine members as an object value (written sorted, as event data is).
  JsonValue to_value() const;
  // From JSON text, where a member given twice is an error.
  static Result<ApprovalRequest> from_json(std::string_view text);
  // From an object value or an array of the nine fields in order.
  static Result<ApprovalRequest> from_value(const JsonValue& value);

  bool operator==(const ApprovalRequest&) const = default;
};

enum class Decision { Approve, Deny };

std::string_view decision_name(Decision decision);
// "approve" or "deny", or an object with exactly one of them as its name and null as its value.
Result<Decision> decision_from_value(const JsonValue& value);

// An approval decision signed by a device key; only the decision digest is signed.
struct SignedDecision {
  std::string request_hash;
  Decision decision = Decision::Deny;
  std::string approver_key;
  std::string alg;
  std::string sig;

  JsonValue to_value() const;
  // From an object (read member by member) or an array of the five fields in order.
  static Result<SignedDecision> from_value(const JsonValue& value);
  // From JSON text, where a member given twice is also an error.
  static Result<SignedDecision> from_json(std::string_view text);

  bool operator==(const SignedDecision&) const = default;
};

// The request hash: SHA-256 of the request tag and the canonical text, as lowercase hex.
std::string hash_approval_request(const ApprovalRequest& request);

// SHA-256 of the decision tag, the request hash text as held, a NUL byte and the decision word.
Digest decision_digest(std::string_view request_hash, Decision decision);

SignedDecision sign_decision(const SigningKey& key, std::string_view request_hash,
                             Decision decision);

// True only when alg, approver key, hex signature and the Ed25519 check all pass. Never fails.
bool verify_decision(const SignedDecision& decision, std::span<const uint8_t> public_key);

}  // namespace brenvik
