/*
 * Checks key handling and hashing. parse_signing_key trims surrounding whitespace, accepts either
 * hex case and gives one error for each malformed seed, while decode_key_hex takes exactly 64 hex
 * characters with no trimming. Fresh keys must differ and round trip through their seed, and key
 * ids must be a hash prefix of the public key. verify_signature must refuse malformed or
 * non-canonical input, and hash_parts must hash the plain concatenation of its parts.
 */
#include "ledger/keys.h"

#include <gtest/gtest.h>

#include "base/hex.h"
#include "ledger/hash.h"

namespace brenvik {
namespace {

// 64 hex characters, that is a 32-byte seed.
constexpr std::string_view kSeed =
    "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";

TEST(Keys, ParseSigningKeyTrimsWhiteSpaceAndRefusesMalformedText) {
  const std::string good[] = {
      std::string(kSeed),
      "  " + std::string(kSeed) + "\n",
      "\t9D61B19DEFFD5A60BA844AF492EC2CC44449C5697B326919703BAC031CAE7F60\r\n",
  };
  for (const auto& text : good) {
    auto key = parse_signing_key(text);
    ASSERT_TRUE(key) << text;
    // seed_hex gives back the lower-case text for each of these, whatever case or padding was
    // parsed.
    EXPECT_EQ(key->seed_hex(), kSeed);
  }
  // Too short, too long, odd length, a non-hex digit, empty, and a space inside the text rather
  // than around it.
  const std::string bad[] = {
      std::string(kSeed.substr(0, 62)),
      std::string(kSeed) + "ab",
      std::string(kSeed.substr(0, 63)),
      std::string(kSeed.substr(0, 63)) + "g",
      "",
      std::string(kSeed.substr(0, 32)) + " " + std::string(kSeed.substr(32)),
  };
  for (const auto& text : bad) {
    auto key = parse_signing_key(text);
    ASSERT_FALSE(key) << text;
    EXPECT_EQ(key.error(), Error("invalid key material", ErrorKind::InvalidInput));
  }
}

TEST(Keys, GeneratedKeysAreFreshAndUsable) {
  auto a = generate_signing_key();
  auto b = generate_signing_key();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->key_id(), b->key_id());
  Signature sig = a->sign("message");
  EXPECT_TRUE(verify_signature(a->public_key(), "message", sig));
  EXPECT_FALSE(verify_signature(b->public_key(), "message", sig));
  auto again = parse_signing_key(a->seed_hex());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->public_key(), a->public_key());
}

TEST(Keys, KeyIdIsTheStartOfTheSha256OfThePublicKey) {
  auto key = parse_signing_key(kSeed);
  ASSERT_TRUE(key);
  std::string full = hash_hex(as_bytes_view(key->public_key()));
  // The id is the first 16 hex characters, that is 8 bytes, of the public key's hash.
  EXPECT_EQ(key->key_id(), full.substr(0, 16));
}

TEST(Keys, DecodeKeyHexDoesNotTrim) {
  std::string hex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
  EXPECT_TRUE(decode_key_hex(hex));
  EXPECT_TRUE(decode_key_hex("D75A980182B10AB7D54BFED3C964073A0EE172F3DAA62325AF021A68F707511A"));
  EXPECT_FALSE(decode_key_hex(hex + " "));
  EXPECT_FALSE(decode_key_hex(" " + hex));
  EXPECT_FALSE(decode_key_hex(hex.substr(0, 62)));
  EXPECT_FALSE(decode_key_hex(hex + "00"));
}

TEST(Keys, VerifySignatureRefusesMalformedInput) {
  auto key = parse_signing_key(kSeed);
  ASSERT_TRUE(key);
  Signature sig = key->sign("abc");
  std::vector<uint8_t> good(sig.begin(), sig.end());
  ASSERT_TRUE(verify_signature(key->public_key(), "abc", good));

  EXPECT_FALSE(verify_signature(key->public_key(), "abd", good));
  // A signature one byte shorter or longer than the 64 the signer produced is refused.
  std::vector<uint8_t> short_sig(good.begin(), good.end() - 1);
  EXPECT_FALSE(verify_signature(key->public_key(), "abc", short_sig));
  std::vector<uint8_t> long_sig = good;
  long_sig.push_back(0);
  EXPECT_FALSE(verify_signature(key->public_key(), "abc", long_sig));

  // S + L (the group order) is the same scalar in a non-canonical form: refused.
  static const uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                     0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  std::vector<uint8_t> high = good;
  // Adds L to the second 32-byte half, S, treating both as little-endian numbers with byte
  // carries. S is below L, so S plus L still fits in 32 bytes and no carry is lost.
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    unsigned sum = high[32 + i] + kOrder[i] + carry;
    high[32 + i] = static_cast<uint8_t>(sum);
    carry = sum >> 8;
  }
  EXPECT_FALSE(verify_signature(key->public_key(), "abc", high));

  // y = 2 is not the y-coordinate of any point on the curve.
  PublicKey not_a_point{};
  not_a_point[0] = 2;
  EXPECT_FALSE(verify_signature(not_a_point, "abc", good));
  // A 31-byte public key is refused as well.
  std::vector<uint8_t> short_key(key->public_key().begin(), key->public_key().end() - 1);
  EXPECT_FALSE(verify_signature(short_key, "abc", good));
}

TEST(Hash, PartsAreConcatenated) {
  // Parts are hashed with no separator or length prefix, so splitting the same bytes differently
  // gives the same digest.
  EXPECT_EQ(hash_parts({"ab", "c"}), hash_parts({"abc"}));
  EXPECT_EQ(to_hex(hash_parts({})),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hash_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace brenvik
