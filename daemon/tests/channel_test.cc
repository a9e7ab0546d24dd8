/*
 * Tests the encrypted phone channel by joining a server side and a TestPhone over a Unix socket
 * pair. The server side runs perform_noise_handshake on a thread of its own while the phone
 * handshakes on the test thread, and only then do frames flow through write_frame, read_frames and
 * poll_frame. The tests check the size of each outgoing transport message, the largest message in
 * both directions, how read_frames reassembles split or joined chunks, forged bodies, the wake
 * token, and that failed handshakes and dropped connections close the socket with nothing sent.
 */
#include "daemon/channel.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <future>
#include <string>
#include <thread>

#include "daemon/tests/test_phone.h"

namespace brenvik {
namespace {

using testing::TestPhone;
using namespace std::chrono_literals;

// Two connected stream sockets, both close-on-exec; if they cannot be made, fatal stops the test
// process.
struct SocketPair {
  UniqueFd server, phone;
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
      fatal("socketpair");
    server.reset(fds[0]);
    phone.reset(fds[1]);
  }
};

struct Open {
  std::unique_ptr<PhoneConnection> conn;
  std::unique_ptr<TestPhone> phone;
};

// Generated once per process and copied to each caller, so every channel in this file uses the
// same server key pair.
NoiseKeyPair server_keys() {
  static const NoiseKeyPair keys = generate_noise_keypair().value();
  return keys;
}

// Both ends of the handshake block on each other, so the server side needs its own thread. `keys`
// is captured by reference, which holds because server.get() is called before this returns. On
// failure it returns an Open with no conn, which callers check.
Open open_channel() {
  SocketPair pair;
  auto keys = server_keys();
  auto server = std::async(std::launch::async, [&, fd = std::move(pair.server)]() mutable {
    return perform_noise_handshake(std::move(fd), keys.private_key,
                                   std::chrono::steady_clock::now() + 30s);
  });
  auto phone = std::make_unique<TestPhone>(std::move(pair.phone));
  auto shaken = phone->handshake(keys.public_key);
  EXPECT_TRUE(shaken) << shaken.error().message();
  auto conn = server.get();
  EXPECT_TRUE(conn) << conn.error().message();
  if (!conn)
    return {};
  // The server must have learned the phone's static public key from the handshake.
  EXPECT_EQ((*conn)->peer_static(), phone->keys().public_key);
  return Open{std::move(*conn), std::move(phone)};
}

std::string json_of_size(size_t size) {
  // A JSON string of exactly `size` bytes.
  std::string text = "\"";
  // The two quotes count toward `size`, so a size of 5 gives "aaa".
  text.append(size - 2, 'a');
  text += '"';
  return text;
}

// A 4-byte big-endian length comes first. The 8-byte {"id":1} gets 00 00 00 08.
std::string prefixed(std::string_view json) {
  std::string out(4, '\0');
  out[0] = static_cast<char>(json.size() >> 24);
  out[1] = static_cast<char>(json.size() >> 16);
  out[2] = static_cast<char>(json.size() >> 8);
  out[3] = static_cast<char>(json.size());
  out += json;
  return out;
}

TEST(Channel, OutgoingChunksHaveTheirSizes) {
  struct Case {
    size_t json;
    std::vector<size_t> ciphertexts;
  };
  // Each transport message carries at most 60000 plaintext bytes, including the 4-byte length,
  // plus a 16-byte tag. So 2 bytes of JSON make 6+16=22, 59996 make 60000+16=60016, and 59997
  // spill one byte into a second message of 1+16=17.
  for (Case c : {Case{2, {22}}, Case{59'996, {60'016}}, Case{59'997, {60'016, 17}},
                 Case{119'996, {60'016, 60'016}}, Case{119'997, {60'016, 60'016, 17}}}) {
    SCOPED_TRACE(c.json);
    auto open = open_channel();
    ASSERT_TRUE(open.conn);
    ASSERT_TRUE(open.conn->write_frame(json_of_size(c.json)));
    ::shutdown(open.conn->fd(), SHUT_WR);
    EXPECT_EQ(open.phone->transport_sizes(10s), c.ciphertexts);
  }
}

TEST(Channel, LargestMessageBothWaysAndOneMoreRefused) {
  auto open = open_channel();
  ASSERT_TRUE(open.conn);
  std::string largest = json_of_size(kMaxFrameSize);
  // The phone reads on its own thread: the socket buffer cannot hold 8 MiB.
  auto received = std::async(std::launch::async, [&] { return open.phone->receive(); });
  ASSERT_TRUE(open.conn->write_frame(largest));
  auto got = received.get();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, largest);

  auto too_large = open.conn->write_frame(json_of_size(kMaxFrameSize + 1));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().message(), "message too large");

  auto sent = std::async(std::launch::async, [&] { return open.phone->send(largest); });
  auto read = open.conn->read_frames();
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->size(), kMaxFrameSize);
  ASSERT_TRUE(sent.get());
  EXPECT_FALSE(open.phone->send(json_of_size(kMaxFrameSize + 1)));
}

// What the phone sends, transport message by transport message, and what read_frames makes of it.
TEST(Channel, IncomingBoundaries) {
  std::string a = R"({"id":1})", b = R"({"id":2,"method":"head"})";
  // Two whole messages, for the case where one transport message holds both.
  std::string both = prefixed(a) + prefixed(b);
  std::string one = prefixed(b);
  struct Case {
    const char* name;
    std::vector<std::string> chunks;  // each its own transport message
    bool close_after;
    std::vector<std::string> messages;
    std::string then_error;
  };
  // The "three" split cuts at byte 3, inside the length prefix. The "over the limit" header alone
  // is enough for a refusal, before any body arrives.
  std::vector<Case> cases = {
      {"two messages in one transport message", {both}, false, {a, b}, ""},
      {"one message across three",
       {one.substr(0, 3), one.substr(3, 9), one.substr(12)},
       false,
       {b},
       ""},
      {"whole messages before a close mid-message",
       {both + one.substr(0, 10)},
       true,
       {a, b},
       "the connection closed"},
      {"a length over the limit, alone",
       {std::string("\x00\x80\x00\x01", 4)},
       false,
       {},
       "message too large"},
      {"the length split from the body is fine", {one.substr(0, 4), one.substr(4)}, false, {b}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto open = open_channel();
    ASSERT_TRUE(open.conn);
    for (const auto& chunk : c.chunks)
      ASSERT_TRUE(open.phone->send_chunk(chunk));
    if (c.close_after)
      open.phone->close();
    for (const auto& expected : c.messages) {
      auto got = open.conn->read_frames();
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, expected);
    }
    if (!c.then_error.empty()) {
      auto failed = open.conn->read_frames();
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error().message(), c.then_error);
    } else {
      // When no error is expected, nothing may be left buffered after the expected messages.
      auto nothing = open.conn->poll_frame();
      ASSERT_TRUE(nothing);
      EXPECT_FALSE(*nothing);
    }
  }
}

TEST(Channel, EmptyOrForgedBodyFailsToDecrypt) {
  // Bodies of 0 and 15 bytes are shorter than the 16-byte tag. The 40-byte one is long enough but
  // was not sealed with the session's key.
  for (std::string body : {std::string(), std::string(15, 'x'), std::string(40, 'x')}) {
    auto open = open_channel();
    ASSERT_TRUE(open.conn);
    ASSERT_TRUE(write_noise_message(open.phone->fd(), testing::byte_span(body)));
    auto failed = open.conn->read_frames();
    EXPECT_FALSE(failed) << body.size();
  }
}

TEST(Channel, WakeIsRaisedByABodyOrTheEnd) {
  auto open = open_channel();
  ASSERT_TRUE(open.conn);
  // The returned source is stopped once a body arrives or the peer closes. The loops below poll it
  // for up to 3000 × 10 ms.
  auto wake = open.conn->arm_wake();
  EXPECT_FALSE(wake.stop_requested());
  ASSERT_TRUE(open.phone->send(R"({"id":1})"));
  std::stop_token token = wake.get_token();
  for (int i = 0; i < 3000 && !token.stop_requested(); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(token.stop_requested());
  EXPECT_EQ(open.conn->poll_frame().value(), std::optional<std::string>(R"({"id":1})"));
  auto again = open.conn->arm_wake();
  EXPECT_FALSE(again.stop_requested());
  open.phone->close();
  for (int i = 0; i < 3000 && !again.stop_requested(); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(again.stop_requested());
  EXPECT_TRUE(open.conn->arm_wake().stop_requested()) << "the end is seen at once afterwards";
}

// Failed handshakes close the socket with nothing sent.
TEST(Channel, HandshakeFailuresSendNothing) {
  auto keys = server_keys();
  auto other = generate_noise_keypair().value();
  struct Case {
    const char* name;
    std::function<void(TestPhone&)> phone;
  };
  // Each case makes the server handshake fail. The first two fail on a prologue other than
  // kPhonePrologue or on a key that isn't the server's. The last two send too little, so they can
  // only end at the deadline.
  std::vector<Case> cases = {
      {"another prologue",
       [&](TestPhone& p) {
         ASSERT_TRUE(p.send_first_message(keys.public_key, "brenvik.remote.v0"));
       }},
      {"a wrong server key",
       [&](TestPhone& p) { ASSERT_TRUE(p.send_first_message(other.public_key, kPhonePrologue)); }},
      {"junk",
       [&](TestPhone& p) {
         std::string junk = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
         (void)p.send_bytes(testing::byte_span(junk));
       }},
      {"silence", [](TestPhone&) {}},
      {"a half message",
       [](TestPhone& p) {
         (void)p.send_bytes(testing::byte_span(std::string_view("\x00\x30", 2)));
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    TestPhone phone(std::move(pair.phone));
    auto server = std::async(std::launch::async, [&, fd = std::move(pair.server)]() mutable {
      // The 500 ms deadline keeps the silent cases short.
      auto result = perform_noise_handshake(std::move(fd), keys.private_key,
                                            std::chrono::steady_clock::now() + 500ms);
      return result.has_value();
    });
    c.phone(phone);
    EXPECT_FALSE(server.get());
    // Whatever went wrong, the phone must receive no byte before the close.
    EXPECT_TRUE(phone.closed_without_data(10s));
  }
}

TEST(Channel, DroppingTheConnectionEndsItsReader) {
  auto open = open_channel();
  ASSERT_TRUE(open.conn);
  open.conn.reset();  // joins the reader, which was blocked in a read
  // Once the reader has been joined, the phone must see the close with no data sent before it.
  EXPECT_TRUE(open.phone->closed_without_data(10s));
}

}  // namespace
}  // namespace brenvik
