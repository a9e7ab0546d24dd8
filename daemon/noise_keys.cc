#include "daemon/noise_keys.h"

#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <string>

#include "base/hex.h"

namespace brenvik::daemon {
namespace {

constexpr std::string_view kPrivateKey = "noise_private";
constexpr std::string_view kPublicKey = "noise_public";

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

StoreResult<std::optional<std::string>> read_meta(StoreTransaction& tx, std::string_view key) {
  auto stmt = TRY(tx.conn().cached("SELECT value FROM meta WHERE key = ?"));
  TRY(stmt.bind_text(1, key));
  if (!TRY(stmt.step()))
    return std::optional<std::string>();
  return std::optional<std::string>(stmt.column_text(0));
}

StoreResult<void> write_meta(StoreTransaction& tx, std::string_view key, std::string_view value) {
  auto stmt =
      TRY(tx.conn().cached("INSERT INTO meta(key, value) VALUES (?,?) "
                           "ON CONFLICT(key) DO UPDATE SET value = excluded.value"));
  TRY(stmt.bind_text(1, key));
  TRY(stmt.bind_text(2, value));
  TRY(stmt.run());
  return {};
}

Result<std::vector<uint8_t>> decode(std::string_view name, const std::string& text) {
  auto bytes = from_hex(text);
  if (!bytes)
    return fail("the stored " + std::string(name) + " is not valid hex", ErrorKind::InvalidInput);
  return *bytes;
}

}  // namespace

Result<NoiseKeyPair> generate_noise_keypair() {
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
  if (!key)
    return fail("cannot make a Noise key pair");
  NoiseKeyPair pair;
  pair.private_key.resize(32);
  pair.public_key.resize(32);
  size_t private_len = pair.private_key.size();
  size_t public_len = pair.public_key.size();
  if (EVP_PKEY_get_raw_private_key(key.get(), pair.private_key.data(), &private_len) != 1 ||
      EVP_PKEY_get_raw_public_key(key.get(), pair.public_key.data(), &public_len) != 1 ||
      private_len != 32 || public_len != 32)
    return fail("cannot make a Noise key pair");
  return pair;
}

Result<NoiseKeyPair> load_noise_keys(Store& store) {
  auto pair = store.write([&](StoreTransaction& tx) -> StoreResult<NoiseKeyPair> {
    auto private_hex = TRY(read_meta(tx, kPrivateKey));
    auto public_hex = TRY(read_meta(tx, kPublicKey));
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
    return tl::unexpected(Error(pair.error()));
  return *std::move(pair);
}

}  // namespace brenvik::daemon
