#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace brenvik {

using PublicKey = std::array<uint8_t, 32>;
using Signature = std::array<uint8_t, 64>;

// A key that cannot be made fails with "invalid key material" (InvalidInput) or, when the
// operating system gives no random bytes, "randomness unavailable" (Io).
inline constexpr std::string_view kInvalidKeyMaterial = "invalid key material";
inline constexpr std::string_view kRandomnessUnavailable = "randomness unavailable";

// An Ed25519 key: a 32-byte seed and the public key derived from it (RFC 8032). Read-only once
// made, so one key may sign from several threads. The seed is wiped when the last copy goes.
class SigningKey {
 public:
  static Result<SigningKey> from_seed(std::span<const uint8_t, 32> seed);

  const PublicKey& public_key() const { return m_state->public_key; }
  const std::string& key_id() const { return m_state->key_id; }

  // Pure Ed25519 over the message; aborts with "signature operation failed" should OpenSSL fail.
  Signature sign(std::string_view message) const;

  // The text form of the key file: the seed as 64 lowercase hex digits.
  std::string seed_hex() const;

 private:
  SigningKey() = default;

  struct State {
    std::array<uint8_t, 32> seed{};
    PublicKey public_key{};
    std::string key_id;
    EVP_PKEY* pkey = nullptr;
    ~State();
  };
  std::shared_ptr<const State> m_state;
};

// The first 8 bytes of SHA-256 of the public key, as 16 lowercase hex digits.
std::string derive_key_id(std::span<const uint8_t, 32> public_key);

// 64 hex digits (either case) with white space around them → key; else kInvalidKeyMaterial.
Result<SigningKey> parse_signing_key(std::string_view text);

// A new key from the operating system's random source.
Result<SigningKey> generate_signing_key();

// Exactly 64 hex digits (either case, no trimming) → 32 bytes; else nothing.
std::optional<PublicKey> decode_key_hex(std::string_view text);

// RFC 8032 Ed25519 check: canonical S, cofactorless equation, small-order points not refused.
// Never fails: malformed keys or signatures give false.
bool verify_signature(std::span<const uint8_t> public_key, std::string_view message,
                      std::span<const uint8_t> signature);

}  // namespace brenvik
