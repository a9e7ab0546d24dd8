/*
 * Keeps one Noise static key pair in the store's meta table as hex text. load_noise_keys reads
 * both halves inside one write transaction and, when either is absent, generates a new pair and
 * writes both halves before that transaction ends. read_meta and write_meta each handle a single
 * meta key, and decode turns stored hex back into a fixed-size key.
 */
#include "daemon/noise_keys.h"

#include <algorithm>
#include <optional>
#include <string>

#include "base/hex.h"

namespace brenvik::daemon {
namespace {

constexpr std::string_view kPrivateKey = "noise_private";
constexpr std::string_view kPublicKey = "noise_public";

// A missing row gives an empty optional rather than an error, so the caller can tell an absent
// half from a failed read.
Result<std::optional<std::string>> read_meta(StoreTransaction& tx, std::string_view key) {
  auto stmt = TRY(tx.conn().cached("SELECT value FROM meta WHERE key = ?"));
  TRY(stmt.bind_text(1, key));
  if (!TRY(stmt.step()))
    return std::optional<std::string>();
  return std::optional<std::string>(stmt.column_text(0));
}

// An existing row for the key is overwritten, so writing a fresh pair also replaces a lone
// surviving half.
Result<void> write_meta(StoreTransaction& tx, std::string_view key, std::string_view value) {
  auto stmt =
      TRY(tx.conn().cached("INSERT INTO meta(key, value) VALUES (?,?) "
                           "ON CONFLICT(key) DO UPDATE SET value = excluded.value"));
  TRY(stmt.bind_text(1, key));
  TRY(stmt.bind_text(2, value));
  TRY(stmt.run());
  return {};
}

// name only goes into the error text. For example, 64 hex characters give 32 bytes and pass, while
// 62 characters give 31 bytes and fail.
Result<NoiseKey> decode(std::string_view name, const std::string& text) {
  auto bytes = from_hex(text);
  if (!bytes)
    return fail("the stored " + std::string(name) + " is not valid hex", ErrorKind::InvalidInput);
  if (bytes->size() != kNoiseKeySize)
    return fail("the stored " + std::string(name) + " is not a 32-byte key",
                ErrorKind::InvalidInput);
  NoiseKey key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

}  // namespace

Result<NoiseKeyPair> load_noise_keys(Store& store) {
  auto pair = store.write([&](StoreTransaction& tx) -> Result<NoiseKeyPair> {
    auto private_hex = TRY(read_meta(tx, kPrivateKey));
    auto public_hex = TRY(read_meta(tx, kPublicKey));
    // A stored pair is returned as it was read; its public half is not derived again from the
    // private half.
    if (private_hex && public_hex) {
      NoiseKeyPair stored;
      stored.private_key = TRY(decode(kPrivateKey, *private_hex));
      stored.public_key = TRY(decode(kPublicKey, *public_hex));
      return stored;
    }
    // A lone half is replaced together with a new partner.
    NoiseKeyPair fresh = TRY(generate_noise_keypair());
    TRY(write_meta(tx, kPrivateKey, to_hex(fresh.private_key)));
    TRY(write_meta(tx, kPublicKey, to_hex(fresh.public_key)));
    return fresh;
  });
  if (!pair)
    return tl::unexpected(pair.error());
  return *std::move(pair);
}

}  // namespace brenvik::daemon
