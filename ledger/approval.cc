/*
 * Reads, writes, hashes, signs and verifies approval requests and signed approval decisions.
 * Reading goes through a JsonNode, whether the input was text or a JsonValue, and each record is
 * accepted either as an object with named members or as an array of its fields in declaration
 * order. The request hash covers only to_json's canonical text behind the request tag. A decision
 * signature covers decision_digest, built from the request hash text and decision_name's word, so
 * sign_decision and verify_decision must build that digest the same way.
 */
#include "ledger/approval.h"

#include "base/hex.h"
#include "ledger/hash.h"

namespace brenvik {
namespace {

// Passed to expect_length and RecordFields::read as the expected type named in their shape errors.
constexpr std::string_view kRequestExpected = "struct ApprovalRequest";
constexpr std::string_view kDecisionExpected = "struct SignedDecision";

// Fails when the member is absent or is not a string.
Result<std::string> text_field(const RecordFields& fields, std::string_view name) {
  return TRY(fields.require(name))->as_string();
}

// An array must hold exactly nine items, in the header's field order, and each is typed by
// position. An object may only use the nine names listed.
Result<ApprovalRequest> read_request(const JsonNode& node) {
  ApprovalRequest r;
  if (node.kind == JsonNode::Kind::Array) {
    TRY(expect_length(node, 9, kRequestExpected));
    const auto& f = node.items;
    r.call_id = TRY(f[0].as_string());
    r.session = TRY(f[1].as_string());
    r.tool = TRY(f[2].as_string());
    r.args_hash = TRY(f[3].as_string());
    r.risk = TRY(f[4].as_string());
    r.nonce = TRY(f[5].as_string());
    r.expires_at = TRY(f[6].as_i64());
    r.head_seq = TRY(f[7].as_u64());
    r.head_hash = TRY(f[8].as_string());
    return r;
  }
  auto fields = TRY(RecordFields::read(node,
                                       {"call_id", "session", "tool", "args_hash", "risk", "nonce",
                                        "expires_at", "head_seq", "head_hash"},
                                       kRequestExpected));
  // Presence first, in field order, so the first missing field is the one reported.
  for (auto name : {"call_id", "session", "tool", "args_hash", "risk", "nonce", "expires_at",
                    "head_seq", "head_hash"})
    TRY(fields.require(name));
  // These require calls cannot fail after the loop above, so any error from here on is a type
  // error, reported in field order.
  r.call_id = TRY(text_field(fields, "call_id"));
  r.session = TRY(text_field(fields, "session"));
  r.tool = TRY(text_field(fields, "tool"));
  r.args_hash = TRY(text_field(fields, "args_hash"));
  r.risk = TRY(text_field(fields, "risk"));
  r.nonce = TRY(text_field(fields, "nonce"));
  r.expires_at = TRY(TRY(fields.require("expires_at"))->as_i64());
  r.head_seq = TRY(TRY(fields.require("head_seq"))->as_u64());
  r.head_hash = TRY(text_field(fields, "head_hash"));
  return r;
}

Result<Decision> read_decision(const JsonNode& node) {
  constexpr std::string_view kVariants = "expected one of `approve`, `deny`";
  // The position is passed in so that an unknown name is reported where it stands: at the string
  // itself, or at the member's name.
  auto from_name = [&](const std::string& name, JsonPosition at) -> Result<Decision> {
    if (name == "approve")
      return Decision::Approve;
    if (name == "deny")
      return Decision::Deny;
    std::string shown;
    // The name is written back as a JSON string, so quotes and control characters show escaped in
    // the message.
    write_json_string(shown, name);
    return fail(with_position("unknown variant " + shown + ", " + std::string(kVariants), at));
  };
  if (node.kind == JsonNode::Kind::String)
    return from_name(node.text, node.at);
  if (node.kind == JsonNode::Kind::Object) {
    // An object with zero members, or with two such as {"approve":null,"deny":null}, fails here
    // before any name is looked at.
    if (node.members.size() != 1)
      return tl::unexpected(node.error_here("invalid value: map with " +
                                            std::to_string(node.members.size()) +
                                            " members, expected a map with a single key"));
    const auto& member = node.members[0];
    // The name is checked before the value, so {"maybe":1} reports an unknown variant rather than
    // a type error.
    Decision d = TRY(from_name(member.name, member.at));
    // {"approve":true} fails here, because the value must be null.
    if (member.value.kind != JsonNode::Kind::Null)
      return tl::unexpected(member.value.type_error("unit variant"));
    return d;
  }
  return tl::unexpected(node.type_error("enum Decision"));
}

// An array needs exactly five items. In both forms the decision goes through read_decision, so a
// bare word and a single-key object are both accepted.
Result<SignedDecision> read_signed_decision(const JsonNode& node) {
  SignedDecision d;
  if (node.kind == JsonNode::Kind::Array) {
    TRY(expect_length(node, 5, kDecisionExpected));
    const auto& f = node.items;
    d.request_hash = TRY(f[0].as_string());
    d.decision = TRY(read_decision(f[1]));
    d.approver_key = TRY(f[2].as_string());
    d.alg = TRY(f[3].as_string());
    d.sig = TRY(f[4].as_string());
    return d;
  }
  auto fields = TRY(RecordFields::read(
      node, {"request_hash", "decision", "approver_key", "alg", "sig"}, kDecisionExpected));
  for (auto name : {"request_hash", "decision", "approver_key", "alg", "sig"})
    TRY(fields.require(name));
  d.request_hash = TRY(text_field(fields, "request_hash"));
  d.decision = TRY(read_decision(*TRY(fields.require("decision"))));
  d.approver_key = TRY(text_field(fields, "approver_key"));
  d.alg = TRY(text_field(fields, "alg"));
  d.sig = TRY(text_field(fields, "sig"));
  return d;
}

}  // namespace

// The key order set by these calls is the hashed format. Reordering or renaming a key changes
// every request hash.
std::string ApprovalRequest::to_json() const {
  std::string out;
  JsonWriter w(out);
  w.begin_object();
  w.key("call_id").string(call_id);
  w.key("session").string(session);
  w.key("tool").string(tool);
  w.key("args_hash").string(args_hash);
  w.key("risk").string(risk);
  w.key("nonce").string(nonce);
  w.key("expires_at").integer(expires_at);
  w.key("head_seq").unsigned_integer(head_seq);
  w.key("head_hash").string(head_hash);
  w.end_object();
  return out;
}

// This value is never what hash_approval_request covers; only to_json's text is.
JsonValue ApprovalRequest::to_value() const {
  return JsonValue{{"call_id", call_id},       {"session", session},   {"tool", tool},
                   {"args_hash", args_hash},   {"risk", risk},         {"nonce", nonce},
                   {"expires_at", expires_at}, {"head_seq", head_seq}, {"head_hash", head_hash}};
}

Result<ApprovalRequest> ApprovalRequest::from_json(std::string_view text) {
  return read_request(TRY(parse_json_node(text)));
}

Result<ApprovalRequest> ApprovalRequest::from_value(const JsonValue& value) {
  return read_request(JsonNode::from_value(value));
}

// Any value other than Approve gives "deny". These words are hashed into decision_digest, so
// changing one invalidates every existing signature.
std::string_view decision_name(Decision decision) {
  return decision == Decision::Approve ? "approve" : "deny";
}

Result<Decision> decision_from_value(const JsonValue& value) {
  return read_decision(JsonNode::from_value(value));
}

JsonValue SignedDecision::to_value() const {
  return JsonValue{{"request_hash", request_hash},
                   {"decision", decision_name(decision)},
                   {"approver_key", approver_key},
                   {"alg", alg},
                   {"sig", sig}};
}

Result<SignedDecision> SignedDecision::from_value(const JsonValue& value) {
  return read_signed_decision(JsonNode::from_value(value));
}

Result<SignedDecision> SignedDecision::from_json(std::string_view text) {
  return read_signed_decision(TRY(parse_json_node(text)));
}

// The tag's length includes its trailing NUL. hash_parts adds no separator, so the tag and the
// canonical text are hashed as one run of bytes, and the result is 64 hex digits.
std::string hash_approval_request(const ApprovalRequest& request) {
  return to_hex(hash_parts({kApprovalRequestTag, request.to_json()}));
}

// hash_parts adds no boundaries, so the explicit NUL byte marks where the request hash text ends
// and the decision word begins.
Digest decision_digest(std::string_view request_hash, Decision decision) {
  return hash_parts(
      {kApprovalDecisionTag, request_hash, std::string_view("\0", 1), decision_name(decision)});
}

// Only the 32-byte digest is signed. The record carries the signer's key id, the fixed algorithm
// name and the signature as hex.
SignedDecision sign_decision(const SigningKey& key, std::string_view request_hash,
                             Decision decision) {
  Digest digest = decision_digest(request_hash, decision);
  Signature sig = key.sign(as_bytes_view(digest));
  return SignedDecision{std::string(request_hash), decision, key.key_id(), "ed25519", to_hex(sig)};
}

// Every failed check returns false, and nothing returns an error. The checks run in order:
// algorithm name, key length, key id, hex decoding, signature length, then the Ed25519 check over
// a digest rebuilt from the record's own request hash and decision.
bool verify_decision(const SignedDecision& decision, std::span<const uint8_t> public_key) {
  if (decision.alg != "ed25519")
    return false;
  if (public_key.size() != 32)
    return false;
  // approver_key must equal the key id derived from the given public key, which ties the record to
  // the key it is checked against.
  if (decision.approver_key != derive_key_id(public_key.first<32>()))
    return false;
  auto sig = from_hex(decision.sig);
  if (!sig)
    return false;
  Digest digest = decision_digest(decision.request_hash, decision.decision);
  if (sig->size() != 64)
    return false;
  return verify_signature(public_key, as_bytes_view(digest), *sig);
}

}  // namespace brenvik
