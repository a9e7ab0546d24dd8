#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json_writer.h"
#include "base/result.h"
#include "ledger/hash.h"
#include "ledger/keys.h"

namespace brenvik {

// Hashed in front of every event body: "brenvik.ledger.v1" and a NUL byte.
inline constexpr std::string_view kLedgerTag{"brenvik.ledger.v1\0", 18};

inline constexpr std::string_view kActorHuman = "human";
inline constexpr std::string_view kActorAgent = "agent";
inline constexpr std::string_view kActorSystem = "system";

// The prev of the first event: 64 zeros.
inline constexpr std::string_view kGenesisPrev =
    "0000000000000000000000000000000000000000000000000000000000000000";

// Who appended an event ("human", "agent" or "system") and the key id that signs it.
struct Actor {
  std::string t;
  std::string key;
  bool operator==(const Actor&) const = default;
};

// The signed body of one ledger event, written with its members in this order.
struct EventBody {
  uint32_t v = 1;
  uint64_t seq = 0;
  int64_t ts = 0;
  std::optional<std::string> session;
  std::string kind;
  Actor actor;
  std::string prev;
  JsonValue data;
  bool operator==(const EventBody&) const = default;
};

struct SealedEvent {
  std::string body;  // the exact bytes that are stored, hashed and signed
  Signature sig{};
  std::string key_id;
  uint64_t seq = 0;
  Digest hash{};
};

// The compact body bytes: members in declaration order, data with sorted members.
std::string write_event_body(const EventBody& body);

// SHA-256 of the ledger tag followed by the body bytes.
Digest event_hash(std::string_view body_bytes);

// Writes, hashes and signs (the signature covers the 32 hash bytes). Checks nothing it is given.
SealedEvent seal_event(const EventBody& body, const SigningKey& key);

// Reads a body from JSON text (or the same bytes): members in any order, unknown ones skipped,
// session optional or null, the other seven required; also the eight values as an array.
Result<EventBody> read_event_body(std::string_view text);
Result<EventBody> read_event_body(std::span<const uint8_t> bytes);

}  // namespace brenvik
