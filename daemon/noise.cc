/*
 * Implements the Noise XK pattern over X25519, ChaCha20-Poly1305 and BLAKE2s on OpenSSL. Free
 * helpers supply hashing, HMAC, the two-output HKDF and the DH exchange. NoiseCipher holds one
 * direction's key and nonce and seals or opens single messages. NoiseHandshake::State keeps the
 * chaining key, the transcript hash and the keys learned so far. It passes through three messages
 * whose order my_turn enforces. split then derives a send and receive NoiseCipher from the final
 * chaining key. Secret bytes are zeroed with OPENSSL_cleanse once they are no longer needed.
 */
#include "daemon/noise.h"

#include <openssl/crypto.h>
#include <openssl/hmac.h>

#include <cstring>
#include <limits>

#include "base/random.h"

namespace brenvik {

namespace {

// The BLAKE2s-256 digest length; a digest of any other length counts as a failure.
constexpr size_t kHashSize = 32;
constexpr size_t kBlockSize = 64;  // BLAKE2s block, the HMAC pad length

// Deleters for unique_ptr, so that OpenSSL objects are freed on every early return through TRY.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Looked up once and kept; the function-local static makes the first call's initialization
// thread-safe.
const EVP_MD* blake2s() {
  static const EVP_MD* md = EVP_blake2s256();
  return md;
}

const EVP_CIPHER* chacha() {
  static const EVP_CIPHER* cipher = EVP_chacha20_poly1305();
  return cipher;
}

// OPENSSL_cleanse is used because a plain memset of memory about to die may be dropped by the
// optimizer.
template <size_t N>
void wipe(std::array<uint8_t, N>& bytes) {
  OPENSSL_cleanse(bytes.data(), bytes.size());
}

// Hashes the concatenation of the parts; an empty part adds nothing and is skipped.
Result<NoiseKey> blake2s_hash(std::initializer_list<std::span<const uint8_t>> parts) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), blake2s(), nullptr) != 1)
    return fail("cannot start BLAKE2s");
  for (auto part : parts)
    if (!part.empty() && EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1)
      return fail("cannot hash with BLAKE2s");
  NoiseKey out{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), out.data(), &length) != 1 || length != kHashSize)
    return fail("cannot hash with BLAKE2s");
  return out;
}

// HMAC-BLAKE2s, written out so that it needs no MAC provider lookup.
Result<NoiseKey> hmac(std::span<const uint8_t> key,
                      std::initializer_list<std::span<const uint8_t>> data) {
  // A key longer than the 64-byte block is hashed first; a shorter one is zero-padded. For
  // example, a 32-byte chaining key fills bytes 0 to 31, and bytes 32 to 63 stay zero.
  std::array<uint8_t, kBlockSize> block{};
  if (key.size() > kBlockSize) {
    auto hashed = TRY(blake2s_hash({key}));
    std::memcpy(block.data(), hashed.data(), hashed.size());
  } else if (!key.empty()) {
    std::memcpy(block.data(), key.data(), key.size());
  }
  std::array<uint8_t, kBlockSize> inner_pad{}, outer_pad{};
  for (size_t i = 0; i < kBlockSize; ++i) {
    inner_pad[i] = block[i] ^ 0x36;
    outer_pad[i] = block[i] ^ 0x5c;
  }
  wipe(block);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), blake2s(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), inner_pad.data(), inner_pad.size()) != 1)
    return fail("cannot compute HMAC-BLAKE2s");
  for (auto part : data)
    if (!part.empty() && EVP_DigestUpdate(ctx.get(), part.data(), part.size()) != 1)
      return fail("cannot compute HMAC-BLAKE2s");
  NoiseKey inner{};
  unsigned int length = 0;
  // The inner hash H(ipad || data); the outer one below is H(opad || inner).
  if (EVP_DigestFinal_ex(ctx.get(), inner.data(), &length) != 1)
    return fail("cannot compute HMAC-BLAKE2s");
  auto out = blake2s_hash({outer_pad, inner});
  wipe(inner_pad);
  wipe(outer_pad);
  wipe(inner);
  return out;
}

// HKDF with two outputs: (ck, k) from the chaining key and the input key material.
Result<std::pair<NoiseKey, NoiseKey>> hkdf2(const NoiseKey& chaining_key,
                                            std::span<const uint8_t> input) {
  // temp = HMAC(ck, input); first = HMAC(temp, 0x01); second = HMAC(temp, first || 0x02). split
  // passes an empty input.
  auto temp = TRY(hmac(chaining_key, {input}));
  const uint8_t one = 0x01, two = 0x02;
  auto first = TRY(hmac(temp, {std::span<const uint8_t>(&one, 1)}));
  auto second = TRY(hmac(temp, {first, std::span<const uint8_t>(&two, 1)}));
  wipe(temp);
  return std::pair{first, second};
}

// The length is checked here so that a wrong-sized key fails with InvalidInput before OpenSSL sees
// it.
Result<Pkey> private_pkey(std::span<const uint8_t> private_key) {
  if (private_key.size() != kNoiseKeySize)
    return fail("a Noise key must be 32 bytes", ErrorKind::InvalidInput);
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(),
                                        private_key.size()));
  if (!key)
    return fail("cannot read the X25519 private key");
  return key;
}

Result<NoiseKey> public_of(EVP_PKEY* key) {
  NoiseKey out{};
  size_t length = out.size();
  if (EVP_PKEY_get_raw_public_key(key, out.data(), &length) != 1 || length != out.size())
    return fail("cannot derive the X25519 public key");
  return out;
}

// X25519; an all-zero result (a low-order peer key) is refused by OpenSSL and fails here.
Result<NoiseKey> dh(std::span<const uint8_t> private_key, const NoiseKey& peer_public) {
  auto mine = TRY(private_pkey(private_key));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(),
                                        peer_public.size()));
  if (!peer)
    return fail("cannot read the peer's X25519 key");
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(mine.get(), nullptr));
  NoiseKey out{};
  size_t length = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), out.data(), &length) != 1 || length != out.size())
    return fail("the X25519 exchange failed");
  return out;
}

}  // namespace

// The private key is 32 random bytes, and the public key is derived from it by OpenSSL.
Result<NoiseKeyPair> generate_noise_keypair() {
  NoiseKeyPair pair;
  TRY(fill_random(pair.private_key));
  pair.public_key = TRY(noise_public_key(pair.private_key));
  return pair;
}

Result<NoiseKey> noise_public_key(std::span<const uint8_t> private_key) {
  auto key = TRY(private_pkey(private_key));
  return public_of(key.get());
}

// ---- NoiseCipher ----

NoiseCipher::NoiseCipher() = default;
// The source ends keyless with its key bytes zeroed and m_ctx empty; m_keyed_for -1 makes its next
// start build and fully key a new context.
NoiseCipher::NoiseCipher(NoiseCipher&& other) noexcept
    : m_ctx(std::move(other.m_ctx)),
      m_key(other.m_key),
      m_has_key(other.m_has_key),
      m_keyed_for(other.m_keyed_for),
      m_nonce(other.m_nonce) {
  wipe(other.m_key);
  other.m_has_key = false;
  other.m_keyed_for = -1;
}
NoiseCipher& NoiseCipher::operator=(NoiseCipher&& other) noexcept {
  if (this != &other) {
    m_ctx = std::move(other.m_ctx);
    m_key = other.m_key;
    m_has_key = other.m_has_key;
    m_keyed_for = other.m_keyed_for;
    m_nonce = other.m_nonce;
    wipe(other.m_key);
    other.m_has_key = false;
    other.m_keyed_for = -1;
  }
  return *this;
}
NoiseCipher::~NoiseCipher() {
  wipe(m_key);
}

// Resets the nonce to 0 and m_keyed_for to -1, so the next start re-keys the context even for the
// same direction.
void NoiseCipher::set_key(std::span<const uint8_t, kNoiseKeySize> key) {
  std::memcpy(m_key.data(), key.data(), key.size());
  m_has_key = true;
  m_keyed_for = -1;
  m_nonce = 0;
}

// Prepares the context for one message. The 12-byte IV is four zero bytes and then the nonce
// little-endian: nonce 1 gives iv[4] = 1 with the rest zero. A full init happens only when the
// direction differs from the keyed one; otherwise only the IV is replaced.
Result<void> NoiseCipher::start(int encrypting) {
  // The nonce 2^64-1 is reserved; running out ends the channel rather than reusing one.
  if (m_nonce == std::numeric_limits<uint64_t>::max())
    return fail("the Noise nonce is used up");
  uint8_t iv[12] = {};
  for (int i = 0; i < 8; ++i)
    iv[4 + i] = static_cast<uint8_t>(m_nonce >> (8 * i));
  if (!m_ctx) {
    m_ctx.reset(EVP_CIPHER_CTX_new());
    if (!m_ctx)
      return fail("cannot make a cipher context");
  }
  if (m_keyed_for != encrypting) {
    if (EVP_CipherInit_ex(m_ctx.get(), chacha(), nullptr, m_key.data(), iv, encrypting) != 1)
      return fail("cannot start ChaCha20-Poly1305");
    m_keyed_for = encrypting;
  } else if (EVP_CipherInit_ex(m_ctx.get(), nullptr, nullptr, nullptr, iv, encrypting) != 1) {
    return fail("cannot start ChaCha20-Poly1305");
  }
  return {};
}

Result<size_t> NoiseCipher::encrypt(std::span<const uint8_t> ad, std::span<const uint8_t> plaintext,
                                    uint8_t* out) {
  // With no key yet (before the handshake's first mix_key), this copies bytes unchanged and adds
  // no tag; memmove allows out to overlap the input.
  if (!m_has_key) {
    if (!plaintext.empty())
      std::memmove(out, plaintext.data(), plaintext.size());
    return plaintext.size();
  }
  // OpenSSL takes lengths as int, so larger inputs are refused rather than truncated.
  if (plaintext.size() > static_cast<size_t>(std::numeric_limits<int>::max()))
    return fail("message too large");
  TRY(start(1));
  int length = 0;
  // Additional data goes in through an update with a null output buffer.
  if (!ad.empty() &&
      EVP_CipherUpdate(m_ctx.get(), nullptr, &length, ad.data(), static_cast<int>(ad.size())) != 1)
    return fail("encryption failed");
  int written = 0;
  if (!plaintext.empty() && EVP_CipherUpdate(m_ctx.get(), out, &written, plaintext.data(),
                                             static_cast<int>(plaintext.size())) != 1)
    return fail("encryption failed");
  int tail = 0;
  if (EVP_CipherFinal_ex(m_ctx.get(), out + written, &tail) != 1)
    return fail("encryption failed");
  size_t body = static_cast<size_t>(written + tail);
  // The 16-byte tag follows the body, so out must have room for the plaintext plus kNoiseTagSize.
  if (EVP_CIPHER_CTX_ctrl(m_ctx.get(), EVP_CTRL_AEAD_GET_TAG, kNoiseTagSize, out + body) != 1)
    return fail("encryption failed");
  // The nonce advances only after a full success; a failed call leaves it unchanged.
  ++m_nonce;
  return body + kNoiseTagSize;
}

Result<size_t> NoiseCipher::decrypt(std::span<const uint8_t> ad,
                                    std::span<const uint8_t> ciphertext, uint8_t* out) {
  if (!m_has_key) {
    if (!ciphertext.empty())
      std::memmove(out, ciphertext.data(), ciphertext.size());
    return ciphertext.size();
  }
  if (ciphertext.size() < kNoiseTagSize)
    return fail("the message is shorter than its tag", ErrorKind::InvalidInput);
  if (ciphertext.size() > static_cast<size_t>(std::numeric_limits<int>::max()))
    return fail("message too large");
  // The last 16 bytes are the tag; everything before them is the encrypted body.
  size_t body = ciphertext.size() - kNoiseTagSize;
  TRY(start(0));
  int length = 0;
  if (!ad.empty() &&
      EVP_CipherUpdate(m_ctx.get(), nullptr, &length, ad.data(), static_cast<int>(ad.size())) != 1)
    return fail("decryption failed", ErrorKind::InvalidInput);
  int written = 0;
  if (body > 0 &&
      EVP_CipherUpdate(m_ctx.get(), out, &written, ciphertext.data(), static_cast<int>(body)) != 1)
    return fail("decryption failed", ErrorKind::InvalidInput);
  // The tag is only read by OpenSSL; the cast drops const for its interface.
  if (EVP_CIPHER_CTX_ctrl(m_ctx.get(), EVP_CTRL_AEAD_SET_TAG, kNoiseTagSize,
                          const_cast<uint8_t*>(ciphertext.data() + body)) != 1)
    return fail("decryption failed", ErrorKind::InvalidInput);
  int tail = 0;
  // The tag is checked here, after the body was already decrypted into out. On a mismatch those
  // bytes are cleansed and the nonce stays.
  if (EVP_CipherFinal_ex(m_ctx.get(), out + written, &tail) != 1) {
    OPENSSL_cleanse(out, body);
    return fail("decryption failed", ErrorKind::InvalidInput);
  }
  ++m_nonce;
  return static_cast<size_t>(written + tail);
}

// ---- NoiseHandshake ----

struct NoiseHandshake::State {
  // ck is the chaining key and h the transcript hash; rs and re are the peer's static and
  // ephemeral keys, once known.
  NoiseRole role = NoiseRole::Responder;
  NoiseCipher cipher;
  NoiseKey ck{};
  NoiseKey h{};
  NoiseKey s_private{};
  NoiseKey s_public{};
  NoiseKey e_private{};
  NoiseKey e_public{};
  std::optional<NoiseKey> fixed_ephemeral;
  std::optional<NoiseKey> rs;
  std::optional<NoiseKey> re;
  int step = 0;  // messages passed so far, 0 to 3
  // Set while a message is processed. An error returned midway leaves it set, and every later call
  // is then refused.
  bool failed = false;

  // Only secrets are wiped here; h and the public keys are left as they are.
  ~State() {
    wipe(ck);
    wipe(s_private);
    wipe(e_private);
    if (fixed_ephemeral)
      wipe(*fixed_ephemeral);
  }

  // h = BLAKE2s(h || data).
  Result<void> mix_hash(std::span<const uint8_t> data) {
    h = TRY(blake2s_hash({h, data}));
    return {};
  }

  // (ck, k) = HKDF(ck, input). Installing k resets the cipher's nonce to 0.
  Result<void> mix_key(const NoiseKey& input) {
    auto [next_ck, key] = TRY(hkdf2(ck, input));
    ck = next_ck;
    cipher.set_key(key);
    wipe(next_ck);
    wipe(key);
    return {};
  }

  // EncryptAndHash: appends the ciphertext to out.
  Result<void> encrypt_and_hash(std::span<const uint8_t> plaintext, std::vector<uint8_t>& out) {
    size_t at = out.size();
    out.resize(at + plaintext.size() + (cipher.has_key() ? kNoiseTagSize : 0));
    size_t written = TRY(cipher.encrypt(h, plaintext, out.data() + at));
    out.resize(at + written);
    return mix_hash(std::span<const uint8_t>(out).subspan(at));
  }

  // h takes the ciphertext only after decryption succeeded.
  Result<std::vector<uint8_t>> decrypt_and_hash(std::span<const uint8_t> ciphertext) {
    std::vector<uint8_t> plain(ciphertext.size());
    size_t written = TRY(cipher.decrypt(h, ciphertext, plain.data()));
    plain.resize(written);
    TRY(mix_hash(ciphertext));
    return plain;
  }

  // A configured ephemeral key is used in place of a random one, the same value each time.
  Result<void> make_ephemeral() {
    if (fixed_ephemeral) {
      e_private = *fixed_ephemeral;
    } else {
      TRY(fill_random(e_private));
    }
    e_public = TRY(noise_public_key(e_private));
    return {};
  }

  // Even steps are the initiator's to write. For example, at step 1 only the responder writes and
  // the initiator reads.
  bool my_turn() const {
    bool initiator_writes = step % 2 == 0;
    return (role == NoiseRole::Initiator) == initiator_writes;
  }
};

NoiseHandshake::NoiseHandshake(std::unique_ptr<State> state) : m_state(std::move(state)) {}
NoiseHandshake::NoiseHandshake(NoiseHandshake&&) noexcept = default;
NoiseHandshake& NoiseHandshake::operator=(NoiseHandshake&&) noexcept = default;
NoiseHandshake::~NoiseHandshake() = default;

Result<NoiseHandshake> NoiseHandshake::create(const NoiseHandshakeConfig& config) {
  if (config.local_static_private.size() != kNoiseKeySize)
    return fail("a Noise key must be 32 bytes", ErrorKind::InvalidInput);
  if (!config.ephemeral_private.empty() && config.ephemeral_private.size() != kNoiseKeySize)
    return fail("a Noise key must be 32 bytes", ErrorKind::InvalidInput);
  if (config.role == NoiseRole::Initiator && config.remote_static_public.size() != kNoiseKeySize)
    return fail("a Noise key must be 32 bytes", ErrorKind::InvalidInput);
  if (config.role == NoiseRole::Responder && !config.remote_static_public.empty())
    return fail("the responder learns the initiator's key from the handshake",
                ErrorKind::InvalidInput);

  // A config failing any check above returns before any state exists.
  auto state = std::make_unique<State>();
  state->role = config.role;
  std::memcpy(state->s_private.data(), config.local_static_private.data(), kNoiseKeySize);
  state->s_public = TRY(noise_public_key(state->s_private));
  if (!config.ephemeral_private.empty()) {
    NoiseKey fixed{};
    std::memcpy(fixed.data(), config.ephemeral_private.data(), kNoiseKeySize);
    state->fixed_ephemeral = fixed;
  }

  // The name is longer than the hash, so h starts as its hash.
  auto name = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kNoiseProtocolName.data()),
                                       kNoiseProtocolName.size());
  state->h = TRY(blake2s_hash({name}));
  state->ck = state->h;
  // The prologue enters h before anything else, so both sides must use the same one or the first
  // tag fails.
  TRY(state->mix_hash(config.prologue));
  // Pre-message: the responder's static key.
  if (config.role == NoiseRole::Initiator) {
    NoiseKey rs{};
    std::memcpy(rs.data(), config.remote_static_public.data(), kNoiseKeySize);
    state->rs = rs;
    TRY(state->mix_hash(rs));
  } else {
    // The responder mixes its own static key where the initiator mixed rs, so both transcripts
    // agree.
    TRY(state->mix_hash(state->s_public));
  }
  return NoiseHandshake(std::move(state));
}

Result<std::vector<uint8_t>> NoiseHandshake::write_message(std::span<const uint8_t> payload) {
  State& st = *m_state;
  if (st.failed)
    return fail("the handshake has failed");
  if (st.step >= 3)
    return fail("the handshake is over");
  if (!st.my_turn())
    return fail("it is the peer's turn in the handshake");
  st.failed = true;  // until this message is complete
  std::vector<uint8_t> out;
  out.reserve(96 + payload.size());
  switch (st.step) {
    // The initiator computes es as DH(e, rs); rs was set by create, which requires it for this
    // role.
    case 0: {  // -> e, es
      TRY(st.make_ephemeral());
      out.insert(out.end(), st.e_public.begin(), st.e_public.end());
      TRY(st.mix_hash(st.e_public));
      auto shared = TRY(dh(st.e_private, *st.rs));
      TRY(st.mix_key(shared));
      wipe(shared);
      break;
    }
    // The responder computes ee as DH(e, re), with re read at step 0.
    case 1: {  // <- e, ee
      TRY(st.make_ephemeral());
      out.insert(out.end(), st.e_public.begin(), st.e_public.end());
      TRY(st.mix_hash(st.e_public));
      auto shared = TRY(dh(st.e_private, *st.re));
      TRY(st.mix_key(shared));
      wipe(shared);
      break;
    }
    // s is sent encrypted under the key from ee, so this part is 48 bytes; se is DH(s, re).
    case 2: {  // -> s, se
      TRY(st.encrypt_and_hash(st.s_public, out));
      auto shared = TRY(dh(st.s_private, *st.re));
      TRY(st.mix_key(shared));
      wipe(shared);
      break;
    }
  }
  // From step 0 on the cipher is keyed, so even an empty payload yields a 16-byte tag.
  TRY(st.encrypt_and_hash(payload, out));
  // The check comes after the message is built, so a payload too large leaves failed set.
  if (out.size() > kNoiseMaxMessage)
    return fail("message too large");
  ++st.step;
  st.failed = false;
  return out;
}

Result<std::vector<uint8_t>> NoiseHandshake::read_message(std::span<const uint8_t> message) {
  State& st = *m_state;
  if (st.failed)
    return fail("the handshake has failed");
  if (st.step >= 3)
    return fail("the handshake is over");
  if (st.my_turn())
    return fail("it is this side's turn in the handshake");
  // Checked before failed is set, so an oversized message is refused without ending the handshake.
  if (message.size() > kNoiseMaxMessage)
    return fail("message too large", ErrorKind::InvalidInput);
  st.failed = true;
  auto rest = message;
  auto take_key = [&](NoiseKey& key) -> Result<void> {
    if (rest.size() < kNoiseKeySize)
      return fail("the handshake message is too short", ErrorKind::InvalidInput);
    std::memcpy(key.data(), rest.data(), kNoiseKeySize);
    rest = rest.subspan(kNoiseKeySize);
    return {};
  };
  switch (st.step) {
    // es = DH(s, re) here equals the initiator's DH(e, rs).
    case 0: {  // -> e, es (responder)
      NoiseKey re{};
      TRY(take_key(re));
      st.re = re;
      TRY(st.mix_hash(re));
      auto shared = TRY(dh(st.s_private, re));
      TRY(st.mix_key(shared));
      wipe(shared);
      break;
    }
    case 1: {  // <- e, ee (initiator)
      NoiseKey re{};
      TRY(take_key(re));
      st.re = re;
      TRY(st.mix_hash(re));
      auto shared = TRY(dh(st.e_private, re));
      TRY(st.mix_key(shared));
      wipe(shared);
      break;
    }
    case 2: {  // -> s, se (responder)
      // 48 bytes: the 32-byte static key and its tag.
      size_t sealed = kNoiseKeySize + kNoiseTagSize;
      if (rest.size() < sealed)
        return fail("the handshake message is too short", ErrorKind::InvalidInput);
      auto key = TRY(st.decrypt_and_hash(rest.first(sealed)));
      rest = rest.subspan(sealed);
      NoiseKey rs{};
      std::memcpy(rs.data(), key.data(), kNoiseKeySize);
      st.rs = rs;
      // se = DH(e, rs) here equals the initiator's DH(s, re).
      auto shared = TRY(dh(st.e_private, rs));
      TRY(st.mix_key(shared));
      wipe(shared);
      break;
    }
  }
  // The rest is the payload. Since the cipher is keyed at every step, a rest shorter than 16 bytes
  // fails.
  auto payload = TRY(st.decrypt_and_hash(rest));
  ++st.step;
  st.failed = false;
  return payload;
}

bool NoiseHandshake::finished() const {
  return m_state->step == 3 && !m_state->failed;
}

// A reference into the state, valid while this handshake lives; after step 3 it covers the whole
// transcript.
const NoiseKey& NoiseHandshake::handshake_hash() const {
  return m_state->h;
}

// For the initiator this is the key from create; the responder learns it only by reading the third
// message.
std::optional<NoiseKey> NoiseHandshake::remote_static() const {
  return m_state->rs;
}

// Both keys come from HKDF of the final chaining key with empty input. Each cipher starts at nonce
// 0, and the initiator's send key is the responder's receive key.
Result<NoiseTransport> NoiseHandshake::split() {
  State& st = *m_state;
  if (!finished())
    return fail("the handshake is not finished");
  auto [first, second] = TRY(hkdf2(st.ck, {}));
  NoiseTransport transport;
  // The first key carries the initiator's messages.
  if (st.role == NoiseRole::Initiator) {
    transport.send.set_key(first);
    transport.receive.set_key(second);
  } else {
    transport.send.set_key(second);
    transport.receive.set_key(first);
  }
  wipe(first);
  wipe(second);
  return transport;
}

}  // namespace brenvik
