#pragma once

// This computer's Noise static key pair (Curve25519) for the phone channel, kept in the store's
// meta values "noise_private" and "noise_public" as lowercase hex.

#include <cstdint>
#include <vector>

#include "base/result.h"
#include "store/store.h"

namespace brenvik::daemon {

struct NoiseKeyPair {
  std::vector<uint8_t> private_key;  // 32 bytes when generated here
  std::vector<uint8_t> public_key;
};

// A fresh X25519 key pair from the operating system's random source.
Result<NoiseKeyPair> generate_noise_keypair();

// The stored pair, or a fresh one stored in its place when either half is missing. Reading and
// writing happen in one write transaction, so that two processes starting on one new data home
// end with one matching pair. A stored value that is not hex fails; lengths are not checked.
Result<NoiseKeyPair> load_noise_keys(Store& store);

}  // namespace brenvik::daemon
