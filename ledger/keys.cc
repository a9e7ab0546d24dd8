/*
 * Provides Ed25519 signing and verification through OpenSSL's raw-key interface. A SigningKey
 * holds a shared State with the seed, the OpenSSL key, the public key and the key id. Copies share
 * that State, and its destructor wipes the seed and frees the key. Keys are built from a 32-byte
 * seed, taken from hex text or from fresh randomness, and both paths wipe their local copy of the
 * seed. The key id is the first 8 bytes of SHA-256 over the public key, written as 16 hex digits.
 */
#include "ledger/keys.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "base/hex.h"
#include "base/random.h"
#include "base/result.h"
#include "base/utf8.h"
#include "ledger/hash.h"

namespace brenvik {
namespace {

// These deleters let unique_ptr release OpenSSL objects on every return path.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

tl::unexpected<Error> invalid_key_material() {
  return fail(std::string(kInvalidKeyMaterial), ErrorKind::InvalidInput);
}

}  // namespace

// This runs once the last SigningKey sharing the state is gone, and it wipes the seed before the
// memory is released.
SigningKey::State::~State() {
  OPENSSL_cleanse(seed.data(), seed.size());
  EVP_PKEY_free(pkey);
}

// If a check fails, the State's destructor still wipes the seed copied into it.
Result<SigningKey> SigningKey::from_seed(std::span<const uint8_t, 32> seed) {
  auto state = std::make_shared<State>();
  std::copy(seed.begin(), seed.end(), state->seed.begin());
  state->pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, state->seed.data(),
                                             state->seed.size());
  if (!state->pkey)
    return invalid_key_material();
  // len is in and out: it goes in as the buffer size and comes back as the number of bytes
  // written.
  size_t len = state->public_key.size();
  if (EVP_PKEY_get_raw_public_key(state->pkey, state->public_key.data(), &len) != 1 ||
      len != state->public_key.size())
    return invalid_key_material();
  state->key_id = derive_key_id(state->public_key);
  SigningKey key;
  key.m_state = std::move(state);
  return key;
}

// Ed25519 signs in one shot with no separate digest, so the digest argument is null. A failed
// signature is fatal rather than an error result.
Signature SigningKey::sign(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  Signature sig{};
  size_t len = sig.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, m_state->pkey) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      len != sig.size())
    fatal("signature operation failed");
  return sig;
}

std::string SigningKey::seed_hex() const {
  return to_hex(m_state->seed);
}

std::string derive_key_id(std::span<const uint8_t, 32> public_key) {
  Digest digest = hash_parts({as_bytes_view(public_key)});
  // 8 of the 32 digest bytes give 16 hex digits.
  return to_hex(std::span<const uint8_t>(digest.data(), 8));
}

Result<SigningKey> parse_signing_key(std::string_view text) {
  std::array<uint8_t, 32> seed{};
  // Surrounding white space is trimmed before decoding.
  bool ok = decode_hex_into(trim_white_space(text), seed);
  if (!ok) {
    // The buffer is wiped on failure too, because a partial decode may already have written seed
    // bytes into it.
    OPENSSL_cleanse(seed.data(), seed.size());
    return invalid_key_material();
  }
  auto key = SigningKey::from_seed(seed);
  OPENSSL_cleanse(seed.data(), seed.size());
  return key;
}

Result<SigningKey> generate_signing_key() {
  std::array<uint8_t, 32> seed{};
  // A randomness failure is reported as an Io error, not as invalid input.
  if (!fill_random(seed))
    return fail(std::string(kRandomnessUnavailable), ErrorKind::Io);
  auto key = SigningKey::from_seed(seed);
  OPENSSL_cleanse(seed.data(), seed.size());
  return key;
}

std::optional<PublicKey> decode_key_hex(std::string_view text) {
  return from_hex_exact<32>(text);
}

bool verify_signature(std::span<const uint8_t> public_key, std::string_view message,
                      std::span<const uint8_t> signature) {
  // Wrong sizes are rejected before OpenSSL sees them, and every later failure also gives false.
  if (public_key.size() != 32 || signature.size() != 64)
    return false;
  std::unique_ptr<EVP_PKEY, PkeyFree> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!key)
    return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

}  // namespace brenvik
