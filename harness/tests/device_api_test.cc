// Paired phones and the phone listener through `brenvik-harness api` on temporary data homes.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "app/device_key.h"
#include "daemon/pairing.h"
#include "harness/tests/api_process.h"
#include "harness/tests/harness_run.h"
#include "store/devices.h"
#include "store/ledger_reads.h"

namespace brenvik::harness_test {
namespace {

// Pairs a phone with keys made of one repeated hex digit, straight in the store, and revokes it
// when asked; its key id.
std::string pair_phone(const std::filesystem::path& home, char digit, bool revoked) {
  auto store = app::open_store_with_device_key(home);
  if (!store)
    throw std::runtime_error(store.error().message());
  // Keys of one repeated digit keep phones apart: digit 'a' gives a sign_pub of 64 'a's, as the
  // listing test checks.
  auto device = pair_device(*store, std::string("phone ") + digit, std::string(64, digit),
                            std::string(63, digit) + "0");
  if (!device)
    throw std::runtime_error(device.error().message());
  // Revoked only when asked; a failed pairing or revocation throws and so fails the calling test.
  if (revoked && !revoke_device(*store, device->key_id))
    throw std::runtime_error("revoke");
  return device->key_id;
}

int tcp_socket() {
  // SOCK_CLOEXEC keeps the descriptor from being inherited by programs the test process starts
  // with exec.
  return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  // Port and address are converted to network byte order; the address is 127.0.0.1.
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return at;
}

bool connects(uint16_t port) {
  int fd = tcp_socket();
  sockaddr_in at = loopback(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
  ::close(fd);
  return ok;
}

// A socket listening on 127.0.0.1 at a free port, so the same port on every address is taken.
class TakenPort {
 public:
  TakenPort() : m_fd(tcp_socket()) {
    // Port 0 lets the kernel choose a free port, which getsockname then reads back.
    sockaddr_in at = loopback(0);
    socklen_t length = sizeof at;
    if (::bind(m_fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(m_fd, 1) != 0 ||
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&at), &length) != 0)
      throw std::runtime_error("cannot take a port");
    m_port = ntohs(at.sin_port);
  }
  // Closing the socket frees the port once the test is done with it.
  ~TakenPort() { ::close(m_fd); }
  uint16_t port() const { return m_port; }

 private:
  int m_fd;
  uint16_t m_port = 0;
};

class Devices : public ::testing::Test {
 protected:
  // Each name gets its own folder under the temporary folder, so one test can use several data
  // homes.
  std::filesystem::path home(const std::string& name = "home") {
    std::filesystem::path path = m_tmp.path() / name;
    std::filesystem::create_directories(path);
    return path;
  }
  TempFolder m_tmp;
};

// The first request starts the listener only when an unrevoked phone is paired.
TEST_F(Devices, TheFirstRequestListensOnlyForAnUnrevokedPhone) {
  struct Case {
    const char* name;
    std::vector<bool> phones;  // revoked or not, one per phone
    bool listens;
  };
  const Case cases[] = {
      {"none", {}, false},
      {"revoked", {true}, false},
      {"unrevoked", {false}, true},
      {"both", {true, false}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::path data = home(c.name);
    // Consecutive digits give each phone in a case its own keys.
    char digit = 'a';
    for (bool revoked : c.phones)
      pair_phone(data, digit++, revoked);
    // With --phone-port 0 the listener, when started, binds any free port.
    ApiProcess api(data.string(), {"--phone-port", "0"});
    json port = api.result("status")["listening_port"];
    if (!c.listens) {
      // A null listening_port means no listener was started.
      EXPECT_EQ(port, json()) << port.dump();
    } else {
      ASSERT_TRUE(port.is_number_unsigned()) << port.dump();
      EXPECT_NE(port, 0);
      EXPECT_TRUE(connects(port.get<uint16_t>()));
    }
    EXPECT_EQ(api.finish(), 0);
  }
}

TEST_F(Devices, PairingStartsTheListenerOnceAndKeepsItsPort) {
  ApiProcess api(home().string(), {"--phone-port", "0"});
  EXPECT_EQ(api.result("status")["listening_port"], json());
  json pair = api.result("device.pair", {{"port", 0}, {"host", "127.0.0.1"}});
  json port = api.result("status")["listening_port"];
  ASSERT_TRUE(port.is_number_unsigned()) << port.dump();
  EXPECT_TRUE(connects(port.get<uint16_t>()));

  // The first pairing, made with port 0, reports the port actually bound.
  EXPECT_EQ(pair["port"], port);
  // A later pairing asking for 8000 still gets the bound port: the listener is started only once.
  pair = api.result("device.pair", {{"port", 8000}, {"host", "127.0.0.1"}});
  EXPECT_EQ(pair["port"], port);
  EXPECT_EQ(pair["valid_minutes"], 5);
  std::string uri = pair["uri"];
  // The link carries the host, the bound port, 64 hex digits of key and a 10-hex-digit code.
  EXPECT_TRUE(
      std::regex_match(uri, std::regex("brenvik://pair\\?host=127\\.0\\.0\\.1&port=" + port.dump() +
                                       "&key=[0-9a-f]{64}&code=[0-9a-f]{10}")))
      << uri;
  // The picture read back by a real decoder is the link.
  std::filesystem::path svg = m_tmp.path() / "qr.svg", png = m_tmp.path() / "qr.png";
  std::ofstream(svg) << pair["qr_svg"].get<std::string>();
  // rsvg-convert and zbarimg must be installed; a failed conversion fails the test here.
  ASSERT_EQ(run_shell("rsvg-convert -o '" + png.string() + "' '" + svg.string() + "'").status, 0);
  EXPECT_EQ(run_shell("zbarimg --raw -q '" + png.string() + "'").out, uri + "\n");
  // Each pairing makes a new code.
  json again = api.result("device.pair", {{"host", "192.0.2.1"}});
  EXPECT_EQ(again["port"], port);
  EXPECT_NE(again["uri"], pair["uri"]);
  EXPECT_EQ(api.result("status")["listening_port"], port);
  EXPECT_EQ(api.finish(), 0);
}

// A request refused for its parameters changes nothing: no listener is started and the code of
// the link shown before stays valid.
TEST_F(Devices, APairingRefusedForItsParametersChangesNothing) {
  // None of these has a string `host`; each gets the same refusal.
  const json refused[] = {json::object(),
                          {{"port", 0}},
                          {{"port", 0}, {"host", 5}},
                          {{"port", 0}, {"host", nullptr}},
                          {{"host", json::array({"h"})}}};
  ApiProcess api(home().string(), {"--phone-port", "0"});
  for (const json& params : refused)
    EXPECT_EQ(api.error("device.pair", params), "missing `host`") << params.dump();
  EXPECT_EQ(api.result("status")["listening_port"], json());
  EXPECT_EQ(api.finish(), 0);

  // A second process on the same home pairs once, then is refused; the code of that link must
  // still check as valid afterwards.
  ApiProcess again(home().string(), {"--phone-port", "0"});
  std::string shown = again.result("device.pair", {{"port", 0}, {"host", "h"}})["uri"];
  for (const json& params : refused)
    EXPECT_EQ(again.error("device.pair", params), "missing `host`") << params.dump();
  EXPECT_EQ(again.finish(), 0);
  auto store = app::open_store_with_device_key(home());
  ASSERT_TRUE(store) << store.error().message();
  // The code is everything after "&code=", whose 6 characters are skipped.
  EXPECT_EQ(check_pairing_code(*store, shown.substr(shown.rfind("&code=") + 6)), true);
}

// A host that is not a name or an address never reaches the link, and leaves the code of the
// link shown before valid; an IPv6 address is written in brackets.
TEST_F(Devices, PairingTakesOnlyAHostNameOrAddress) {
  ApiProcess api(home().string(), {"--phone-port", "0"});
  std::string shown_before;
  // An IPv6 address is shown bracketed whether it was given bare or already in brackets.
  for (const auto& [host, shown] : {std::pair{"::1", "[::1]"}, std::pair{"[::1]", "[::1]"},
                                    std::pair{"my-pc.local", "my-pc.local"}}) {
    shown_before = api.result("device.pair", {{"host", host}})["uri"];
    EXPECT_EQ(shown_before.rfind("brenvik://pair?host=" + std::string(shown) + "&port=", 0), 0u)
        << shown_before;
  }
  // Query characters, a space, CR LF, an empty string and a host with a port are all refused.
  for (const char* host : {"10.0.0.5&port=9999&key=00", "my computer", "pc\r\n", "", "pc:7311"})
    EXPECT_EQ(api.error("device.pair", {{"port", 0}, {"host", host}}),
              "`host` is not a host name or an IP address")
        << host;
  EXPECT_EQ(api.finish(), 0);
  auto store = app::open_store_with_device_key(home());
  ASSERT_TRUE(store) << store.error().message();
  // The code of the last link shown, for my-pc.local, which the refusals must leave valid.
  const std::string code = shown_before.substr(shown_before.rfind("&code=") + 6);
  EXPECT_EQ(check_pairing_code(*store, code), true);
}

// Pairings asked at once bind once: with port 0, two binds would give two ports.
TEST_F(Devices, PairingsAtOnceShareOneListener) {
  ApiProcess api(home().string(), {"--phone-port", "0"});
  api.result("status");
  constexpr int kAtOnce = 6;
  // Six requests are written without waiting for answers, so they are outstanding together.
  for (int i = 0; i < kAtOnce; ++i)
    api.write_line(json{{"id", 100 + i}, {"cmd", "device.pair"}, {"args", {{"host", "h"}}}}.dump());
  json first;
  for (int i = 0; i < kAtOnce; ++i) {
    // Replies are picked out by id, whatever order they arrive in.
    auto reply = api.wait_for([&](const json& l) { return l.value("id", json()) == 100 + i; });
    ASSERT_TRUE(reply);
    ASSERT_TRUE(reply->contains("result")) << reply->dump();
    if (i == 0)
      first = (*reply)["result"]["port"];
    // Every reply must report the port of the first one: one bind served all six.
    EXPECT_EQ((*reply)["result"]["port"], first);
  }
  EXPECT_EQ(api.result("status")["listening_port"], first);
  EXPECT_EQ(api.finish(), 0);
}

TEST_F(Devices, ATakenPortLeavesNoListenerAndPairingSaysWhy) {
  TakenPort taken;
  std::filesystem::path data = home();
  // A paired, unrevoked phone makes the first request try to listen on the taken port.
  pair_phone(data, 'c', false);
  std::string port = std::to_string(taken.port());
  ApiProcess api(data.string(), {"--phone-port", port});
  const std::string why = "cannot listen for phones on port " + port +
                          " (Address already in use); is another `brenvik` already running?";
  json status = api.result("status");
  EXPECT_EQ(status["listening_port"], json());
  EXPECT_EQ(status["listening_error"], why);
  EXPECT_EQ(api.error("device.pair", {{"host", "h"}}), why);
  // Asking for the taken port plus 65536 answers the same as asking for the port itself.
  EXPECT_EQ(api.error("device.pair", {{"port", taken.port() + 65536}, {"host", "h"}}),
            api.error("device.pair", {{"port", taken.port()}, {"host", "h"}}));
  EXPECT_EQ(api.result("status")["listening_port"], json());
  // Pairing with port 0 binds a free port and clears listening_error.
  json pair = api.result("device.pair", {{"port", 0}, {"host", "h"}});
  EXPECT_EQ(api.result("status")["listening_port"], pair["port"]);
  EXPECT_EQ(api.result("status")["listening_error"], json());
  EXPECT_EQ(api.finish(), 0);
}

// A stored Noise key of the wrong length: the core starts and answers, only the phone listener
// fails, and status says why.
TEST_F(Devices, ABrokenNoiseKeyStopsOnlyThePhoneListener) {
  std::filesystem::path data = home();
  pair_phone(data, 'c', false);
  {
    auto store = app::open_store_with_device_key(data);
    ASSERT_TRUE(store) << store.error().message();
    // 62 hex digits make a 31-byte key, one byte short of the 32 the listener needs.
    ASSERT_TRUE(set_meta(*store, "noise_private", std::string(62, 'd')));
    ASSERT_TRUE(set_meta(*store, "noise_public", std::string(64, 'e')));
  }
  ApiProcess api(data.string(), {"--phone-port", "0"});
  const std::string why = "the stored noise_private is not a 32-byte key";
  json status = api.result("status");
  EXPECT_EQ(status["listening_port"], json());
  EXPECT_EQ(status["listening_error"], why);
  EXPECT_EQ(api.error("device.pair", {{"port", 0}, {"host", "h"}}), why);
  // The rest of the core still answers: the device list and verification work.
  EXPECT_EQ(api.result("devices").size(), 1u);
  EXPECT_EQ(api.result("verify")["ok"], true);
  EXPECT_EQ(api.finish(), 0);
}

TEST_F(Devices, PhonesAreListedAndRevokedOnce) {
  std::filesystem::path data = home();
  std::string first = pair_phone(data, 'a', false);
  std::string second = pair_phone(data, 'b', false);
  ApiProcess api(data.string(), {"--phone-port", "0"});
  json before = api.result("status")["ledger"];
  // Parameters refused record nothing.
  for (const json& args : {json(), json::array({"x"}), json(5), json{{"key_id", 7}},
                           json{{"key_id", nullptr}}, json{{"key", first}}})
    EXPECT_EQ(api.error("device.revoke", args), "missing `key_id`") << args.dump();
  EXPECT_EQ(api.error("device.revoke", {{"key_id", "nobody"}}), "not found: paired device nobody");
  // Refused and unknown revocations leave the ledger exactly as it was.
  EXPECT_EQ(api.result("status")["ledger"], before);

  json devices = api.result("devices", json::array());
  ASSERT_EQ(devices.size(), 2u);
  // Devices are listed in pairing order, with the keys they were paired with.
  EXPECT_EQ(devices[0]["key_id"], first);
  EXPECT_EQ(devices[0]["name"], "phone a");
  EXPECT_EQ(devices[0]["sign_pub"], std::string(64, 'a'));
  EXPECT_EQ(devices[0]["revoked"], false);
  EXPECT_EQ(devices[1]["key_id"], second);

  EXPECT_EQ(api.result("device.revoke", {{"key_id", first}}), (json{{"ok", true}}));
  // A second revoke of the same key is refused as not found.
  EXPECT_EQ(api.error("device.revoke", {{"key_id", first}}), "not found: paired device " + first);
  devices = api.result("devices", 3);
  EXPECT_EQ(devices[0]["revoked"], true);
  EXPECT_EQ(devices[1]["revoked"], false);
  // Only one event follows `before`: the revocation.
  json events = api.result("events", {{"after", before["events"]}});
  ASSERT_EQ(events.size(), 1u) << events.dump();
  EXPECT_EQ(events[0]["kind"], "device.revoked");
  EXPECT_EQ(api.finish(), 0);
}

}  // namespace
}  // namespace brenvik::harness_test
