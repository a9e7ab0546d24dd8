// Settings files that exist but do not read, through `brenvik-harness api`: every method that
// writes config.json or stores a key refuses, naming the file, and leaves its bytes as they
// were; `status` still answers. Stand-ins on 127.0.0.1 play the local model server and the
// Anthropic API, and a scripted MCP server the one mcp.add would start.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "core/http/tests/test_server.h"
#include "harness/tests/api_process.h"

namespace brenvik::harness_test {
namespace {

namespace fs = std::filesystem;

const std::string kStandIn = BRENVIK_SOURCE_DIR "/core/mcp/tests/stand_in_server.py";

// Settings a person has spent time on; every case below is this text made unreadable.
const std::string kConfig = R"({
  "provider": "openai",
  "model": "hand-picked",
  "base_url": "http://127.0.0.1:1/v1",
  "mode": "autonomous",
  "mcp_servers": {"files": {"command": "npx", "args": ["-y", "files"]}},
  "voice": {"enabled": "yes"}
})";

std::optional<std::string> read_text(const fs::path& path) {
  if (!fs::is_regular_file(fs::symlink_status(path)))
    return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// What is at the path, to compare before and after: its bytes, or its type and link target.
std::string state_of(const fs::path& path) {
  if (auto text = read_text(path))
    return "file:" + *text;
  fs::file_status status = fs::symlink_status(path);
  if (fs::is_symlink(status))
    return "link:" + fs::read_symlink(path).string();
  if (fs::is_fifo(status))
    return "fifo";
  return fs::exists(status) ? "other" : "none";
}

// "/v1/models" answers a key check (an x-api-key header) with 200 and a listing otherwise.
class ModelStandIn {
 public:
  ModelStandIn() {
    m_server.server().Get("/v1/models", [](const httplib::Request& req, httplib::Response& res) {
      if (req.has_header("x-api-key")) {
        res.set_content(R"({"data": []})", "application/json");
        return;
      }
      res.set_content(R"({"data": [{"id": "local-model", "object": "model"}], "object": "list"})",
                      "application/json");
    });
    m_server.start();
  }
  std::string url() const { return m_server.url(); }

 private:
  testing::TestServer m_server;
};

struct Writer {
  const char* method;
  json args;
};

class SettingsApi : public ::testing::Test {
 protected:
  // A process on a fresh data home prepared by `make`, its stand-ins reachable.
  std::unique_ptr<ApiProcess> start(const std::string& name,
                                    const std::function<void(const fs::path&)>& make) {
    fs::path home = m_tmp.path() / name;
    fs::create_directories(home);
    make(home);
    return std::make_unique<ApiProcess>(
        home.string(), std::vector<std::string>{"--anthropic-url", m_models.url()},
        std::vector<std::string>{"BRENVIK_LOCAL_MODELS_URL=" + m_models.url() + "/v1",
                                 "ANTHROPIC_API_KEY=sk-env"});
  }

  std::vector<Writer> config_writers() const {
    return {
        {"voice.configure", {{"enabled", true}}},
        {"mcp.add", {{"command", {"python3", kStandIn, "plain"}}, {"name", "more"}}},
        {"mcp.remove", {{"name", "files"}}},
        {"model.connect_local", {{"base_url", m_models.url() + "/v1"}, {"model", "local-model"}}},
        {"model.connect_anthropic", {{"key", "sk-good"}}},
        {"model.detect", json::object()},
    };
  }

  ModelStandIn m_models;
  TempFolder m_tmp;
};

TEST_F(SettingsApi, AConfigThatDoesNotReadIsNeverWrittenOver) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string why;
  };
  const Case cases[] = {
      {"wrong-typed value", [](const fs::path& p) { std::ofstream(p) << kConfig; },
       "invalid type: string \"yes\", expected a boolean at line 7 column 24"},
      {"cut-off JSON",
       [](const fs::path& p) { std::ofstream(p) << kConfig.substr(0, kConfig.size() / 2); },
       "EOF while parsing"},
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "not a regular file"},
      {"a link to a missing file",
       [](const fs::path& p) { fs::create_symlink(p.parent_path() / "moved-away.json", p); },
       "a link to a missing file"},
      {"17 MiB",
       [](const fs::path& p) { std::ofstream(p) << kConfig << std::string(17u << 20, ' '); },
       "File too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path config = m_tmp.path() / c.name / "config.json";
    auto api = start(c.name, [&](const fs::path& home) { c.make(home / "config.json"); });
    const std::string before = state_of(config);
    const std::string named = "cannot change settings: " + config.string() + ": ";
    for (const Writer& w : config_writers()) {
      std::string error = api->error(w.method, w.args);
      EXPECT_TRUE(error.starts_with(named + c.why)) << w.method << ": " << error;
      EXPECT_EQ(state_of(config), before) << w.method;
      json status = api->request("status");
      EXPECT_TRUE(status.contains("result")) << w.method << ": " << status.dump();
    }
    // Nothing of a refused change is kept elsewhere either.
    EXPECT_EQ(state_of(m_tmp.path() / c.name / "secrets.json"), "none");
    EXPECT_EQ(api->result("mcp.list"), json::array());
    EXPECT_EQ(api->finish(), 0);
    EXPECT_EQ(state_of(config), before);
  }
}

TEST_F(SettingsApi, SecretsThatDoNotReadAreNeverWrittenOver) {
  const std::string good_config = R"({"provider": "openai", "model": "m"})";
  struct Case {
    const char* name;
    const char* secrets;
    std::string why;
  };
  const Case cases[] = {
      {"not JSON", "{\"OPENAI_API_KEY\": \"sk-kept\", ", "EOF while parsing"},
      {"wrong type", "[\"sk-kept\"]", "not a JSON object"},
  };
  const Writer writers[] = {
      {"model.connect_local",
       {{"base_url", m_models.url() + "/v1"}, {"model", "local-model"}, {"key", "sk-local"}}},
      {"model.connect_anthropic", {{"key", "sk-good"}}},
      {"voice.configure", {{"stt_key", "sk-stt"}}},
      {"voice.configure", {{"tts_key", "sk-tts"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path home = m_tmp.path() / c.name;
    auto api = start(c.name, [&](const fs::path& at) {
      std::ofstream(at / "secrets.json") << c.secrets;
      std::ofstream(at / "config.json") << good_config;
    });
    const std::string named = "cannot store the key: " + (home / "secrets.json").string() + ": ";
    for (const Writer& w : writers) {
      std::string error = api->error(w.method, w.args);
      EXPECT_TRUE(error.starts_with(named + c.why)) << w.method << ": " << error;
      EXPECT_EQ(read_text(home / "secrets.json"), c.secrets) << w.method;
      // The change of config.json that the key belongs with is not made either.
      EXPECT_EQ(read_text(home / "config.json"), good_config) << w.method;
      EXPECT_TRUE(api->request("status").contains("result")) << w.method;
    }
    EXPECT_EQ(api->finish(), 0);
  }
}

// A missing file is still created by the first writer.
TEST_F(SettingsApi, MissingSettingsFilesAreStillCreated) {
  const fs::path home = m_tmp.path() / "fresh";
  auto api = start("fresh", [](const fs::path&) {});
  EXPECT_EQ(api->result("model.connect_local", {{"base_url", m_models.url() + "/v1"},
                                                {"model", "local-model"},
                                                {"key", "sk-local"}}),
            (json{{"connected", true}}));
  EXPECT_EQ(json::parse(read_text(home / "config.json").value())["model"], "local-model");
  EXPECT_EQ(json::parse(read_text(home / "secrets.json").value())["BRENVIK_OPENAI_API_KEY"],
            "sk-local");
  EXPECT_EQ(api->finish(), 0);
}

}  // namespace
}  // namespace brenvik::harness_test
