/*
 * Tests model detection against local HTTP servers. They cover ordering by tool support, answers
 * that are not model lists, servers that are unreachable or silent, and the Anthropic key check
 * with its statuses and messages. ModelServer records every request it gets as one line, so tests
 * can assert which requests were made and in what order.
 */
#include "core/onboarding/probes.h"

#include "base/json_writer.h"

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/http/tests/test_server.h"

namespace brenvik::onboarding {
namespace {

using testing::TestServer;

// A local model server in the style of Ollama: an OpenAI-compatible model list and, when
// `capabilities` is given, the model description endpoint.
class ModelServer {
 public:
  // models_body is served at GET /v1/models. show_bodies maps a model name to the body served at
  // POST /api/show, and any other name gets 404.
  ModelServer(std::string models_body, std::map<std::string, std::string> show_bodies)
      : m_models_body(std::move(models_body)), m_show_bodies(std::move(show_bodies)) {
    auto& s = m_server.server();
    s.Get("/v1/models", [this](const httplib::Request& req, httplib::Response& res) {
      remember(req);
      res.set_content(m_models_body, "application/json");
    });
    s.Post("/api/show", [this](const httplib::Request& req, httplib::Response& res) {
      remember(req);
      // Parses without exceptions. A body that is not JSON, or that has no "model" member, looks
      // up the empty name.
      auto model = JsonValue::parse(req.body, nullptr, false).value("model", "");
      auto found = m_show_bodies.find(model);
      if (found == m_show_bodies.end()) {
        res.status = 404;
        res.set_content("model not found", "text/plain");
        return;
      }
      res.set_content(found->second, "application/json");
    });
    m_server.start();
  }

  // The base ends in a slash so detection has to strip it. The expected LocalModel keeps it
  // exactly as given.
  std::string base() const { return m_server.url() + "/v1/"; }

  // Returns a copy taken under the lock, because the handlers append from the server's threads.
  std::vector<std::string> seen() {
    std::lock_guard lock(m_mutex);
    return m_seen;
  }

 private:
  void remember(const httplib::Request& req) {
    std::lock_guard lock(m_mutex);
    // Each line reads "METHOD path", then the body if there is one, then the Authorization header
    // in brackets.
    std::string line = req.method + " " + req.path;
    if (!req.body.empty())
      line += " " + req.body;
    if (req.has_header("Authorization"))
      line += " [" + req.get_header_value("Authorization") + "]";
    m_seen.push_back(line);
  }

  std::string m_models_body;
  std::map<std::string, std::string> m_show_bodies;
  std::mutex m_mutex;
  std::vector<std::string> m_seen;
  // Declared last, so it is destroyed first, before the members its handlers use.
  TestServer m_server;
};

// In the list, 7, {"id":5} and {"name":"x"} are skipped. gemma:2b lacks tools, qwen3 has them, and
// odd has no capabilities, so the result is qwen3 and then odd.
TEST(Probes, ToolModelsComeFirstThenUnknownOnes) {
  ModelServer server(R"({"object":"list","data":[{"id":"gemma:2b"},{"id":"qwen3"},{"id":"odd"},)"
                     R"(7,{"id":5},{"name":"x"}]})",
                     {{"gemma:2b", R"({"capabilities":["completion"]})"},
                      {"qwen3", R"({"capabilities":["completion","tools"]})"},
                      {"odd", R"({"details":{}})"}});
  Detection found = detect_model(std::nullopt, server.base());
  EXPECT_EQ(found, Detection(LocalModel{server.base(), {"qwen3", "odd"}}));
  EXPECT_EQ(detection_note(found),
            "Found a model on this computer: qwen3. Nothing will leave the machine.");
  EXPECT_EQ(server.seen(), (std::vector<std::string>{
                               "GET /v1/models",
                               R"(POST /api/show {"model":"gemma:2b"})",
                               R"(POST /api/show {"model":"qwen3"})",
                               R"(POST /api/show {"model":"odd"})",
                           }));
}

// With no descriptions, every model gets 404 and is Unknown, so all models are kept in their
// listed order.
TEST(Probes, ServerWithoutModelDescriptionsGivesItsFirstModel) {
  ModelServer server(R"({"data":[{"id":"a"},{"id":"b"}]})", {});
  EXPECT_EQ(model_tool_support(server.base(), "a"), ToolSupport::Unknown);
  EXPECT_EQ(detect_model(std::nullopt, server.base()),
            Detection(LocalModel{server.base(), {"a", "b"}}));
}

// Every model reports capabilities without "tools", so the note names them all.
TEST(Probes, ModelsWithoutToolsAreNamedInTheNote) {
  ModelServer server(R"({"data":[{"id":"gemma:2b"},{"id":"tinyllama"}]})",
                     {{"gemma:2b", R"({"capabilities":["completion"]})"},
                      {"tinyllama", R"({"capabilities":[]})"}});
  Detection found = detect_model(std::nullopt, server.base());
  EXPECT_EQ(found, Detection(LocalWithoutTools{{"gemma:2b", "tinyllama"}}));
  EXPECT_NE(detection_note(found).find("Found gemma:2b, tinyllama on this computer"),
            std::string::npos);
}

TEST(Probes, AnswersThatAreNoModelListFindNothing) {
  // Covers an empty list, a missing "data", a "data" that is an object, a top-level array, an HTML
  // error page and an empty body.
  for (const char* body : {R"({"data":[]})", R"({"object":"list"})", R"({"data":{}})",
                           R"([{"id":"x"}])", "<html><body>502 Bad Gateway</body></html>", ""}) {
    ModelServer server(body, {});
    EXPECT_EQ(detect_model(std::nullopt, server.base()), Detection(NothingFound{})) << body;
  }
  ModelServer listing(R"({"data":[{"id":"m"}]})", {});
  EXPECT_EQ(probe_local_models(listing.base(), std::string("sk-local")),
            std::vector<std::string>{"m"});
  // The optional key is sent as a Bearer token.
  EXPECT_EQ(listing.seen().back(), "GET /v1/models [Bearer sk-local]");

  int closed_port = 0;
  {
    TestServer gone;
    gone.start();  // a server that was never started keeps its socket open
    closed_port = gone.port();
  }
  // After the block the server is gone, so connecting to its port fails.
  EXPECT_EQ(probe_local_models("http://127.0.0.1:" + std::to_string(closed_port) + "/v1", {}),
            std::nullopt);
  EXPECT_EQ(probe_local_models("not a url", {}), std::nullopt);
}

// The handler holds its answer far longer than kProbeTimeout, so both probes must stop at the time
// limit.
TEST(Probes, ServerThatNeverAnswersCountsAsAbsent) {
  TestServer server;
  server.server().Get("/v1/models", [&](const httplib::Request&, httplib::Response& res) {
    server.hold(std::chrono::seconds(60));
    res.set_content(R"({"data":[{"id":"late"}]})", "application/json");
  });
  server.start();
  // The key check waits on the same silent route meanwhile, so the limit is paid for once.
  Result<void> key_check;
  // Runs the key check on its own thread while detection waits, so the test waits out the limit
  // only once.
  std::jthread checker([&] { key_check = check_anthropic_key("sk-ant", {}, server.url()); });
  Detection found = detect_model(std::nullopt, server.url() + "/v1");
  EXPECT_EQ(found, Detection(NothingFound{}));
  EXPECT_EQ(detection_note(found), "No model found on this computer.");
  checker.join();
  ASSERT_FALSE(key_check);
  EXPECT_TRUE(key_check.error().message().starts_with("could not reach the Anthropic API ("))
      << key_check.error().message();
  // The transport's timeout text is passed through inside the parentheses.
  EXPECT_NE(key_check.error().message().find("timed out"), std::string::npos)
      << key_check.error().message();
}

// The fake API requires the version header. It then maps the keys "good" to 200, "bad" to 401,
// "banned" to 403, and any other key to 429.
TEST(Probes, AnthropicKeyCheck) {
  TestServer api;
  std::atomic<int> asked{0};
  api.server().Get("/v1/models", [&](const httplib::Request& req, httplib::Response& res) {
    ++asked;
    if (req.get_header_value("anthropic-version") != "2026-10-21") {
      res.status = 400;
      return;
    }
    std::string key = req.get_header_value("x-api-key");
    res.status = key == "good" ? 200 : key == "bad" ? 401 : key == "banned" ? 403 : 429;
    res.set_content(R"({"data":[]})", "application/json");
  });
  api.start();
  ModelServer local(R"({"data":[{"id":"m"}]})", {});

  EXPECT_TRUE(check_anthropic_key("good", {}, api.url()));
  auto detect = [&](const char* key) {
    return detect_model(std::string(key), local.base(), {}, api.url());
  };
  EXPECT_EQ(detect("good"), Detection(AnthropicKey{}));
  Detection refused = detect("bad");
  EXPECT_EQ(refused, Detection(AnthropicKey{"the Anthropic API did not accept this key"}));
  EXPECT_EQ(detection_note(refused),
            "Found an Anthropic key, but the Anthropic API did not accept this key.");
  EXPECT_EQ(detect("banned"), Detection(AnthropicKey{"the Anthropic API did not accept this key"}));
  EXPECT_EQ(detect("busy"),
            Detection(AnthropicKey{"the Anthropic API answered 429 Too Many Requests"}));
  // Five requests: one direct check and four detections. The local server is never asked, which
  // shows that a key skips the local probe.
  EXPECT_EQ(asked.load(), 5);
  EXPECT_TRUE(local.seen().empty());

  // Nothing listens on port 1, so the request fails to connect. The message still must not contain
  // the key.
  auto unreachable = check_anthropic_key("sk-secret", {}, "http://127.0.0.1:1");
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().message().starts_with("could not reach the Anthropic API ("));
  EXPECT_EQ(unreachable.error().message().find("sk-secret"), std::string::npos);
}

}  // namespace
}  // namespace brenvik::onboarding
