// The phone channel as a phone feels it: a `head` request answered through the accept loop, the
// device gate and the store, and a bare Noise echo of 200 bytes, each beside a plain TCP echo of
// the same bytes on loopback; and an 8 MiB message written and read through the framing beside
// OpenSSL's ChaCha20-Poly1305 over the same bytes.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <sys/socket.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/hex.h"
#include "bench/bench_scratch.h"
#include "bench/bench_support.h"
#include "daemon/channel.h"
#include "daemon/phone_server.h"
#include "daemon/session_server.h"
#include "daemon/tests/test_phone.h"
#include "store/devices.h"

namespace brenvik {
namespace {

using brenvik::testing::TestPhone;

// The size, 200, is below 256, so the plain TCP baseline can carry it in the lowest byte of its
// 4-byte length.
const std::string kPayload = "\"" + std::string(198, 'p') + "\"";  // 200 bytes of JSON

// The port is left zero, so the kernel picks a free loopback port; local_port reads it back for
// the client to connect to. A failed bind or listen ends the process.
UniqueFd loopback_listener() {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
      ::listen(fd.get(), 8) != 0)
    std::abort();
  return fd;
}

// Returns the port the socket is bound to, converted from network to host byte order.
uint16_t local_port(int fd) {
  sockaddr_in at{};
  socklen_t length = sizeof at;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
  return ntohs(at.sin_port);
}

// Turns off Nagle's algorithm so each small write leaves at once instead of waiting for the
// previous segment's acknowledgement, which would distort 200-byte round trips.
void no_delay(int fd) {
  int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Keeps receiving until exactly `size` bytes arrive; short reads accumulate. Returns false on end
// of stream (0) or error, which is how the echo threads learn the client has closed.
bool read_all(int fd, char* out, size_t size) {
  for (size_t done = 0; done < size;) {
    ssize_t n = ::recv(fd, out + done, size - done, 0);
    if (n <= 0)
      return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Baseline: the same 200 bytes behind a 4-byte length, echoed by a thread over plain TCP.
void BM_PlainTcpEcho200(benchmark::State& state) {
  UniqueFd listener = loopback_listener();
  uint16_t port = local_port(listener.get());
  // The thread serves exactly one connection and echoes fixed 204-byte messages (4 length bytes
  // plus 200) until the client closes.
  std::thread echo([&] {
    UniqueFd fd(::accept(listener.get(), nullptr, nullptr));
    no_delay(fd.get());
    std::vector<char> buffer(4 + kPayload.size());
    while (read_all(fd.get(), buffer.data(), buffer.size()))
      if (::send(fd.get(), buffer.data(), buffer.size(), MSG_NOSIGNAL) < 0)
        break;
  });
  UniqueFd fd = brenvik::testing::connect_tcp(port).value();
  no_delay(fd.get());
  // Big-endian length with only the low byte set: 200 becomes 00 00 00 C8, which is valid only
  // because the payload is under 256 bytes.
  std::string message(4, '\0');
  message[3] = static_cast<char>(kPayload.size());
  message += kPayload;
  std::vector<char> back(message.size());
  // One iteration is one send and one complete echo, so the timing is a full round trip.
  for (auto _ : state) {
    ::send(fd.get(), message.data(), message.size(), MSG_NOSIGNAL);
    if (!read_all(fd.get(), back.data(), back.size()))
      state.SkipWithError("echo failed");
  }
  // Closing the client makes the thread's read_all fail, so its loop ends and join returns instead
  // of blocking.
  fd.reset();
  echo.join();
}
BENCHMARK(BM_PlainTcpEcho200)->UseRealTime();

// The same bytes over a Noise channel: the computer's side echoes with read_frames/write_frame.
void BM_NoiseEcho200(benchmark::State& state) {
  UniqueFd listener = loopback_listener();
  uint16_t port = local_port(listener.get());
  // The computer side authenticates with the private key; the phone must be given the matching
  // public key to complete the handshake.
  NoiseKeyPair keys = generate_noise_keypair().value();
  std::thread echo([&] {
    UniqueFd fd(::accept(listener.get(), nullptr, nullptr));
    no_delay(fd.get());
    auto conn =
        perform_noise_handshake(std::move(fd), keys.private_key,
                                std::chrono::steady_clock::now() + std::chrono::seconds(10));
    // If the handshake fails, the thread returns and the accepted socket closes, so the phone's
    // handshake fails and the case is skipped.
    if (!conn)
      return;
    // Each message that is read is written straight back; the loop ends when reading fails, such
    // as when the phone closes.
    while (auto message = (*conn)->read_frames())
      if (!(*conn)->write_frame(*message))
        break;
  });
  TestPhone phone(brenvik::testing::connect_tcp(port).value());
  no_delay(phone.fd());
  if (!phone.handshake(keys.public_key))
    state.SkipWithError("handshake failed");
  for (auto _ : state) {
    if (!phone.send(kPayload) || !phone.receive())
      state.SkipWithError("echo failed");
  }
  phone.close();
  echo.join();
}
BENCHMARK(BM_NoiseEcho200)->UseRealTime();

// Each call of BM_HeadRoundTrip opens a database under a new name, because the benchmark library
// may call the function more than once.
int g_stores = 0;

// A host for a server that only answers `head`.
class IdleHost final : public daemon::AgentHost {
 public:
  // Every override except mcp_servers returns a failure, so any request that needs a model,
  // defaults or prices gets an error.
  Result<std::shared_ptr<providers::Provider>> provider_for_session(const Session&) override {
    return fail("no provider");
  }
  Result<daemon::SessionDefaults> session_defaults() override {
    return fail("connect a model first");
  }
  std::map<std::string, McpServerConfig> mcp_servers() override { return {}; }
  Result<pricing::PriceTable> prices() override { return fail("no prices"); }
};

// `head` from a paired phone through the accept loop, the device gate and the store.
void BM_HeadRoundTrip(benchmark::State& state) {
  Store store = bench::open_fresh("head-" + std::to_string(++g_stores) + ".db");
  auto server = bench::must(
      daemon::SessionServer::create(store, bench::scratch(), std::make_shared<IdleHost>()));
  // Port 0 lets the kernel choose; loop->port() reports the chosen port.
  auto listener = daemon::bind_phone_listener(0, "127.0.0.1").value();
  auto loop = bench::must(daemon::accept_phones(std::move(listener), *server));
  TestPhone phone(brenvik::testing::connect_tcp(loop->port()).value());
  // Copies as many bytes as NoiseKey holds from the server's public key into the key the phone
  // verifies against.
  NoiseKey server_public{};
  std::copy_n(server->noise_keys()->public_key.begin(), server_public.size(),
              server_public.begin());
  // A signing key parsed from 64 hex characters; only its public half is stored with the device.
  auto signing = parse_signing_key(std::string(64, '5')).value();
  if (!phone.handshake(server_public) ||
      !pair_device(store, "bench", to_hex(signing.public_key()), to_hex(phone.keys().public_key))) {
    state.SkipWithError("set-up failed");
    return;
  }
  // The device was paired after this connection opened: a new one finds it.
  phone = TestPhone(brenvik::testing::connect_tcp(loop->port()).value(), phone.keys());
  if (!phone.handshake(server_public)) {
    state.SkipWithError("handshake failed");
    return;
  }
  no_delay(phone.fd());
  const std::string request = R"({"id":1,"method":"head","params":null})";
  for (auto _ : state) {
    if (!phone.send(request))
      state.SkipWithError("send failed");
    auto reply = phone.receive();
    // Only the presence of a "result" member is checked, so an error reply fails the iteration.
    if (!reply || reply->find("\"result\"") == std::string::npos)
      state.SkipWithError("head failed");
  }
  phone.close();
  loop.reset();
}
BENCHMARK(BM_HeadRoundTrip)->UseRealTime();

// Two ends of one channel over a socket pair, keyed by a handshake in memory.
struct ChannelPair {
  // `phone` carries the initiator's transport keys and `computer` the responder's. Each is
  // constructed with the other end's static public key.
  std::unique_ptr<PhoneConnection> phone, computer;
  ChannelPair() {
    NoiseKeyPair server = generate_noise_keypair().value();
    NoiseKeyPair client = generate_noise_keypair().value();
    // The initiator knows the responder's static key in advance; the responder learns the
    // initiator's during the handshake.
    auto i = NoiseHandshake::create({.role = NoiseRole::Initiator,
                                     .local_static_private = client.private_key,
                                     .remote_static_public = server.public_key})
                 .value();
    auto r = NoiseHandshake::create(
                 {.role = NoiseRole::Responder, .local_static_private = server.private_key})
                 .value();
    (void)r.read_message(i.write_message({}).value()).value();
    (void)i.read_message(r.write_message({}).value()).value();
    (void)r.read_message(i.write_message({}).value()).value();
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
      std::abort();
    phone =
        std::make_unique<PhoneConnection>(UniqueFd(fds[0]), i.split().value(), server.public_key);
    computer =
        std::make_unique<PhoneConnection>(UniqueFd(fds[1]), r.split().value(), client.public_key);
  }
};

void BM_WriteReadFrames8MiB(benchmark::State& state) {
  ChannelPair pair;
  // The two quotes bring the length to exactly kMaxFrameSize, the largest message the framing
  // allows.
  const std::string message = "\"" + std::string(kMaxFrameSize - 2, 'm') + "\"";
  for (auto _ : state) {
    // The write runs on its own thread because the socket pair's buffer holds far less than 8 MiB,
    // so a single thread writing and then reading would block.
    std::thread writer([&] { (void)pair.computer->write_frame(message); });
    auto read = pair.phone->read_frames();
    writer.join();
    if (!read || read->size() != message.size())
      state.SkipWithError("frame lost");
  }
  // Counts the message bytes in each iteration so the library reports a throughput.
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(message.size()));
}
BENCHMARK(BM_WriteReadFrames8MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

// Baseline: OpenSSL sealing and opening the same bytes in the same chunks, on one thread.
void BM_OpenSslChaChaPoly8MiB(benchmark::State& state) {
  // Four bytes beyond the maximum frame size are sealed along with the rest but left out of the
  // byte rate at the end.
  const std::string message(kMaxFrameSize + 4, 'm');
  // Both buffers are reused for every chunk; `sealed` has room for one chunk's ciphertext plus its
  // 16-byte tag.
  std::vector<uint8_t> sealed(kFrameChunk + kNoiseTagSize), opened(kFrameChunk);
  uint8_t key[32] = {1}, iv[12] = {};
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  // The first init selects the cipher; the later inits pass nullptr for it and change only the IV.
  EVP_EncryptInit_ex(enc, EVP_chacha20_poly1305(), nullptr, key, iv);
  EVP_DecryptInit_ex(dec, EVP_chacha20_poly1305(), nullptr, key, iv);
  uint64_t nonce = 0;
  for (auto _ : state) {
    // The last chunk can be shorter: min() limits it to the bytes that remain.
    for (size_t at = 0; at < message.size(); at += kFrameChunk) {
      int length = int(std::min(kFrameChunk, message.size() - at)), n = 0;
      // The counter is never reset, so every chunk in every iteration gets a distinct nonce,
      // starting at 1. It fills IV bytes 4 to 11 in host byte order.
      ++nonce;
      std::memcpy(iv + 4, &nonce, 8);
      EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, iv);
      EVP_EncryptUpdate(enc, sealed.data(), &n, reinterpret_cast<const uint8_t*>(&message[at]),
                        length);
      EVP_EncryptFinal_ex(enc, sealed.data() + n, &n);
      // The tag is stored right after the ciphertext, at offset `length`.
      EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, sealed.data() + length);
      EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, iv);
      EVP_DecryptUpdate(dec, opened.data(), &n, sealed.data(), length);
      // The expected tag must be set before DecryptFinal, which checks it and returns 1 only on a
      // match.
      EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 16, sealed.data() + length);
      if (EVP_DecryptFinal_ex(dec, opened.data() + n, &n) != 1)
        state.SkipWithError("tag mismatch");
    }
  }
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(dec);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(message.size() - 4));
}
BENCHMARK(BM_OpenSslChaChaPoly8MiB)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brenvik

int main(int argc, char** argv) {
  brenvik::bench::ScratchCleanup cleanup;
  // The callback runs after all benchmarks and gets their results, so it can compare cases from
  // the same run.
  return brenvik::bench::run_benchmarks(argc, argv, [](const auto& r) {
    std::printf("Against a plain TCP echo of the same 200 bytes (goals: echo 1.5x, head 4x):\n");
    r.print_ratio("BM_NoiseEcho200", "BM_PlainTcpEcho200");
    r.print_ratio("BM_HeadRoundTrip", "BM_PlainTcpEcho200");
    auto framed = r.seconds("BM_WriteReadFrames8MiB");
    auto bare = r.seconds("BM_OpenSslChaChaPoly8MiB");
    // Time ratios are inverted into rate ratios. For example, bare 10 ms and framed 12.5 ms print
    // 0.80. The check on framed prevents a division by zero.
    if (framed && bare && *framed > 0)
      std::printf(
          "write_frame + read_frames of 8 MiB: %.2f of OpenSSL's ChaCha20-Poly1305 rate "
          "(goal: at least 0.8)\n",
          *bare / *framed);
  });
}
