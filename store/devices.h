#pragma once

// Paired phones: pairing and revocation (each a signed ledger event in the same transaction as
// the row change), listing, finding a phone by its Noise key, and an approver's public key.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"
#include "ledger/keys.h"
#include "store/store.h"
#include "store/store_error.h"

namespace brenvik {

struct Device {
  std::string key_id;     // key id of the phone's signing key: its identifier
  std::string sign_pub;   // Ed25519 public key, hex, as given at pairing
  std::string noise_pub;  // Noise static public key, hex, as given at pairing
  std::string name;
  bool revoked = false;

  // {key_id, name, noise_pub, revoked, sign_pub}, written in name order.
  JsonValue to_value() const;
  bool operator==(const Device&) const = default;
};

// ---- Steps (see store/store.h) ----

// sign_pub must be 64 hex digits of either case and not this computer's own key (else InvalidState
// "bad signing key", nothing written); records kind::kDevicePaired and the row together. A key id
// or Noise key already in the table, revoked or not, is refused by the database.
Result<Device> pair_device(StoreTransaction& tx, std::string_view name, std::string_view sign_pub,
                           std::string_view noise_pub);

// Records kind::kDeviceRevoked; NotFound "paired device {key_id}" when no unrevoked device has it.
Result<void> revoke_device(StoreTransaction& tx, std::string_view key_id);

// Whose decisions count: this computer's own public key for its own key id, else the stored key
// of an unrevoked paired device; nothing for anyone else or for a stored key that is not 32 bytes
// of hex. As a step, a decision is judged against the devices as they stand when it is recorded.
Result<std::optional<PublicKey>> approver_public_key(StoreTransaction& tx, std::string_view key_id);

// ---- The same, each in a transaction of its own ----

Result<Device> pair_device(Store& store, std::string_view name, std::string_view sign_pub,
                           std::string_view noise_pub);
Result<void> revoke_device(Store& store, std::string_view key_id);
// No lock is taken for this computer's own key id.
Result<std::optional<PublicKey>> approver_public_key(Store& store, std::string_view key_id);

// ---- Reads ----

// Every device in order of pairing, revoked ones included.
Result<std::vector<Device>> list_devices(Store& store);

// The unrevoked device whose Noise key is exactly this text (same letter case), or nothing.
Result<std::optional<Device>> find_device_by_noise_key(Store& store, std::string_view noise_pub);

}  // namespace brenvik
