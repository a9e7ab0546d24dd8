#pragma once

// Noise_XK_25519_ChaChaPoly_BLAKE2s over OpenSSL: X25519 keys, ChaCha20-Poly1305 with a 16-byte
// tag, BLAKE2s-256 and its HMAC for the key derivation. Both roles, a prologue, payloads in every
// handshake message, and the split into two transport cipher states.
//
//   XK:  <- s
//        ...
//        -> e, es          (message 1, initiator)
//        <- e, ee          (message 2, responder)
//        -> s, se          (message 3, initiator)
//
//   auto hs = TRY(NoiseHandshake::create({.role = NoiseRole::Responder, .prologue = ...,
//                                         .local_static_private = key}));
//   TRY(hs.read_message(message1));
//   auto message2 = TRY(hs.write_message({}));
//   TRY(hs.read_message(message3));
//   auto transport = TRY(hs.split());   // hs.remote_static() now holds the peer's key
//
// A handshake object fails for good after its first error; nothing it made is usable then.

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace brenvik {

inline constexpr size_t kNoiseKeySize = 32;
inline constexpr size_t kNoiseTagSize = 16;
// The longest Noise message, handshake or transport.
inline constexpr size_t kNoiseMaxMessage = 65535;
inline constexpr std::string_view kNoiseProtocolName = "Noise_XK_25519_ChaChaPoly_BLAKE2s";

using NoiseKey = std::array<uint8_t, kNoiseKeySize>;

struct NoiseKeyPair {
  NoiseKey private_key{};
  NoiseKey public_key{};
};

// A fresh X25519 pair from the system's random source.
Result<NoiseKeyPair> generate_noise_keypair();

// The public half of a private key; a key that is not 32 bytes is refused.
Result<NoiseKey> noise_public_key(std::span<const uint8_t> private_key);

// One direction's cipher: a key and a 64-bit counter nonce (four zero bytes, then the counter
// little-endian). Each successful operation moves the nonce on; a failed decryption does not.
class NoiseCipher {
 public:
  NoiseCipher();
  NoiseCipher(NoiseCipher&&) noexcept;
  NoiseCipher& operator=(NoiseCipher&&) noexcept;
  ~NoiseCipher();

  bool has_key() const { return m_has_key; }
  void set_key(std::span<const uint8_t, kNoiseKeySize> key);
  uint64_t nonce() const { return m_nonce; }
  // Test seam: places the counter, as if that many messages had passed.
  void set_nonce(uint64_t nonce) { m_nonce = nonce; }

  // Writes plaintext.size() + 16 bytes to out, which must have room for them (out may not
  // overlap the input). Without a key the plaintext is copied unchanged and no tag is added.
  Result<size_t> encrypt(std::span<const uint8_t> ad, std::span<const uint8_t> plaintext,
                         uint8_t* out);
  // Writes ciphertext.size() - 16 bytes to out; fails on a body shorter than the tag or one that
  // does not authenticate. Without a key the bytes are copied unchanged.
  Result<size_t> decrypt(std::span<const uint8_t> ad, std::span<const uint8_t> ciphertext,
                         uint8_t* out);

 private:
  Result<void> start(int encrypting);

  struct CtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> m_ctx;
  NoiseKey m_key{};
  bool m_has_key = false;
  int m_keyed_for = -1;  // the direction m_ctx was last keyed for, -1 when not keyed
  uint64_t m_nonce = 0;
};

// The two cipher states after the handshake, from this side's point of view.
struct NoiseTransport {
  NoiseCipher send;
  NoiseCipher receive;
};

enum class NoiseRole { Initiator, Responder };

struct NoiseHandshakeConfig {
  NoiseRole role = NoiseRole::Responder;
  std::span<const uint8_t> prologue{};
  std::span<const uint8_t> local_static_private{};  // 32 bytes
  // The responder's static public key, known beforehand: the initiator must give it.
  std::span<const uint8_t> remote_static_public{};
  // Test seam: the ephemeral private key to use in place of a random one (32 bytes).
  std::span<const uint8_t> ephemeral_private{};
};

class NoiseHandshake {
 public:
  // Refuses keys of the wrong size (and an initiator without the responder's key) before any
  // cipher work.
  static Result<NoiseHandshake> create(const NoiseHandshakeConfig& config);

  NoiseHandshake(NoiseHandshake&&) noexcept;
  NoiseHandshake& operator=(NoiseHandshake&&) noexcept;
  ~NoiseHandshake();

  // The next message of this side carrying the payload; fails when it is the peer's turn, when
  // the handshake is over or failed, or when the message would pass 65,535 bytes.
  Result<std::vector<uint8_t>> write_message(std::span<const uint8_t> payload);
  // Takes the peer's next message and returns its payload.
  Result<std::vector<uint8_t>> read_message(std::span<const uint8_t> message);

  // True once all three messages have passed.
  bool finished() const;
  // The handshake hash h (the channel binding); final once finished.
  const NoiseKey& handshake_hash() const;
  // The peer's static key: the responder learns it from message 3.
  std::optional<NoiseKey> remote_static() const;
  // The transport cipher states; only once finished.
  Result<NoiseTransport> split();

 private:
  struct State;
  explicit NoiseHandshake(std::unique_ptr<State> state);
  std::unique_ptr<State> m_state;
};

}  // namespace brenvik
