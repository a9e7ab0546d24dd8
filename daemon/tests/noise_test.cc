/*
 * Tests the Noise handshake, its split into transport ciphers, and the cipher itself. Vectors from
 * the JSON file at NOISE_VECTORS are replayed in both roles with fixed ephemerals, so every
 * message must match byte for byte. Random keys from Peers check a full exchange and its message
 * sizes. Wrong keys or prologues, tampered messages, malformed keys, short messages, a wrong turn
 * and the last nonce must all be refused. Calls follow one order: three handshake messages
 * alternate, starting with the initiator; then finished, handshake_hash, remote_static and split
 * become meaningful.
 */
#include "daemon/noise.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/hex.h"

namespace brenvik {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes hex(const std::string& text) {
  auto bytes = from_hex(text);
  // A bad string records a failure and yields empty bytes, so the test goes on and fails at the
  // comparisons.
  if (!bytes)
    ADD_FAILURE() << "bad hex in the vectors: " << text;
  return bytes.value_or(Bytes{});
}

Bytes text_bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

nlohmann::json load_vectors() {
  std::ifstream in(NOISE_VECTORS);
  // NOISE_VECTORS is a path macro. nlohmann's parse throws on a missing or malformed file, which
  // fails the test.
  return nlohmann::json::parse(in)["vectors"];
}

struct Pair {
  NoiseHandshake initiator;
  NoiseHandshake responder;
};

// Only the initiator is given the other side's static key. The responder learns it during the
// handshake, which is checked after the third message. The function throws because gtest's ASSERT
// cannot return a value from it.
Pair make_pair(const nlohmann::json& v) {
  auto init_prologue = hex(v["init_prologue"]);
  auto init_static = hex(v["init_static"]);
  auto init_ephemeral = hex(v["init_ephemeral"]);
  auto init_remote = hex(v["init_remote_static"]);
  auto resp_prologue = hex(v["resp_prologue"]);
  auto resp_static = hex(v["resp_static"]);
  auto resp_ephemeral = hex(v["resp_ephemeral"]);
  // A fixed ephemeral_private makes the written messages deterministic, so they can equal the
  // vector's ciphertexts.
  auto initiator = NoiseHandshake::create({.role = NoiseRole::Initiator,
                                           .prologue = init_prologue,
                                           .local_static_private = init_static,
                                           .remote_static_public = init_remote,
                                           .ephemeral_private = init_ephemeral});
  auto responder = NoiseHandshake::create({.role = NoiseRole::Responder,
                                           .prologue = resp_prologue,
                                           .local_static_private = resp_static,
                                           .ephemeral_private = resp_ephemeral});
  if (!initiator || !responder)
    throw std::runtime_error("cannot set up the vector's handshake");
  return Pair{std::move(*initiator), std::move(*responder)};
}

// Every published vector, both roles: each side writes its messages byte for byte and reads the
// other's, the handshake hashes agree with the vector, and the transport messages that follow
// (alternating, the initiator first) come out the same.
TEST(Noise, PublishedVectorsBothRoles) {
  auto vectors = load_vectors();
  ASSERT_GE(vectors.size(), 3u);
  for (const auto& v : vectors) {
    SCOPED_TRACE(v["_source"]["repo"].get<std::string>());
    // Vectors name the protocol under either key, so protocol_name is tried first, then name.
    ASSERT_EQ(v.value("protocol_name", v.value("name", "")), kNoiseProtocolName);
    auto pair = make_pair(v);
    const auto& messages = v["messages"];
    ASSERT_GE(messages.size(), 3u);
    std::optional<NoiseTransport> initiator_t, responder_t;
    for (size_t i = 0; i < messages.size(); ++i) {
      SCOPED_TRACE("message " + std::to_string(i));
      auto payload = hex(messages[i]["payload"]);
      auto expected = hex(messages[i]["ciphertext"]);
      // Even indices come from the initiator: 0 and 2 are its handshake messages and 1 is the
      // responder's. The transport messages after them keep alternating, so 3 comes from the
      // responder and 4 from the initiator.
      bool from_initiator = i % 2 == 0;
      if (i < 3) {
        auto& writer = from_initiator ? pair.initiator : pair.responder;
        auto& reader = from_initiator ? pair.responder : pair.initiator;
        auto written = writer.write_message(payload);
        ASSERT_TRUE(written) << written.error().message();
        EXPECT_EQ(to_hex(*written), to_hex(expected));
        // The reader takes the vector's bytes, not the written ones, so decryption is checked
        // against the vector even when writing differs.
        auto read = reader.read_message(expected);
        ASSERT_TRUE(read) << read.error().message();
        EXPECT_EQ(to_hex(*read), to_hex(payload));
        if (i == 2) {
          ASSERT_TRUE(pair.initiator.finished());
          ASSERT_TRUE(pair.responder.finished());
          EXPECT_EQ(pair.initiator.handshake_hash(), pair.responder.handshake_hash());
          if (v.contains("handshake_hash")) {
            EXPECT_EQ(to_hex(pair.responder.handshake_hash()),
                      v["handshake_hash"].get<std::string>());
          }
          auto init_static = hex(v["init_static"]);
          // noise_public_key derives the initiator's public key from its private key. The
          // responder must have learned that same key. value() throws if the derivation fails.
          EXPECT_EQ(pair.responder.remote_static(), noise_public_key(init_static).value());
          initiator_t.emplace(pair.initiator.split().value());
          responder_t.emplace(pair.responder.split().value());
        }
        continue;
      }
      auto& sender = from_initiator ? initiator_t->send : responder_t->send;
      auto& receiver = from_initiator ? responder_t->receive : initiator_t->receive;
      // A transport message is the payload plus a tag of kNoiseTagSize bytes, and encrypt must
      // report exactly that length.
      Bytes out(payload.size() + kNoiseTagSize);
      ASSERT_EQ(sender.encrypt({}, payload, out.data()).value(), out.size());
      EXPECT_EQ(to_hex(out), to_hex(expected));
      // The ciphertext's size is room enough for the plaintext. The buffer is then cut to the
      // count decrypt returns.
      Bytes plain(expected.size());
      auto n = receiver.decrypt({}, expected, plain.data());
      ASSERT_TRUE(n) << n.error().message();
      plain.resize(*n);
      EXPECT_EQ(to_hex(plain), to_hex(payload));
    }
  }
}

// A random pair of keys talks with random ephemerals, and every tampering is noticed.
struct Peers {
  // Each Peers makes new random pairs. value() throws if generation fails.
  NoiseKeyPair server = generate_noise_keypair().value();
  NoiseKeyPair phone = generate_noise_keypair().value();
  Bytes prologue = text_bytes("brenvik.remote.v1");

  // The server key and prologue are parameters, so a test can hand in wrong ones. No ephemeral is
  // given, so one is random.
  NoiseHandshake initiator(std::span<const uint8_t> server_key, std::span<const uint8_t> pro) {
    return NoiseHandshake::create({.role = NoiseRole::Initiator,
                                   .prologue = pro,
                                   .local_static_private = phone.private_key,
                                   .remote_static_public = server_key})
        .value();
  }
  NoiseHandshake responder() {
    return NoiseHandshake::create({.role = NoiseRole::Responder,
                                   .prologue = prologue,
                                   .local_static_private = server.private_key})
        .value();
  }
};

TEST(Noise, RandomKeysCompleteAndAgree) {
  Peers peers;
  auto i = peers.initiator(peers.server.public_key, peers.prologue);
  auto r = peers.responder();
  auto m1 = i.write_message(text_bytes("hello")).value();
  EXPECT_EQ(r.read_message(m1).value(), text_bytes("hello"));
  auto m2 = r.write_message({}).value();
  // With empty payloads the second and third messages are still 48 and 64 bytes, so they carry
  // more than the payload.
  EXPECT_EQ(m2.size(), 48u);
  EXPECT_TRUE(i.read_message(m2).value().empty());
  auto m3 = i.write_message({}).value();
  EXPECT_EQ(m3.size(), 64u);
  EXPECT_TRUE(r.read_message(m3).value().empty());
  EXPECT_EQ(r.remote_static(), peers.phone.public_key);
  auto ti = i.split().value();
  auto tr = r.split().value();
  // Five bytes of "ping!" plus one tag.
  Bytes out(5 + kNoiseTagSize), back(5 + kNoiseTagSize);
  ASSERT_TRUE(ti.send.encrypt({}, text_bytes("ping!"), out.data()));
  ASSERT_EQ(tr.receive.decrypt({}, out, back.data()).value(), 5u);
  back.resize(5);
  EXPECT_EQ(back, text_bytes("ping!"));
  // A replayed message fails: the receiver's nonce has moved on.
  Bytes again(out.size());
  EXPECT_FALSE(tr.receive.decrypt({}, out, again.data()));
}

TEST(Noise, MismatchesFailTheHandshake) {
  Peers peers;
  // A second random pair supplies a server key that the responder does not hold.
  auto other = generate_noise_keypair().value();
  auto other_prologue = text_bytes("brenvik.remote.v2");
  struct Case {
    const char* name;
    bool wrong_key;
    bool wrong_prologue;
    // 1 flips the low bit of m1's last byte. 3 flips the high bit of m3's sixth byte.
    int flip_message;  // 1 or 3: a bit of that message flipped; 0: none
  };
  for (Case c :
       {Case{"wrong server key", true, false, 0}, Case{"other prologue", false, true, 0},
        Case{"message 1 tampered", false, false, 1}, Case{"message 3 tampered", false, false, 3}}) {
    SCOPED_TRACE(c.name);
    auto i = peers.initiator(c.wrong_key ? other.public_key : peers.server.public_key,
                             c.wrong_prologue ? other_prologue : peers.prologue);
    auto r = peers.responder();
    auto m1 = i.write_message({}).value();
    if (c.flip_message == 1)
      m1.back() ^= 1;
    auto read1 = r.read_message(m1);
    // All three cases fail at the responder's first read, so only the later messages are reached
    // with intact inputs.
    if (c.wrong_key || c.wrong_prologue || c.flip_message == 1) {
      // The empty payload's tag already depends on the key and the prologue.
      EXPECT_FALSE(read1);
      EXPECT_FALSE(r.write_message({})) << "a failed handshake stays failed";
      continue;
    }
    ASSERT_TRUE(read1);
    auto m2 = r.write_message({}).value();
    ASSERT_TRUE(i.read_message(m2));
    auto m3 = i.write_message({}).value();
    // Only the responder sees the tampered third message. It must refuse it, stay unfinished and
    // refuse to split.
    m3[5] ^= 0x80;
    EXPECT_FALSE(r.read_message(m3));
    EXPECT_FALSE(r.finished());
    EXPECT_FALSE(r.split());
  }
}

TEST(Noise, RefusesBadKeysShortMessagesAndTurns) {
  Bytes short_key(31, 1), key(32, 7), long_key(33, 1);
  // Lengths of 31 and 33 are refused both as a local private key and as a remote public key. The
  // 32-byte key is accepted.
  for (const Bytes* k : {&short_key, &long_key}) {
    auto made = NoiseHandshake::create({.role = NoiseRole::Responder, .local_static_private = *k});
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), "a Noise key must be 32 bytes");
    auto initiator = NoiseHandshake::create(
        {.role = NoiseRole::Initiator, .local_static_private = key, .remote_static_public = *k});
    ASSERT_FALSE(initiator);
    EXPECT_FALSE(noise_public_key(*k));
  }
  auto r = NoiseHandshake::create({.role = NoiseRole::Responder, .local_static_private = key});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->write_message({})) << "the responder does not speak first";
  // A new responder is made for each size. A failed handshake stays failed, so reusing one would
  // refuse every size after the first for that reason alone.
  for (size_t size : {0, 1, 31, 32, 47}) {
    auto fresh =
        NoiseHandshake::create({.role = NoiseRole::Responder, .local_static_private = key});
    EXPECT_FALSE(fresh->read_message(Bytes(size, 0))) << size;
  }
  NoiseCipher cipher;
  Bytes k(32, 3);
  cipher.set_key(std::span<const uint8_t, 32>(k.data(), 32));
  Bytes out(64);
  // Decryption inputs of 0 and 15 bytes are refused.
  for (size_t size : {0, 15}) {
    auto failed = cipher.decrypt({}, Bytes(size, 0), out.data());
    EXPECT_FALSE(failed) << size;
  }
  // set_nonce jumps straight to the highest 64-bit value, so the test does not have to run that
  // many encryptions first.
  cipher.set_nonce(UINT64_MAX);
  EXPECT_FALSE(cipher.encrypt({}, Bytes(4, 0), out.data())) << "the last nonce is never used";
}

}  // namespace
}  // namespace brenvik
