/*
 * Tests make_provider and build_provider, which turn the data home's config.json, the key
 * environment variables and a provider name into a provider. Unknown names and missing keys or
 * base URLs give fixed messages, and local servers are reached directly even with proxy variables
 * set. The Anthropic key goes only to its default address, an https address or this computer, and
 * the scripted mock provider pauses between pieces. A fixture clears the key variables and points
 * every proxy variable at a proxy that counts hits.
 */
#include "app/provider_factory.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "app/settings.h"
#include "app/tests/app_test_env.h"
#include "core/http/tests/network_namespace.h"
#include "core/http/tests/test_server.h"
#include "core/providers/anthropic.h"
#include "core/providers/openai.h"

namespace brenvik::app {
namespace {

using brenvik::testing::kNoNamespace;
using brenvik::testing::run_elsewhere;
using brenvik::testing::TestServer;
using testing::ScopedEnv;
using testing::TempHome;
using testing::write_text;

// A model server that records the key headers of every request and answers with an error.
class ModelServer {
 public:
  // Binds to a free port on host before the listening thread starts, so port() is known at once,
  // and waits until the server runs so the first request is not refused.
  explicit ModelServer(const std::string& host = "127.0.0.1") {
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(m_mutex);
      // Each provider sends its key in one of the two headers, so the pair reads "Bearer <key>"
      // for OpenAI, the bare key for Anthropic, or empty when no key was sent.
      m_keys.push_back(req.get_header_value("authorization") + req.get_header_value("x-api-key"));
      // Every call fails with 500; only the headers matter.
      res.status = 500;
      res.set_content("{}", "application/json");
    };
    m_server.Post(".*", record);
    m_port = m_server.bind_to_any_port(host);
    m_thread = std::jthread([this] { m_server.listen_after_bind(); });
    while (!m_server.is_running())
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Stopping ends listen_after_bind, so the join of m_thread, the last member and the first
  // destroyed, returns.
  ~ModelServer() { m_server.stop(); }
  int port() const { return m_port; }
  std::vector<std::string> keys() {
    std::lock_guard lock(m_mutex);
    return m_keys;
  }

 private:
  httplib::Server m_server;
  int m_port = 0;
  std::mutex m_mutex;
  std::vector<std::string> m_keys;
  std::jthread m_thread;
};

// A "proxy" on 127.0.0.1 that must never be asked anything.
class SilentProxy {
 public:
  SilentProxy() {
    m_server.server().set_pre_routing_handler(
        [this](const httplib::Request&, httplib::Response& res) {
          // Counted before any routing, so every request to the proxy shows, whatever its path.
          ++m_hits;
          res.status = 502;
          return httplib::Server::HandlerResponse::Handled;
        });
    m_server.start();
  }
  std::string url() const { return m_server.url(); }
  int hits() const { return m_hits; }

 private:
  TestServer m_server;
  // Atomic, since server threads count while the test reads.
  std::atomic<int> m_hits{0};
};

Config config_with(std::optional<std::string> provider, std::optional<std::string> base_url) {
  Config config;
  config.provider = std::move(provider);
  config.model = "m";
  config.base_url = std::move(base_url);
  return config;
}

// The stream result is dropped: the test looks only at what reached the server.
void call(providers::Provider& provider) {
  providers::ChatRequest request;
  request.model = "m";
  request.max_tokens = 16;
  (void)provider.stream(request, [](std::string_view) {});
}

class ProviderFactory : public ::testing::Test {
 protected:
  // Key variables get no value, and every proxy variable names the silent proxy, with no_proxy in
  // both spellings given no value, so any request routed by them shows up as a hit.
  ProviderFactory()
      : m_anthropic("ANTHROPIC_API_KEY", std::nullopt),
        m_brenvik_openai("BRENVIK_OPENAI_API_KEY", std::nullopt),
        m_openai("OPENAI_API_KEY", std::nullopt),
        m_http("http_proxy", m_proxy.url()),
        m_https("https_proxy", m_proxy.url()),
        m_all("ALL_PROXY", m_proxy.url()),
        m_no("no_proxy", std::nullopt),
        m_no_upper("NO_PROXY", std::nullopt) {}

  TempHome m_home;
  // Declared before the ScopedEnv members, so it is running and its url is ready when their
  // initializers read it.
  SilentProxy m_proxy;
  ScopedEnv m_anthropic, m_brenvik_openai, m_openai, m_http, m_https, m_all, m_no, m_no_upper;
};

TEST_F(ProviderFactory, NamesAndMissingSettingsGiveTheirTexts) {
  struct Case {
    const char* name;
    std::optional<Config> config;
    const char* expected;
  };
  // Provider names are case-sensitive, and mock without demo-script.json fails with the file
  // system's text.
  const Case cases[] = {
      {"anthropic", std::nullopt,
       "no Anthropic API key: set ANTHROPIC_API_KEY, or use --provider openai with a local model"},
      {"openai", config_with("openai", std::nullopt),
       "--base-url is required for OpenAI-compatible servers, e.g. http://localhost:11434/v1 for "
       "Ollama"},
      {"Anthropic", std::nullopt, "unknown provider `Anthropic` (anthropic, openai, mock)"},
      {"", std::nullopt, "unknown provider `` (anthropic, openai, mock)"},
      {"mock", std::nullopt, "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a saved config.json.
    std::filesystem::remove(m_home / "config.json");
    if (c.config) {
      ASSERT_TRUE(save_config(m_home.path(), *c.config));
    }
    auto provider = make_provider(m_home.path(), c.name, 0);
    ASSERT_FALSE(provider);
    EXPECT_EQ(provider.error().message(), c.expected);
  }
  // An empty key counts as no key.
  ScopedEnv empty("ANTHROPIC_API_KEY", "");
  auto anthropic = build_provider(m_home.path(), "anthropic");
  ASSERT_FALSE(anthropic);
  EXPECT_EQ(anthropic.error().message(), std::string(cases[0].expected));

  write_text(m_home / "demo-script.json", "[{\"text\": 5}]");
  auto bad_script = make_provider(m_home.path(), "mock", 0);
  ASSERT_FALSE(bad_script);
  EXPECT_NE(bad_script.error().message().find("line 1"), std::string::npos)
      << bad_script.error().message();
}

TEST_F(ProviderFactory, LocalServersAreReachedPastTheProxyWithTheirKeys) {
  ModelServer server;
  std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  ScopedEnv key("OPENAI_API_KEY", "sk-local");
  ASSERT_TRUE(save_config(m_home.path(), config_with("openai", base + "/v1")));
  auto openai = build_provider(m_home.path(), "openai");
  ASSERT_TRUE(openai) << openai.error().message();
  call(**openai);

  ScopedEnv anthropic_key("ANTHROPIC_API_KEY", "sk-ant");
  ASSERT_TRUE(save_config(m_home.path(), config_with("anthropic", base)));
  auto anthropic = build_provider(m_home.path(), "anthropic");
  ASSERT_TRUE(anthropic) << anthropic.error().message();
  call(**anthropic);

  // One request from each provider, in order, and none by way of the proxy.
  EXPECT_EQ(server.keys(), (std::vector<std::string>{"Bearer sk-local", "sk-ant"}));
  EXPECT_EQ(m_proxy.hits(), 0);
}

TEST_F(ProviderFactory, TheAnthropicKeyNeverFollowsAnAddressChosenForAnotherProvider) {
  ScopedEnv anthropic_key("ANTHROPIC_API_KEY", "sk-ant");
  struct Case {
    std::optional<std::string> provider;
    std::optional<std::string> base_url;
    std::string used;  // empty: refused
  };
  // The saved base_url is used only when the saved provider is anthropic; then https is taken for
  // any host and plain http only for this computer, while plain http elsewhere is refused.
  const Case cases[] = {
      {"openai", "http://127.0.0.1:9/v1", std::string(providers::kAnthropicBaseUrl)},
      {"mock", "http://127.0.0.1:9", std::string(providers::kAnthropicBaseUrl)},
      {std::nullopt, "http://127.0.0.1:9", std::string(providers::kAnthropicBaseUrl)},
      {"anthropic", std::nullopt, std::string(providers::kAnthropicBaseUrl)},
      {"anthropic", "https://gateway.example", "https://gateway.example"},
      {"anthropic", "http://localhost:8080", "http://localhost:8080"},
      {"anthropic", "http://gateway.example", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider.value_or("(none)") + " " + c.base_url.value_or("(none)"));
    ASSERT_TRUE(save_config(m_home.path(), config_with(c.provider, c.base_url)));
    auto provider = build_provider(m_home.path(), "anthropic");
    if (c.used.empty()) {
      ASSERT_FALSE(provider);
      EXPECT_EQ(provider.error().message(),
                "the Anthropic key is sent only over https or to this computer");
      continue;
    }
    ASSERT_TRUE(provider) << provider.error().message();
    // base_url() is read through the concrete Anthropic type.
    auto* anthropic = dynamic_cast<providers::AnthropicProvider*>(provider->get());
    ASSERT_NE(anthropic, nullptr);
    EXPECT_EQ(anthropic->base_url(), c.used);
  }
}

TEST_F(ProviderFactory, TheScriptedProviderPausesAfterEachPiece) {
  write_text(m_home / "demo-script.json", R"([{"text": "one two three four five"}])");
  for (uint64_t pause : {uint64_t{35}, uint64_t{0}}) {
    auto provider = make_provider(m_home.path(), "mock", pause);
    ASSERT_TRUE(provider) << provider.error().message();
    int pieces = 0;
    auto start = std::chrono::steady_clock::now();
    providers::ChatRequest request;
    auto answer = (*provider)->stream(request, [&](std::string_view) { ++pieces; });
    auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(answer) << answer.error().message();
    ASSERT_GE(pieces, 5);
    if (pause) {
      // The bound counts only the pauses between pieces: five pieces take at least 140 ms.
      EXPECT_GE(elapsed, std::chrono::milliseconds(35 * (pieces - 1)));
    }
  }
}

// In a network namespace of its own, a server at 198.51.100.7 stands for another computer.
// The child reports 0 as expected, anything else a failure.
TEST(ProviderFactoryElsewhere, KeysNeverTravelInTheClearToAnotherComputer) {
  TempHome home;
  // run_elsewhere runs the lambda in a child with a network namespace of its own and gives back
  // its return value; 3 to 6 name the step that went wrong.
  int code = run_elsewhere("198.51.100.7", [&] {
    ::setenv("OPENAI_API_KEY", "sk-openai", 1);
    ::setenv("ANTHROPIC_API_KEY", "sk-ant", 1);
    ModelServer server("198.51.100.7");
    std::string base = "http://198.51.100.7:" + std::to_string(server.port());
    if (!save_config(home.path(), config_with("openai", base + "/v1")))
      return 3;
    auto openai = build_provider(home.path(), "openai");
    if (!openai)
      return 4;
    // The OpenAI provider is built for the plain-http address but, as the last check shows, sends
    // no key.
    call(**openai);
    if (!save_config(home.path(), config_with("anthropic", base)))
      return 3;
    auto anthropic = build_provider(home.path(), "anthropic");
    // The Anthropic key must not be given a plain-http address on another computer.
    if (anthropic)
      return 5;
    // The server saw the OpenAI call, without its key, and nothing else.
    return server.keys() == std::vector<std::string>{""} ? 0 : 6;
  });
  if (code == kNoNamespace)
    GTEST_SKIP() << "no network namespace can be made here";
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace brenvik::app
