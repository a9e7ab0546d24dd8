#pragma once

// This computer's Noise static key pair (Curve25519) for the phone channel, kept in the store's
// meta values "noise_private" and "noise_public" as lowercase hex.

#include "base/result.h"
#include "daemon/noise.h"
#include "store/store.h"

namespace brenvik::daemon {

// The stored pair, or a fresh one stored in its place when either half is missing. Reading and
// writing happen in one write transaction, so that two processes starting on one new data home
// end with one matching pair. A stored value that is not a 32-byte key in hex fails.
Result<NoiseKeyPair> load_noise_keys(Store& store);

}  // namespace brenvik::daemon
