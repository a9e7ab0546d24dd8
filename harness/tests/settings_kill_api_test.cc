// `brenvik-harness api` killed at random moments while voice.configure and model.connect_local
// store a key together with the settings it goes with: after the next start, config.json and
// secrets.json hold one change's settings and key, and nothing the killed writer left (its
// temporary files hold keys) is in the data home.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "core/http/tests/test_server.h"
#include "harness/tests/api_process.h"

namespace brenvik::harness_test {
namespace {

namespace fs = std::filesystem;

json read_json(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str(), nullptr, false);
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.insert(entry.path().filename().string());
  return names;
}

// What a start leaves in a data home whose settings were written: nothing of a writer's own.
bool writer_leftovers(const std::set<std::string>& names) {
  for (const std::string& name : names)
    if (name.ends_with(".tmp") || name.ends_with(".undo") || name == "settings.change" ||
        name.find(".tmp-") != std::string::npos)
      return true;
  return false;
}

// The text after the change's prefix ("model-", "key-").
std::string number_in(const std::string& text, size_t prefix) {
  return text.size() >= prefix ? text.substr(prefix) : text;
}

struct Pair {
  std::string settings;  // the change named by config.json
  std::string key;       // the change named by secrets.json
};

// One request of a burst: its method and arguments for the change numbered `n`.
using Change = std::function<json(const std::string& n)>;

// Kills an api process at a random moment of a burst of changes, `tries` times, and checks the
// pair after each next start. `pair_of` reads the two files.
void kill_during_bursts(const std::string& method, const Change& change,
                        const std::function<Pair(const fs::path&)>& pair_of, int tries) {
  TempFolder tmp;
  const fs::path home = tmp.path() / "home";
  fs::create_directories(home);
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  int half_made = 0;
  // Each start checks what the kill before it left, then takes the next burst and its kill.
  for (int round = 0; round <= tries; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    if (fs::exists(home / "settings.change"))
      ++half_made;
    ApiProcess api(home.string(), {"--pause-ms", "0"});
    ASSERT_TRUE(api.request("voice.status").contains("result"));
    Pair pair = pair_of(home);
    EXPECT_EQ(pair.settings, pair.key);
    EXPECT_FALSE(writer_leftovers(names_in(home))) << ::testing::PrintToString(names_in(home));
    if (round == tries) {
      EXPECT_EQ(api.finish(), 0);
      break;
    }
    std::string burst;
    for (int i = 1; i <= 12; ++i) {
      json line = {{"id", 100 + i},
                   {"cmd", method},
                   {"args", change(std::to_string(round) + "-" + std::to_string(i))}};
      burst += line.dump() + "\n";
    }
    burst.pop_back();
    const int wait_for_replies = static_cast<int>(random() % 4);
    api.write_line(burst);
    if (wait_for_replies > 0)
      api.wait_for(
          [&](const json& l) { return l.value("id", json()) == json(100 + wait_for_replies); });
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 100'000));
    ::kill(api.pid(), SIGKILL);
    api.finish();
  }
  std::printf("%s: %d of %d kills left both files half changed, undone at the next start\n",
              method.c_str(), half_made, tries);
}

TEST(SettingsKills, VoiceConfigureKilledAtRandomLeavesTheKeyWithItsSettings) {
  kill_during_bursts(
      "voice.configure",
      [](const std::string& n) {
        return json{{"enabled", true}, {"stt_model", "model-" + n}, {"stt_key", "key-" + n}};
      },
      [](const fs::path& home) {
        json config = read_json(home / "config.json");
        json secrets = read_json(home / "secrets.json");
        Pair pair;
        if (config.is_object() && config.contains("voice"))
          pair.settings = number_in(config["voice"].value("stt_model", ""), 6);
        if (secrets.is_object())
          pair.key = number_in(secrets.value("BRENVIK_STT_API_KEY", ""), 4);
        return pair;
      },
      30);
}

TEST(SettingsKills, ConnectLocalKilledAtRandomLeavesTheKeyWithItsServer) {
  // A local model server that offers every model name asked for in this test.
  brenvik::testing::TestServer server;
  server.server().Get("/v1/models", [](const httplib::Request&, httplib::Response& res) {
    json data = json::array();
    for (int round = 0; round < 40; ++round)
      for (int i = 1; i <= 12; ++i)
        data.push_back({{"id", "model-" + std::to_string(round) + "-" + std::to_string(i)}});
    res.set_content(json{{"data", data}, {"object", "list"}}.dump(), "application/json");
  });
  server.start();
  const std::string base = server.url() + "/v1";
  kill_during_bursts(
      "model.connect_local",
      [&base](const std::string& n) {
        return json{{"base_url", base}, {"model", "model-" + n}, {"key", "key-" + n}};
      },
      [](const fs::path& home) {
        json config = read_json(home / "config.json");
        json secrets = read_json(home / "secrets.json");
        Pair pair;
        if (config.is_object() && config["model"].is_string())
          pair.settings = number_in(config["model"].get<std::string>(), 6);
        if (secrets.is_object())
          pair.key = number_in(secrets.value("BRENVIK_OPENAI_API_KEY", ""), 4);
        return pair;
      },
      20);
}

}  // namespace
}  // namespace brenvik::harness_test
