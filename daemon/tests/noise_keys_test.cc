/*
 * Tests the daemon's X25519 key pair for Noise: it is made once, stored as hex in the store's meta
 * values noise_private and noise_public, reused on later loads, and checked when the session
 * server starts. public_of derives the expected public key through OpenSSL on its own, so a test
 * can tell whether a stored pair matches. A table of stored values covers missing halves, a kept
 * pair and unreadable ones. Forked processes then check that two first loads on one new store
 * agree on a single pair.
 */
#include "daemon/noise_keys.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <string>

#include "base/hex.h"
#include "daemon/session_server.h"
#include "store/ledger_reads.h"
#include "store/tests/test_store.h"

namespace brenvik::daemon {
namespace {

using NoiseKeysTest = brenvik::testing::StoreTest;

// The public key that belongs to an X25519 private key.
NoiseKey public_of(const NoiseKey& private_key) {
  // If OpenSSL refuses the key, key is null, the check below fails the test, and the zeroed out is
  // returned.
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(),
                                               private_key.size());
  NoiseKey out{};
  // len goes in as the buffer's capacity and comes back as the number of bytes written.
  size_t len = out.size();
  EXPECT_TRUE(key && EVP_PKEY_get_raw_public_key(key, out.data(), &len) == 1);
  EVP_PKEY_free(key);
  return out;
}

std::string meta(Store& store, const char* key) {
  // The outer value() throws when the read itself fails, which fails the test. "(none)" marks an
  // absent key, so a comparison against hex shows a readable mismatch.
  return get_meta(store, key).value().value_or("(none)");
}

// The second load must return the same bytes, so it reads the stored pair rather than making a new
// one. A separately generated pair must differ, so keys are not fixed.
TEST_F(NoiseKeysTest, AFreshPairIsMadeOnceAndKept) {
  auto made = load_noise_keys(store());
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->public_key, public_of(made->private_key));
  EXPECT_EQ(meta(store(), "noise_private"), to_hex(made->private_key));
  EXPECT_EQ(meta(store(), "noise_public"), to_hex(made->public_key));
  auto again = load_noise_keys(store());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->private_key, made->private_key);
  EXPECT_EQ(again->public_key, made->public_key);
  auto other = generate_noise_keypair();
  ASSERT_TRUE(other);
  EXPECT_NE(other->private_key, made->private_key);
}

TEST_F(NoiseKeysTest, StoredValues) {
  struct Case {
    const char* what;
    std::optional<std::string> private_hex, public_hex;
    // With error set, the server still starts, but noise_keys() holds that message. Traces: 63
    // digits is odd, so it is not hex; 62 digits gives 31 bytes, so it is not a 32-byte key; 'z'
    // is no hex digit. A single stored half is replaced by a new pair. A complete pair is returned
    // as stored.
    std::optional<std::string> error;  // else: a matching pair, rewritten when `fresh`
    bool fresh;
  } cases[] = {
      {"only noise_public", std::nullopt, std::string(64, 'b'), std::nullopt, true},
      {"only noise_private", std::string(64, 'c'), std::nullopt, std::nullopt, true},
      {"both, kept as stored", std::string(64, 'd'), std::string(64, 'e'), std::nullopt, false},
      {"an odd number of digits", std::string(63, 'd'), std::string(64, 'e'),
       "the stored noise_private is not valid hex", false},
      {"not hex", std::string(64, 'd'), std::string(64, 'z'),
       "the stored noise_public is not valid hex", false},
      {"a short key", std::string(62, 'd'), std::string(64, 'e'),
       "the stored noise_private is not a 32-byte key", false},
  };
  for (const Case& c : cases) {
    // Each case starts from an empty store, so values written by the previous case cannot leak
    // into it.
    open_fresh();
    if (c.private_hex) {
      ASSERT_TRUE(set_meta(store(), "noise_private", *c.private_hex));
    }
    if (c.public_hex) {
      ASSERT_TRUE(set_meta(store(), "noise_public", *c.public_hex));
    }
    // A stored pair that does not read leaves the server without phones, not without a start.
    auto server = SessionServer::create(store(), m_dir.path(), nullptr);
    // Every case must start the server, including those whose stored pair does not read.
    ASSERT_TRUE(server) << c.what << ": " << server.error().message();
    if (c.error) {
      ASSERT_FALSE((*server)->noise_keys()) << c.what;
      EXPECT_EQ((*server)->noise_keys().error().message(), *c.error) << c.what;
      continue;
    }
    ASSERT_TRUE((*server)->noise_keys()) << c.what;
    const NoiseKeyPair& keys = *(*server)->noise_keys();
    EXPECT_EQ(meta(store(), "noise_private"), to_hex(keys.private_key)) << c.what;
    EXPECT_EQ(meta(store(), "noise_public"), to_hex(keys.public_key)) << c.what;
    // A new pair must match through public_of and differ from any stored half, so neither half was
    // reused.
    if (c.fresh) {
      EXPECT_EQ(keys.public_key, public_of(keys.private_key)) << c.what;
      EXPECT_NE(to_hex(keys.public_key), c.public_hex.value_or("")) << c.what;
      EXPECT_NE(to_hex(keys.private_key), c.private_hex.value_or("")) << c.what;
    } else {
      // Only the private half is compared with the stored text. The meta checks above tie the
      // public half to what the server returned.
      EXPECT_EQ(to_hex(keys.private_key), *c.private_hex) << c.what;
    }
  }
}

// Each round forks two children that open the same store file by path and call load_noise_keys.
// Each child writes its private and public hex to a pipe, or "error" with exit status 1. Both must
// report the same pair, and that pair must be the stored one and self-consistent. A race that kept
// halves from two different pairs would fail here. Three rounds give the race more chances to
// show.
TEST_F(NoiseKeysTest, TwoProcessesOnOneNewStoreKeepOneMatchingPair) {
  for (int round = 0; round < 3; ++round) {
    open_fresh();
    const std::string path = m_path;
    std::array<pid_t, 2> children{};
    std::array<int, 2> reads{};
    for (size_t i = 0; i < children.size(); ++i) {
      int fds[2];
      ASSERT_EQ(::pipe(fds), 0);
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(fds[0]);
        auto own = open_store(path, brenvik::testing::key_from_byte('1'));
        // A failed open becomes an error result, so the child still writes a line and exits with
        // 1.
        auto keys = own ? load_noise_keys(*own) : Result<NoiseKeyPair>(fail("no store"));
        std::string line = keys ? to_hex(keys->private_key) + to_hex(keys->public_key) : "error";
        (void)!::write(fds[1], line.data(), line.size());
        ::_exit(keys ? 0 : 1);
      }
      ::close(fds[1]);
      children[i] = pid;
      reads[i] = fds[0];
    }
    std::array<std::string, 2> said;
    for (size_t i = 0; i < children.size(); ++i) {
      char buffer[256];
      ssize_t n;
      // read returns 0 only once every write end is closed. That works because the parent closed
      // its own copy right after the fork, which leaves the child's as the last one.
      while ((n = ::read(reads[i], buffer, sizeof buffer)) > 0)
        said[i].append(buffer, static_cast<size_t>(n));
      ::close(reads[i]);
      int status = 0;
      ::waitpid(children[i], &status, 0);
      // The child's output is printed on failure, so an "error" line shows which child failed.
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said[i];
    }
    EXPECT_EQ(said[0], said[1]);
    EXPECT_EQ(said[0], meta(store(), "noise_private") + meta(store(), "noise_public"));
    // from_hex_exact accepts only exactly kNoiseKeySize bytes, so a truncated stored value fails
    // here.
    auto stored = from_hex_exact<kNoiseKeySize>(meta(store(), "noise_private"));
    ASSERT_TRUE(stored);
    EXPECT_EQ(to_hex(public_of(*stored)), meta(store(), "noise_public"));
  }
}

}  // namespace
}  // namespace brenvik::daemon
