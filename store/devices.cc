/*
 * Keeps the paired phones. pair_device and revoke_device each append a signed ledger event inside
 * the caller's transaction along with the row change, so event and row are written together.
 * Listing and look-up by Noise key read the devices table in pairing order. approver_public_key
 * decides whose signatures count, checking this computer's own key id before it looks at the
 * table. Each Store overload runs its step in a write, snapshot or read of its own.
 */
#include "store/devices.h"

#include "base/shown_value.h"
#include "ledger/event.h"
#include "ledger/event_kinds.h"
#include "store/append.h"

namespace brenvik {
namespace {

// read_device depends on this column order: four text columns, then revoked_seq, which is only
// tested for null. Ordering by paired_seq lists devices in the order their pairing events were
// appended.
constexpr std::string_view kDeviceColumns =
    "SELECT key_id, sign_pub, noise_pub, name, revoked_seq FROM devices ORDER BY paired_seq";

// If any of the first four columns is not stored as text, this returns an SQL error, so a damaged
// row fails the whole listing instead of producing a device.
Result<Device> read_device(sql::Statement& row) {
  for (int column = 0; column < 4; ++column)
    if (row.column_type(column) != sql::ColumnType::Text)
      return tl::unexpected(
          Error(sql::SqlError{1, "invalid column type for a device's text field"}));
  // A device is revoked exactly when revoked_seq is set. The seq itself is not kept in the Device.
  return Device{row.column_text(0), row.column_text(1), row.column_text(2), row.column_text(3),
                row.column_type(4) != sql::ColumnType::Null};
}

}  // namespace

JsonValue Device::to_value() const {
  return JsonValue{{"key_id", key_id},
                   {"sign_pub", sign_pub},
                   {"noise_pub", noise_pub},
                   {"name", name},
                   {"revoked", revoked}};
}

Result<Device> pair_device(StoreTransaction& tx, std::string_view name, std::string_view sign_pub,
                           std::string_view noise_pub) {
  // The key must decode before anything is written. A malformed key and this computer's own key
  // give the same "bad signing key" error.
  auto public_key = decode_key_hex(sign_pub);
  if (!public_key)
    return tl::unexpected(state_error("bad signing key"));
  // The id is derived from the decoded bytes, not from the text. Two spellings of one key,
  // upper-case and lower-case hex, get the same id, so the second pairing collides in the table.
  std::string key_id = derive_key_id(*public_key);
  // This computer's own key already approves as "this device": a pairing under its key id would
  // rename it in the verified chain, and revoking that pairing would make every later decision of
  // this computer fail verification while the store still accepted it.
  if (key_id == tx.key().key_id())
    return tl::unexpected(state_error("bad signing key"));
  JsonValue data = {{"alg", "ed25519"},
                    {"key_id", key_id},
                    {"name", name},
                    {"noise_pub", noise_pub},
                    {"sign_pub", sign_pub}};
  // The event is appended first because its seq becomes the row's paired_seq. An insert that the
  // database refuses then fails the step after the event was already appended in this same
  // transaction.
  auto event = TRY(append_in_transaction(tx, std::nullopt, kind::kDevicePaired, kActorHuman, data));
  auto insert = TRY(tx.conn().prepare(
      "INSERT INTO devices(key_id, sign_pub, noise_pub, name, paired_seq) VALUES (?,?,?,?,?)"));
  TRY(insert.bind_text(1, key_id));
  TRY(insert.bind_text(2, sign_pub));
  TRY(insert.bind_text(3, noise_pub));
  TRY(insert.bind_text(4, name));
  TRY(insert.bind_u64(5, event.seq));
  TRY(insert.run());
  // The returned strings are exactly as given, not normalized. A fresh pairing is never revoked.
  return Device{key_id, std::string(sign_pub), std::string(noise_pub), std::string(name), false};
}

// The arguments name the devices table, its key column, the revoked_seq column that closing sets,
// the key, and the label shown in the NotFound text.
Result<void> revoke_device(StoreTransaction& tx, std::string_view key_id) {
  return append_closing_event(
      tx, {"devices", "key_id", "revoked_seq", key_id, "paired device " + shown_value(key_id)},
      kind::kDeviceRevoked, JsonValue{{"key_id", key_id}});
}

Result<std::optional<PublicKey>> approver_public_key(StoreTransaction& tx,
                                                     std::string_view key_id) {
  // This computer's own key id is answered from the signing key itself, never from the table,
  // because pair_device refuses to store that id.
  if (key_id == tx.key().key_id())
    return std::optional<PublicKey>(tx.key().public_key());
  // Only unrevoked rows count. A decision checked in the same transaction as a revocation
  // therefore already finds the device gone.
  auto stmt = TRY(
      tx.conn().prepare("SELECT sign_pub FROM devices WHERE key_id = ? AND revoked_seq IS NULL"));
  TRY(stmt.bind_text(1, key_id));
  // An unknown or revoked key id gives an empty optional, not an error.
  if (!TRY(stmt.step()))
    return std::optional<PublicKey>();
  return decode_key_hex(stmt.column_text(0));
}

Result<Device> pair_device(Store& store, std::string_view name, std::string_view sign_pub,
                           std::string_view noise_pub) {
  return store.write(
      [&](StoreTransaction& tx) { return pair_device(tx, name, sign_pub, noise_pub); });
}

Result<void> revoke_device(Store& store, std::string_view key_id) {
  return store.write([&](StoreTransaction& tx) { return revoke_device(tx, key_id); });
}

Result<std::optional<PublicKey>> approver_public_key(Store& store, std::string_view key_id) {
  // Checking the own key id before the snapshot means no lock is taken for it. Any other id goes
  // through the transaction step.
  if (key_id == store.key_id())
    return std::optional<PublicKey>(store.signing_key().public_key());
  return store.snapshot([&](StoreTransaction& tx) { return approver_public_key(tx, key_id); });
}

Result<std::vector<Device>> list_devices(Store& store) {
  return store.read([&](sql::Connection& conn) -> Result<std::vector<Device>> {
    auto stmt = TRY(conn.prepare(kDeviceColumns));
    std::vector<Device> devices;
    while (TRY(stmt.step()))
      devices.push_back(TRY(read_device(stmt)));
    return devices;
  });
}

// Every device is listed first and then filtered in memory. The comparison is exact text, so a
// Noise key written in another letter case does not match. The first unrevoked match in pairing
// order wins.
Result<std::optional<Device>> find_device_by_noise_key(Store& store, std::string_view noise_pub) {
  auto devices = TRY(list_devices(store));
  for (auto& device : devices)
    if (!device.revoked && device.noise_pub == noise_pub)
      return std::optional<Device>(std::move(device));
  return std::optional<Device>();
}

}  // namespace brenvik
