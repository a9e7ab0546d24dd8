// server: a session server over a data folder, driven by JSON lines on standard input.
//
// Each input line is {"id", "cmd", "args"}; each command answers {"id", "result"} or
// {"error", "id"} as it ends. Every notice of the server is written as its own line, a lost
// count as {"lost": n}, a wait's outcome, later, as {"wait": hash, "outcome": name}, and the end
// of the phone accept loop as {"listener": "closed"}. The end
// of the input destroys the server; the last line is {"closed": true}.

#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <list>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/hex.h"
#include "base/id.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "core/config.h"
#include "core/pricing/prices.h"
#include "core/providers/mock.h"
#include "daemon/pairing.h"
#include "daemon/phone_server.h"
#include "daemon/session_server.h"
#include "harness/harness.h"
#include "ledger/risk.h"
#include "store/approvals.h"
#include "store/devices.h"
#include "store/schedules.h"
#include "store/sessions.h"
#include "store/tool_calls.h"

namespace brenvik::harness {
namespace {

// Shared by print and by the notice thread, so lines from commands, waits, the listener callback
// and server notices never interleave.
std::mutex g_out_mutex;

// Serializes the value before taking the lock, so the lock is held only for the write and flush.
void print(const JsonValue& value) {
  std::string line = to_json_text(value);
  line += '\n';
  std::lock_guard lock(g_out_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Reads the whole file in binary. It fails only when the file cannot be opened.
Result<std::string> read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return fail("cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The host of the harness: the scripted mock read anew for every run, settings from CONFIG.json
// read anew at every use.
class HarnessHost final : public daemon::AgentHost {
 public:
  HarnessHost(std::string data, std::string script, std::optional<std::string> config,
              uint64_t pause_ms)
      : m_data(std::move(data)),
        m_script(std::move(script)),
        m_config(std::move(config)),
        m_pause_ms(pause_ms) {}

  // Sessions whose provider is anything but "mock" are refused. Each call builds a new
  // MockProvider from the script as it is on disk at that moment, with the --pause-ms delay.
  Result<std::shared_ptr<providers::Provider>> provider_for_session(
      const Session& session) override {
    if (session.provider != "mock")
      return fail("unknown provider `" + session.provider + "`");
    auto steps = TRY(providers::parse_script(TRY(read_text(m_script))));
    return std::shared_ptr<providers::Provider>(
        std::make_shared<providers::MockProvider>(std::move(steps), m_pause_ms));
  }

  // Without --config the default Config is used. The mode falls back to ask mode when the config
  // sets none, and errors from reading, parsing or choosing a model are returned.
  Result<daemon::SessionDefaults> session_defaults() override {
    Config config = TRY(config_now());
    ModelChoice chosen = TRY(chosen_model(config));
    return daemon::SessionDefaults{chosen.provider, chosen.model,
                                   config.mode.value_or(std::string(kModeAsk))};
  }

  // Unlike session_defaults, a config that cannot be read or parsed yields an empty map here
  // instead of an error.
  std::map<std::string, McpServerConfig> mcp_servers() override {
    auto config = config_now();
    return config ? config->mcp_servers : std::map<std::string, McpServerConfig>();
  }

  // Prices are loaded from the data folder on every call.
  Result<pricing::PriceTable> prices() override { return pricing::load_prices(m_data); }

 private:
  Result<Config> config_now() {
    if (!m_config)
      return Config{};
    return parse_config(TRY(read_text(*m_config)));
  }

  const std::string m_data;
  const std::string m_script;
  const std::optional<std::string> m_config;
  const uint64_t m_pause_ms;
};

Result<std::string> text_arg(const JsonValue& args, const char* name) {
  auto it = args.find(name);
  if (it == args.end() || !it->is_string())
    return fail("`" + std::string(name) + "` must be a text");
  return it->get<std::string>();
}

// Accepts only JSON integers. An unsigned value above INT64_MAX, for example 9223372036854775808,
// is rejected as too large before get<int64_t> could wrap it to a negative number.
Result<int64_t> integer_arg(const JsonValue& args, const char* name) {
  auto it = args.find(name);
  if (it == args.end() || !it->is_number_integer())
    return fail("`" + std::string(name) + "` must be a whole number");
  if (it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX))
    return fail("`" + std::string(name) + "` is too large");
  return it->get<int64_t>();
}

Result<Decision> decision_arg(const JsonValue& args) {
  std::string text = TRY(text_arg(args, "decision"));
  if (text == "approve")
    return Decision::Approve;
  if (text == "deny")
    return Decision::Deny;
  return fail("`decision` must be approve or deny");
}

// Any alternative other than Decided and NoLongerPending is printed as "Ended".
const char* outcome_name(const agent::ApprovalOutcome& outcome) {
  if (std::holds_alternative<agent::Decided>(outcome))
    return "Decided";
  if (std::holds_alternative<agent::NoLongerPending>(outcome))
    return "NoLongerPending";
  return "Ended";
}

// Turns each command name into a call on the session server or the store. It holds one stop source
// shared by all background waits, plus the threads running them, and those threads use the server
// reference.
class ServerDriver {
 public:
  ServerDriver(std::string data, Store store, daemon::SessionServer& server)
      : m_data(std::move(data)), m_store(std::move(store)), m_server(server) {}

  // The shared stop is requested first, because the wait threads watch m_stop's token rather than
  // their own jthread tokens. Clearing the list without it would block on every unanswered wait
  // until its approval was decided.
  ~ServerDriver() {
    m_stop.request_stop();
    m_waits.clear();  // joins
  }

  // Store errors are passed through unchanged. A name not handled here fails as an unknown
  // command.
  Result<JsonValue> run(const std::string& cmd, const JsonValue& args) {
    if (cmd == "new_session") {
      std::string workspace = TRY(text_arg(args, "workspace"));
      std::string mode = TRY(text_arg(args, "mode"));
      // The provider defaults to "mock", and the model is always "mock".
      std::string provider = args.contains("provider") ? TRY(text_arg(args, "provider")) : "mock";
      auto session = start_session(m_store, "harness", workspace, mode, provider, "mock");
      if (!session)
        return tl::unexpected(session.error());
      return session->to_value();
    }
    if (cmd == "session") {
      auto session = get_session(m_store, TRY(text_arg(args, "session")));
      if (!session)
        return tl::unexpected(session.error());
      return session->to_value();
    }
    if (cmd == "start_run") {
      std::optional<std::string> text;
      if (args.contains("text"))
        text = TRY(text_arg(args, "text"));
      // When "text" is absent, the run starts with no text.
      TRY(m_server.start_run(TRY(text_arg(args, "session")), text));
      return JsonValue(true);
    }
    if (cmd == "busy")
      return JsonValue(m_server.is_session_running(TRY(text_arg(args, "session"))));
    if (cmd == "decide") {
      std::string hash = TRY(text_arg(args, "request_hash"));
      // The decision is signed with this store's key and handed to the server instead of being
      // written to the store directly.
      TRY(m_server.decide(sign_decision(m_store.signing_key(), hash, TRY(decision_arg(args)))));
      return JsonValue(true);
    }
    if (cmd == "request") {
      std::string session = TRY(text_arg(args, "session"));
      // The request is made with the given ttl_ms, which integer_arg has already limited to the
      // int64 range.
      return request(session, TRY(integer_arg(args, "ttl_ms")));
    }
    if (cmd == "wait")
      return wait(TRY(text_arg(args, "request_hash")));
    if (cmd == "record") {
      std::string hash = TRY(text_arg(args, "request_hash"));
      Decision decision = TRY(decision_arg(args));
      // Because a second connection records the decision, the server learns of it only through the
      // store and not through its own decide call.
      Store second = TRY(open_data(m_data));  // another connection, as another writer
      auto recorded = decide_approval(second, sign_decision(second.signing_key(), hash, decision));
      if (!recorded)
        return tl::unexpected(recorded.error());
      return JsonValue(true);
    }
    if (cmd == "resume_waiting_sessions")
      return JsonValue(TRY(m_server.resume_waiting_sessions()));
    if (cmd == "run_due_schedules")
      return JsonValue(TRY(m_server.run_due_schedules()));
    if (cmd == "schedule") {
      std::string prompt = TRY(text_arg(args, "prompt"));
      std::string workspace = TRY(text_arg(args, "workspace"));
      auto schedule =
          create_schedule(m_store, prompt, workspace, TRY(integer_arg(args, "every_ms")));
      if (!schedule)
        return tl::unexpected(schedule.error());
      return schedule->to_value();
    }
    if (cmd == "waiters")
      return JsonValue(m_server.waiter_count());
    if (cmd == "listen")
      return listen(TRY(integer_arg(args, "port")));
    if (cmd == "pairing") {
      // The pairing URI carries the listener's port, so "listen" must come first.
      if (!m_phones)
        return fail("not listening for phones");
      std::string code = TRY(create_pairing_code(m_store));
      std::string uri =
          TRY(make_pairing_uri(m_store, TRY(text_arg(args, "host")), m_phones->port(), code));
      return JsonValue{{"qr_svg", TRY(render_pairing_qr(uri))}, {"uri", uri}};
    }
    if (cmd == "revoke") {
      auto revoked = revoke_device(m_store, TRY(text_arg(args, "key_id")));
      if (!revoked)
        return tl::unexpected(revoked.error());
      return JsonValue(true);
    }
    return fail("unknown command `" + cmd + "`");
  }

 private:
  // A proposed write_file call of the session and its approval request.
  Result<JsonValue> request(const std::string& session, int64_t ttl_ms) {
    // Each call proposes the same write_file call of requested.txt under a new call id, then asks
    // for its approval with the given lifetime and a fixed summary.
    std::string call = new_id("call");
    auto proposed = propose_tool_call(m_store, session, call, "write_file",
                                      R"({"content":"x","path":"requested.txt"})", "write");
    if (!proposed)
      return tl::unexpected(proposed.error());
    auto approval =
        request_approval(m_store, call, ttl_ms, JsonValue{{"summary", "Write requested.txt"}});
    if (!approval)
      return tl::unexpected(approval.error());
    return approval->to_value();
  }

  // The phone listener on every IPv4 address; its end for good is reported as its own line.
  Result<JsonValue> listen(int64_t port) {
    // A second "listen" keeps the existing loop and ignores the new port, answering with the port
    // already in use.
    if (port < 0 || port > 65535)
      return fail("`port` must be 0 to 65535");
    if (!m_phones) {
      UniqueFd listener = TRY(daemon::bind_phone_listener(static_cast<uint16_t>(port)));
      m_phones = TRY(daemon::accept_phones(std::move(listener), m_server, [] {
        print(JsonValue{{"listener", "closed"}});
      }));
    }
    return JsonValue{{"port", m_phones->port()}};
  }

  // The approval is looked up now, so an unknown hash fails this command. The wait itself runs on
  // its own thread with a copy of the approval and the driver's shared stop token.
  Result<JsonValue> wait(const std::string& hash) {
    auto approval = get_approval(m_store, hash);
    if (!approval)
      return tl::unexpected(approval.error());
    m_waits.emplace_back([this, approval = *approval]() {
      auto outcome = daemon::ServerWaiter(m_server).wait(approval, m_stop.get_token());
      print(JsonValue{{"wait", approval.request_hash}, {"outcome", outcome_name(outcome)}});
    });
    return JsonValue(true);
  }

  const std::string m_data;
  Store m_store;
  daemon::SessionServer& m_server;
  std::stop_source m_stop;
  std::list<std::jthread> m_waits;
  std::unique_ptr<daemon::PhoneAcceptLoop> m_phones;  // last: it ends before the rest
};

// from_chars must consume the whole text, so empty text, trailing characters or overflow fail. For
// uint64_t, "-1" fails; for int64_t it parses as -1.
template <typename T>
Result<T> number_option(Args& args, std::string_view name, T fallback) {
  auto text = TRY(args.option(name));
  if (!text)
    return fallback;
  T value{};
  auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (error != std::errc() || end != text->data() + text->size())
    return fail("option `" + std::string(name) + "` needs a whole number");
  return value;
}

// The store, host and server are made first, then the notice thread subscribes before the
// scheduler starts or any command runs. A --tick-ms of -1, the default, leaves the scheduler off,
// while 0 runs it with a zero tick.
Result<nlohmann::json> server_command(Args& args) {
  const std::string data = TRY(args.required("--data"));
  const std::string script = TRY(args.required("--script"));
  const auto config = TRY(args.option("--config"));
  const auto pause_ms = TRY(number_option<uint64_t>(args, "--pause-ms", 0));
  const auto tick_ms = TRY(number_option<int64_t>(args, "--tick-ms", -1));
  TRY(args.positional(0));

  Store store = TRY(open_data(data));
  auto host = std::make_shared<HarnessHost>(data, script, config, pause_ms);
  std::unique_ptr<daemon::SessionServer> server =
      TRY(daemon::SessionServer::create(store, data, host));

  // The notices, each on its own line, until the server is gone.
  std::jthread printer([rx = server->subscribe()]() mutable {
    for (;;) {
      BroadcastItem<std::string> item = rx.recv();
      if (item.status == BroadcastStatus::Closed)
        return;
      if (item.status == BroadcastStatus::Lost) {
        print(JsonValue{{"lost", item.lost}});
      } else if (item.status == BroadcastStatus::Value) {
        std::string line = *item.value + '\n';
        std::lock_guard lock(g_out_mutex);
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
      }
    }
  });
  if (tick_ms >= 0)
    server->run_scheduler(std::chrono::milliseconds(tick_ms));

  {
    // The driver lives in this block so that its destructor, which stops and joins the wait
    // threads, runs before the server it refers to is destroyed.
    ServerDriver driver(data, store, *server);
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.empty())
        continue;
      JsonValue id = nullptr;
      // The id is taken only once the line parses as an object, so a line that is not JSON, or not
      // an object, is answered with a null id.
      Result<JsonValue> result = [&]() -> Result<JsonValue> {
        JsonValue request = TRY(parse_json(line));
        if (!request.is_object())
          return fail("a command is a JSON object");
        if (auto it = request.find("id"); it != request.end())
          id = *it;
        std::string cmd = TRY(text_arg(request, "cmd"));
        // A missing "args" becomes an empty object; any args value that is not an object is
        // rejected.
        JsonValue args = request.value("args", JsonValue::object());
        if (!args.is_object())
          return fail("`args` must be an object");
        return driver.run(cmd, args);
      }();
      if (result)
        print(JsonValue{{"id", id}, {"result", *result}});
      else
        print(JsonValue{{"error", result.error().message()}, {"id", id}});
    }
  }  // the waits end first: they use the server
  // The server is destroyed before the notice thread is joined, since that thread returns only
  // once its subscription reports Closed.
  server.reset();
  printer.join();
  // Returned only after the notice thread has finished, so {"closed": true} comes after every
  // notice line.
  return nlohmann::json{{"closed", true}};
}

Registration server_reg{"server",
                        "server --data DIR --script MOCK.json [--config CONFIG.json] "
                        "[--pause-ms N] [--tick-ms N]",
                        &server_command};

}  // namespace
}  // namespace brenvik::harness
