/*
 * Tests the phone-facing server over real loopback TCP. PhoneTest starts an accept loop on the
 * fixture's server, and TestPhone clients handshake against the server's noise public key. Clients
 * then send JSON requests with an id, a method and params, and read replies while skipping
 * notices, which are the messages carrying "event". The tests cover the gate for unpaired devices,
 * pairing, id echoing, each remote method, signed decisions and revocation. Paging and error
 * quoting are tested through handle_remote_request directly, and the loop itself under descriptor
 * exhaustion, connection caps and shutdown. m_ended records whether the loop ended on its own.
 */
#include "daemon/phone_server.h"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/hex.h"
#include "base/json_reader.h"
#include "base/shown_value.h"
#include "daemon/pairing.h"
#include "daemon/remote_methods.h"
#include "daemon/tests/server_fixture.h"
#include "daemon/tests/test_phone.h"
#include "store/devices.h"
#include "store/ledger_reads.h"

namespace brenvik::daemon::testing {
namespace {

using brenvik::testing::connect_tcp;
using brenvik::testing::TestPhone;

// Sixty-four copies of one hex digit give a fixed key; different digits give distinct devices.
SigningKey phone_signing_key(char digit) {
  return parse_signing_key(std::string(64, digit)).value();
}

class PhoneTest : public ServerTest {
 protected:
  // Every test starts with a loop using default limits; start_loop can replace it with other
  // limits.
  void SetUp() override {
    ServerTest::SetUp();
    start_loop({});
  }
  void TearDown() override {
    // The loop was given *m_server, so it is stopped before the fixture tears the server down.
    m_loop.reset();
    ServerTest::TearDown();
  }

  void start_loop(PhoneLimits limits) {
    // The old loop is stopped before a new listener is bound.
    m_loop.reset();
    // Port 0 lets the system choose a free port, which is read back through m_loop->port().
    auto listener = bind_phone_listener(0, "127.0.0.1");
    ASSERT_TRUE(listener) << listener.error().message();
    // The callback sets m_ended only if the loop ends by itself; the tests expect it to stay false
    // when caps close connections and when the loop is stopped.
    auto loop = accept_phones(
        std::move(*listener), *m_server, [this] { m_ended = true; }, limits);
    ASSERT_TRUE(loop) << loop.error().message();
    m_loop = std::move(*loop);
  }

  std::unique_ptr<TestPhone> connect(const char* from = nullptr) {
    auto fd = connect_tcp(m_loop->port(), from);
    EXPECT_TRUE(fd) << fd.error().message();
    auto phone = std::make_unique<TestPhone>(std::move(*fd));
    auto shaken = phone->handshake(m_server->noise_keys()->public_key);
    EXPECT_TRUE(shaken) << shaken.error().message();
    return phone;
  }

  // Sends a request and returns the next message that is a reply (notices are skipped).
  JsonValue call(TestPhone& phone, const std::string& method, JsonValue params = nullptr,
                 JsonValue id = 1) {
    JsonValue request{{"id", id}, {"method", method}, {"params", params}};
    EXPECT_TRUE(phone.send(request.dump()));
    return reply(phone);
  }
  JsonValue reply(TestPhone& phone) {
    for (;;) {
      auto text = phone.receive();
      // A closed connection yields {"closed": …} instead of a reply, so callers that look at
      // "error" or "result" fail rather than wait.
      if (!text)
        return JsonValue{{"closed", text.error().message()}};
      JsonValue message = parse_json(*text).value();
      if (!message.contains("event"))
        return message;
    }
  }

  // Pairs the phone with a fresh code; the new device's key id.
  std::string pair(TestPhone& phone, char key_digit = '7', const std::string& name = "pixel") {
    // The code is created directly in the store, as the host side would do, and then sent over the
    // phone connection.
    auto code = create_pairing_code(*m_store).value();
    auto signing = phone_signing_key(key_digit);
    auto answer =
        call(phone, "pair",
             {{"code", code}, {"name", name}, {"sign_pub", to_hex(signing.public_key())}});
    EXPECT_TRUE(answer.contains("result")) << answer.dump();
    // The new device's key id, or an empty string if pairing failed.
    return answer["result"].value("key_id", "");
  }

  std::unique_ptr<PhoneAcceptLoop> m_loop;
  // The end callback runs on the loop's thread, hence atomic.
  std::atomic<bool> m_ended = false;
};

TEST_F(PhoneTest, PairingAnswersWithTheHeadAndKeys) {
  auto phone = connect();
  auto code = create_pairing_code(*m_store).value();
  auto signing = phone_signing_key('7');
  auto answer =
      call(*phone, "pair",
           {{"code", code}, {"name", "pixel"}, {"sign_pub", to_hex(signing.public_key())}}, "a");
  ASSERT_TRUE(answer.contains("result")) << answer.dump();
  EXPECT_EQ(answer["id"], "a");
  auto head = ledger_head(*m_store).value();
  EXPECT_EQ(answer["result"]["head_seq"], head.seq);
  EXPECT_EQ(answer["result"]["head_hash"], head.hash);
  EXPECT_EQ(answer["result"]["host_key"], m_store->key_id());
  EXPECT_EQ(answer["result"]["key_id"], signing.key_id());
  // The device is found by the phone's noise public key, so pairing binds the device to the key
  // used in the handshake.
  auto device = find_device_by_noise_key(*m_store, to_hex(phone->keys().public_key)).value();
  ASSERT_TRUE(device);
  EXPECT_EQ(device->name, "pixel");
  // Paired at once on the same connection.
  EXPECT_TRUE(call(*phone, "sessions")["result"].is_array());
  // A new connection of the same phone starts paired.
  auto again = std::make_unique<TestPhone>(connect_tcp(m_loop->port()).value(), phone->keys());
  ASSERT_TRUE(again->handshake(m_server->noise_keys()->public_key));
  EXPECT_TRUE(call(*again, "head")["result"].is_object());
}

TEST_F(PhoneTest, TheGate) {
  auto phone = connect();
  // Before pairing, every method gets the same refusal, including unknown and empty names, so the
  // gate comes before method lookup.
  for (std::string method : {"head", "sessions", "nope", "", "pairing"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(call(*phone, method)["error"], "this device is not paired");
  }
  // Wrong code: refused, the code stays pending.
  auto code = create_pairing_code(*m_store).value();
  auto pending = get_meta(*m_store, kPairingMetaKey).value();
  EXPECT_EQ(
      call(*phone, "pair", {{"code", "0000000000"}, {"name", "x"}, {"sign_pub", "00"}})["error"],
      "pairing code is wrong or expired");
  // A non-string code counts as missing and consumes nothing, as the next check shows.
  EXPECT_EQ(call(*phone, "pair", {{"code", 12}})["error"], "missing `code`");
  EXPECT_EQ(get_meta(*m_store, kPairingMetaKey).value(), pending);
  // A right code without a name is used up all the same.
  EXPECT_EQ(call(*phone, "pair", {{"code", code}})["error"], "missing `name`");
  EXPECT_EQ(get_meta(*m_store, kPairingMetaKey).value(), "{}");

  pair(*phone);
  // Method names are case-sensitive, and a numeric session counts as missing.
  for (auto [method, error] : std::vector<std::pair<std::string, std::string>>{
           {"nope", "unknown method `nope`"},
           {"", "unknown method ``"},
           {"HEAD", "unknown method `HEAD`"},
           {"busy", "missing `session`"},
       }) {
    SCOPED_TRACE(method);
    EXPECT_EQ(call(*phone, method, {{"session", 5}})["error"], error);
  }
  // Already paired: refused even with a good code, which stays unused.
  auto fresh = create_pairing_code(*m_store).value();
  auto before = get_meta(*m_store, kPairingMetaKey).value();
  // An already paired device is refused before its code is checked, so the fresh code stays
  // pending.
  EXPECT_EQ(call(*phone, "pair", {{"code", fresh}, {"name", "x"}, {"sign_pub", "00"}})["error"],
            "this device is already paired");
  EXPECT_EQ(get_meta(*m_store, kPairingMetaKey).value(), before);
}

TEST_F(PhoneTest, IdsComeBackAsTheyWere) {
  auto phone = connect();
  // Any JSON id comes back unchanged, including null, objects, arrays and floats.
  for (JsonValue id : {JsonValue(7), JsonValue("x"), JsonValue{{"a", 1}}, JsonValue::array({1}),
                       JsonValue(nullptr), JsonValue(1.5)}) {
    SCOPED_TRACE(id.dump());
    EXPECT_EQ(call(*phone, "head", nullptr, id)["id"], id);
  }
  // With no id the reply carries a null id.
  ASSERT_TRUE(phone->send(R"({"method":"head"})"));
  auto answer = reply(*phone);
  EXPECT_EQ(answer, (JsonValue{{"error", "this device is not paired"}, {"id", nullptr}}));
  // A message that is not an object still gets the gate's answer rather than closing the
  // connection.
  ASSERT_TRUE(phone->send("[1,2]"));
  EXPECT_EQ(reply(*phone)["error"], "this device is not paired");
}

TEST_F(PhoneTest, InvalidJsonClosesWithoutAReply) {
  // Each case needs a new connection, because text that does not parse (including trailing bytes)
  // closes it without a reply.
  for (std::string text : {"{", "not json", "{\"a\":1}x"}) {
    SCOPED_TRACE(text);
    auto phone = connect();
    ASSERT_TRUE(phone->send(text));
    auto next = phone->receive();
    EXPECT_FALSE(next);
  }
}

TEST_F(PhoneTest, EveryMethodAnswers) {
  auto phone = connect();
  std::string key_id = pair(*phone);
  std::string session = new_session();

  auto head = call(*phone, "head")["result"];
  EXPECT_EQ(head, (JsonValue{{"hash", ledger_head(*m_store).value().hash},
                             {"seq", ledger_head(*m_store).value().seq}}));
  // An unknown session is reported as not busy rather than as an error.
  EXPECT_EQ(call(*phone, "busy", {{"session", "s_unknown"}})["result"], false);
  EXPECT_EQ(call(*phone, "sessions")["result"][0]["id"], session);
  EXPECT_EQ(call(*phone, "grants")["result"], JsonValue::array());
  EXPECT_EQ(call(*phone, "approvals")["result"], JsonValue::array());
  auto verified = call(*phone, "verify")["result"];
  EXPECT_EQ(verified["ok"], true);
  EXPECT_EQ(verified["events"], ledger_head(*m_store).value().seq);
  EXPECT_EQ(verified["head_hash"], ledger_head(*m_store).value().hash);
  // Only that some error comes back is checked, not its wording.
  EXPECT_FALSE(
      call(*phone, "undo", {{"call_id", "call_none"}})["error"].get<std::string>().empty());
  EXPECT_EQ(call(*phone, "undo", {})["error"], "missing `call_id`");

  // events: `after` that is not a non-negative integer counts as 0; past the largest seq, [].
  auto all = call(*phone, "events")["result"];
  // The count of all events equals the head's seq, so seqs start at 1 with no gaps.
  ASSERT_EQ(all.size(), ledger_head(*m_store).value().seq);
  EXPECT_EQ(all[0]["event"], "ledger");
  for (JsonValue after : {JsonValue(3.5), JsonValue(-1), JsonValue("2"), JsonValue(nullptr)})
    EXPECT_EQ(call(*phone, "events", {{"after", after}})["result"], all) << after.dump();
  // An after above INT64_MAX is treated as past the end rather than wrapping or failing.
  EXPECT_EQ(call(*phone, "events", {{"after", UINT64_MAX}})["result"], JsonValue::array());
  EXPECT_EQ(call(*phone, "events", {{"after", uint64_t(INT64_MAX) + 1}})["result"],
            JsonValue::array());
  // A non-string session is ignored, giving all events.
  EXPECT_EQ(call(*phone, "events", {{"session", 5}})["result"], all);
  auto of_session = call(*phone, "events", {{"session", session}})["result"];
  ASSERT_EQ(of_session.size(), 1u);
  EXPECT_EQ(of_session[0]["kind"], "session.started");

  // session.new
  EXPECT_EQ(call(*phone, "session.new", {{"workspace", (m_root / "nowhere").string()}})["error"],
            "workspace does not exist on the host");
  // "workspace/." comes back as the plain workspace path; title and mode take their defaults.
  auto made = call(*phone, "session.new", {{"workspace", (m_workspace / ".").string()}})["result"];
  EXPECT_EQ(made["title"], "Remote session");
  EXPECT_EQ(made["workspace"], m_workspace.string());
  EXPECT_EQ(made["mode"], "ask");
  auto untitled =
      call(*phone, "session.new", {{"workspace", m_workspace.string()}, {"title", ""}})["result"];
  EXPECT_EQ(untitled["title"], "");
  // With no model, session.new is refused before any session is created, as the count shows.
  m_host->set([](TestHost& h) { h.model.reset(); });
  size_t sessions = list_sessions(*m_store).value().size();
  EXPECT_EQ(call(*phone, "session.new", {{"workspace", m_workspace.string()}})["error"],
            "connect a model first");
  EXPECT_EQ(list_sessions(*m_store).value().size(), sessions);
  (void)key_id;
}

TEST_F(PhoneTest, SendRunsAndNoticesArrive) {
  auto phone = connect();
  pair(*phone);
  std::string session = new_session();
  script(JsonValue::array({{{"text", "hello from the model"}}}));
  // send answers as soon as the run starts; the run's progress then arrives as notices, ending
  // with a "run" event.
  EXPECT_EQ(call(*phone, "send", {{"session", session}, {"text", "hi"}})["result"],
            (JsonValue{{"started", true}}));
  std::vector<JsonValue> notices;
  for (;;) {
    auto text = phone->receive();
    ASSERT_TRUE(text) << text.error().message();
    notices.push_back(parse_json(*text).value());
    if (notices.back().value("event", "") == "run")
      break;
  }
  EXPECT_EQ(notices.back()["outcome"], "Done");
  EXPECT_FALSE(of_event(notices, "ledger").empty());
  EXPECT_EQ(call(*phone, "send", {{"session", session}})["error"], "missing `text`");
}

TEST_F(PhoneTest, DecisionsMustBeThisDevicesOwn) {
  auto phone = connect();
  std::string key_id = pair(*phone, '7');
  auto other = connect();
  pair(*other, '8', "other");
  std::string session = new_session();
  script(JsonValue::array({write_step("a.txt", "x"), {{"text", "written"}}}));
  // The scripted write step makes the run wait for approval, which the reader sees as an
  // "approval" notice.
  ASSERT_TRUE(m_server->start_run(session, "write it"));
  auto approval = m_reader->until("approval").back();
  ASSERT_FALSE(approval.is_null());
  std::string hash = approval["approval"]["request_hash"];

  auto mine = sign_decision(phone_signing_key('7'), hash, Decision::Approve);
  auto theirs = sign_decision(phone_signing_key('8'), hash, Decision::Approve);
  // Same signature, but with an algorithm name the server does not accept.
  auto ed448 = mine;
  ed448.alg = "ed448";
  auto forged = mine;
  forged.decision = Decision::Deny;  // signature of another decision
  // A valid signature from the other paired device is refused: the signer must be the connection's
  // own device.
  EXPECT_EQ(call(*phone, "decide", {{"decision", theirs.to_value()}})["error"],
            "the decision is not signed by this device");
  EXPECT_EQ(call(*phone, "decide", {{"decision", ed448.to_value()}})["error"],
            "the signature is not valid");
  EXPECT_EQ(call(*phone, "decide", {{"decision", forged.to_value()}})["error"],
            "the signature is not valid");
  EXPECT_FALSE(call(*phone, "decide", {})["error"].get<std::string>().empty());
  // None of the refused attempts changed the approval.
  EXPECT_EQ(get_approval(*m_store, hash).value().state, "pending");
  // The device's own valid decision is recorded, and the waiting run goes on to finish.
  EXPECT_EQ(call(*phone, "decide", {{"decision", mine.to_value()}})["result"],
            (JsonValue{{"recorded", true}}));
  EXPECT_EQ(m_reader->until("run", session).back()["outcome"], "Done");
  EXPECT_EQ(get_approval(*m_store, hash).value().state, "approve");
  (void)key_id;
}

TEST_F(PhoneTest, RevokedPhoneIsRefusedThenClosed) {
  auto asking = connect();
  std::string asking_id = pair(*asking, '7');
  auto listening = connect();
  std::string listening_id = pair(*listening, '8', "listening");
  // After a run's last notice both connections are idle, past their checks of the device.
  std::string session = new_session();
  script(JsonValue::array({{{"text", "hello"}}}));
  ASSERT_TRUE(m_server->start_run(session, "hi"));
  // Both phones are drained up to the run's last notice so nothing is left queued before the
  // revocation.
  for (TestPhone* phone : {asking.get(), listening.get()})
    for (;;) {
      auto text = phone->receive();
      ASSERT_TRUE(text) << text.error().message();
      if (parse_json(*text).value().value("event", "") == "run")
        break;
    }
  m_reader->until("run", session);
  // Revocation happens in the store, behind the open connections' backs.
  ASSERT_TRUE(revoke_device(*m_store, asking_id));
  ASSERT_TRUE(revoke_device(*m_store, listening_id));
  // The next request is refused, then the connection closes.
  EXPECT_EQ(call(*asking, "head"), (JsonValue{{"error", "this device was revoked"}, {"id", 1}}));
  EXPECT_FALSE(asking->receive(10s));
  // A run's notices do not reach a revoked phone: its connection closes instead.
  ASSERT_TRUE(m_server->start_run(session, "again"));
  m_reader->until("run", session);
  EXPECT_TRUE(listening->closed_without_data(10s));
  // A new connection of a revoked phone is unpaired.
  auto again = std::make_unique<TestPhone>(connect_tcp(m_loop->port()).value(), asking->keys());
  ASSERT_TRUE(again->handshake(m_server->noise_keys()->public_key));
  EXPECT_EQ(call(*again, "head")["error"], "this device is not paired");
}

// Paging through events with a small budget: every event once, in order.
TEST_F(PhoneTest, EventsComeInPagesThatFit) {
  // The device is paired in the store and requests go straight to handle_remote_request, using the
  // same key string given to pair_device.
  std::optional<Device> device =
      pair_device(*m_store, "p", to_hex(phone_signing_key('7').public_key()), std::string(64, 'a'))
          .value();
  // Twenty sessions add enough events to need several pages.
  for (int i = 0; i < 20; ++i)
    new_session();
  uint64_t last = ledger_head(*m_store).value().seq;
  const size_t budget = 1500;
  uint64_t after = 0;
  std::vector<uint64_t> seen;
  // The cap of 100 pages ends the loop if paging stops advancing.
  for (int pages = 0; pages < 100; ++pages) {
    auto page = handle_remote_request(*m_server, device, std::string(64, 'a'), "events",
                                      {{"after", after}}, budget);
    ASSERT_TRUE(page) << page.error().message();
    // Each serialized page fits the budget.
    EXPECT_LE(page->dump().size(), budget);
    if (page->empty())
      break;
    for (const auto& event : *page)
      seen.push_back(event["seq"]);
    // The next page starts after the last seq seen.
    after = seen.back();
  }
  ASSERT_EQ(seen.size(), last);
  for (size_t i = 0; i < seen.size(); ++i)
    EXPECT_EQ(seen[i], i + 1);
  auto alone =
      handle_remote_request(*m_server, device, std::string(64, 'a'), "events", {{"after", 0}}, 50);
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().message(), "the ledger event 1 is too large to send");
}

// A phone's errors quote its values as the local methods do: cut to 200 characters and "…".
// A mode in the settings that the local session.new refuses is refused here too, before any
// session is made.
TEST_F(PhoneTest, ErrorsCutHugeValuesAndAnUnknownModeIsRefused) {
  std::optional<Device> device =
      pair_device(*m_store, "p", to_hex(phone_signing_key('7').public_key()), std::string(64, 'a'))
          .value();
  const std::string huge(1 << 20, 'a');
  // The expected quoting: the first 200 characters followed by "…".
  const std::string shown = std::string(200, 'a') + "…";
  struct Case {
    std::string method;
    JsonValue params;
    std::string error;
  };
  const Case cases[] = {
      {huge, JsonValue::object(), "unknown method `" + shown + "`"},
      {"send", {{"session", huge}, {"text", "hi"}}, "not found: session " + shown},
      {"undo", {{"call_id", huge}}, "not found: tool call " + shown},
  };
  for (const Case& c : cases) {
    auto answer =
        handle_remote_request(*m_server, device, std::string(64, 'a'), c.method, c.params, 1 << 20);
    ASSERT_FALSE(answer) << c.method.substr(0, 20);
    EXPECT_EQ(answer.error().message(), c.error);
  }

  const size_t sessions = list_sessions(*m_store).value().size();
  // A nonsense, empty or huge mode in the host settings is refused with the quoted mode, and no
  // session is made.
  for (const std::string& mode : {std::string("weird"), std::string(), huge}) {
    m_host->set([&](TestHost& h) { h.mode = mode; });
    auto made = handle_remote_request(*m_server, device, std::string(64, 'a'), "session.new",
                                      {{"workspace", m_workspace.string()}}, 1 << 20);
    ASSERT_FALSE(made) << mode.substr(0, 20);
    EXPECT_EQ(made.error().message(), "unknown mode `" + shown_value(mode) + "`");
    EXPECT_TRUE(made.error().is(ErrorKind::InvalidInput));
  }
  EXPECT_EQ(list_sessions(*m_store).value().size(), sessions);
  // A known mode works, and the new session takes the host's mode.
  m_host->set([](TestHost& h) { h.mode = "autonomous"; });
  auto made = handle_remote_request(*m_server, device, std::string(64, 'a'), "session.new",
                                    {{"workspace", m_workspace.string()}}, 1 << 20);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ((*made)["mode"], "autonomous");
}

// Out of descriptors when the listener starts: an error of kind Io, not an abort.
TEST_F(PhoneTest, NoDescriptorForTheLoopIsAnError) {
  // The threadsafe style starts a fresh process for the child, since the fixture has threads
  // running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child binds the listener first. It then finds the lowest free descriptor (dup then close)
  // and lowers the soft limit to that number so no new descriptor can open. accept_phones must
  // then return an Io error with the system's message. Exit code 2 means the bind failed, 0 the
  // expected refusal, 1 anything else.
  EXPECT_EXIT(
      {
        auto listener = bind_phone_listener(0, "127.0.0.1");
        if (!listener)
          ::_exit(2);
        int lowest = ::dup(0);
        ::close(lowest);
        rlimit limit{};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        limit.rlim_cur = static_cast<rlim_t>(lowest);
        ::setrlimit(RLIMIT_NOFILE, &limit);
        auto loop = accept_phones(std::move(*listener), *m_server);
        bool refused =
            !loop && loop.error().is(ErrorKind::Io) &&
            loop.error().message() == "cannot start the phone listener: Too many open files";
        ::_exit(refused ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(PhoneTest, CapsCloseConnectionsAtOnce) {
  PhoneLimits limits;
  // Two handshakes per peer address and one unpaired connection at a time.
  limits.handshakes_per_peer = 2;
  limits.unpaired = 1;
  // Long enough for the steps below on a slow machine, short enough to wait out.
  limits.unpaired_time = std::chrono::seconds(5);
  start_loop(limits);
  // Two silent connections hold the address's handshakes; a third is closed at once while a
  // phone from another address still gets through.
  auto silent1 = connect_tcp(m_loop->port()).value();
  auto silent2 = connect_tcp(m_loop->port()).value();
  // Waits up to 30 seconds (1500 × 20 ms) until the loop counts both.
  for (int i = 0; i < 1500 && m_loop->connection_count() < 2; ++i)
    std::this_thread::sleep_for(20ms);
  TestPhone third(connect_tcp(m_loop->port()).value());
  EXPECT_TRUE(third.closed_without_data(30s));
  // A different loopback address is not limited by the first one's handshakes. After its handshake
  // it holds the one unpaired slot.
  auto elsewhere = connect("127.0.0.2");
  EXPECT_EQ(call(*elsewhere, "head")["error"], "this device is not paired");
  // One unpaired connection at a time: the next finished handshake is closed.
  silent1.reset();
  silent2.reset();
  // This handshake completes, but the unpaired slot is taken, so the connection is closed.
  auto second = connect("127.0.0.3");
  EXPECT_TRUE(second->closed_without_data(30s));
  // The unpaired one is closed once its time is up.
  EXPECT_FALSE(elsewhere->receive(30s));
  for (int i = 0; i < 1500 && m_loop->connection_count() > 0; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(m_loop->connection_count(), 0u);
  // Caps close connections, not the loop.
  EXPECT_FALSE(m_ended);
}

TEST_F(PhoneTest, StoppingEndsHandshakesAndConnections) {
  auto phone = connect();
  pair(*phone);
  // A connection stuck in its handshake must not hold up the stop.
  auto silent = connect_tcp(m_loop->port()).value();
  for (int i = 0; i < 1500 && m_loop->connection_count() < 2; ++i)
    std::this_thread::sleep_for(20ms);
  auto started = std::chrono::steady_clock::now();
  // Destroying the loop stops it and waits for it, so this measures how long the stop takes.
  m_loop.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 8s) << "well before the handshake's 10 s";
  // The paired phone's connection is closed by the stop too.
  EXPECT_FALSE(phone->receive(5s));
  EXPECT_FALSE(m_ended) << "a stop is not a closed listener";
}

}  // namespace
}  // namespace brenvik::daemon::testing
