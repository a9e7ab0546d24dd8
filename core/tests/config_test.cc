/*
 * Checks how config_to_json writes a Config, how parse_config reads one, and how chosen_model
 * picks a provider and model. The written text is compared byte for byte, which fixes the
 * indentation, the member order and which members appear at all. Reading is checked for skipped
 * unknown members, for later-wins map keys, and for failures that reject the whole record and
 * report a position.
 */
#include "core/config.h"

#include <gtest/gtest.h>

namespace brenvik {
namespace {

// A default Config writes just the four top-level texts, each as null, with no mcp_servers or
// voice member.
TEST(Config, DefaultIsWrittenAsFourNullMembers) {
  EXPECT_EQ(config_to_json(Config{}),
            "{\n  \"provider\": null,\n  \"model\": null,\n  \"base_url\": null,\n"
            "  \"mode\": null\n}");
  auto empty = parse_config(" {} \n");
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(*empty, Config{});
}

TEST(Config, AModelIsChosenWhenProviderAndModelAreBothSet) {
  struct Case {
    std::optional<std::string> provider;
    std::optional<std::string> model;
    bool chosen;
  } cases[] = {
      {std::nullopt, std::nullopt, false},
      {"mock", std::nullopt, false},
      {std::nullopt, "m", false},
      {"mock", "m", true},
      {"", "", true},  // an empty text counts as set
  };
  for (const Case& c : cases) {
    Config config;
    config.provider = c.provider;
    config.model = c.model;
    auto chosen = chosen_model(config);
    // The provider and model are streamed, with "-" for an unset one, so the failing row can be
    // told apart.
    ASSERT_EQ(chosen.has_value(), c.chosen) << c.provider.value_or("-") << c.model.value_or("-");
    if (chosen) {
      EXPECT_EQ(chosen->provider, *c.provider);
      EXPECT_EQ(chosen->model, *c.model);
    } else {
      EXPECT_EQ(chosen.error().message(), "connect a model first");
    }
  }
}

TEST(Config, FullRecordIsWrittenIndentedAndReadsBack) {
  Config config;
  config.provider = "openai";
  config.model = "llama3.2";
  config.base_url = "http://localhost:11434/v1";
  // "zeta" is inserted before "files" yet written after it, so servers come out sorted by name.
  config.mcp_servers["zeta"].url = "https://mcp.example/x";
  auto& files = config.mcp_servers["files"];
  files.command = "npx";
  files.args = {"-y", "server \"q\""};
  // These are written back as A, a, b, because env keys are ordered by byte value and that puts
  // upper-case letters first.
  files.env = {{"b", "2"}, {"A", "1"}, {"a", "3"}};
  config.voice.emplace();
  config.voice->enabled = true;
  config.voice->stt_base_url = "http://127.0.0.1:9000/v1";
  // Every server writes "args" even when it is empty, but writes "command", "url" and "env" only
  // when they are set or non-empty. A voice that is present writes all of its members, with unset
  // ones as null.
  std::string text = config_to_json(config);
  EXPECT_EQ(text, R"({
  "provider": "openai",
  "model": "llama3.2",
  "base_url": "http://localhost:11434/v1",
  "mode": null,
  "mcp_servers": {
    "files": {
      "command": "npx",
      "args": [
        "-y",
        "server \"q\""
      ],
      "env": {
        "A": "1",
        "a": "3",
        "b": "2"
      }
    },
    "zeta": {
      "url": "https://mcp.example/x",
      "args": []
    }
  },
  "voice": {
    "enabled": true,
    "stt_base_url": "http://127.0.0.1:9000/v1",
    "stt_model": null,
    "tts_provider": null,
    "tts_base_url": null,
    "tts_model": null,
    "voice": null,
    "language": null
  }
})");
  auto back = parse_config(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, config);
}

TEST(Config, ReadingRules) {
  auto read = [](std::string_view text) {
    auto config = parse_config(text);
    // A failed read is reported but still yields the default record, so the checks that follow
    // still run.
    EXPECT_TRUE(config) << text << ": " << config.error().message();
    return config.value_or(Config{});
  };
  Config mock;
  mock.provider = "mock";
  // Unknown members are skipped however deeply they are nested, and an explicit null for mode
  // reads the same as leaving it out.
  EXPECT_EQ(read(R"({"provider":"mock","unknown":{"deep":[1,2,{"x":null}]},"mode":null})"), mock);

  Config url_only = read(R"({"mcp_servers":{"web":{"url":"http://localhost:3000/mcp"}}})");
  McpServerConfig web;
  web.url = "http://localhost:3000/mcp";
  EXPECT_EQ(url_only.mcp_servers.at("web"), web);
  EXPECT_NE(config_to_json(url_only).find("\"web\": {\n      \"url\": "
                                          "\"http://localhost:3000/mcp\",\n      \"args\": []\n"),
            std::string::npos);

  // Repeated keys inside the mcp_servers map and inside env keep the last value. A repeated field
  // of the record itself fails instead, as the first bad case below shows.
  Config later_wins = read(
      R"({"mcp_servers":{"a":{"command":"one"},"a":{"command":"two","env":{"K":"1","K":"2"}}}})");
  EXPECT_EQ(later_wins.mcp_servers.at("a").command, "two");
  EXPECT_EQ(later_wins.mcp_servers.at("a").env.at("K"), "2");

  // An empty voice object reads as a default VoiceConfig, which is written with enabled set to
  // false.
  Config empty_voice = read(R"({"voice":{}})");
  ASSERT_TRUE(empty_voice.voice);
  EXPECT_EQ(*empty_voice.voice, VoiceConfig{});
  EXPECT_NE(config_to_json(empty_voice)
                .find("\"voice\": {\n    \"enabled\": false,\n    \"stt_base_url\": null,"),
            std::string::npos);

  // A null voice reads as unset, and the writer then leaves the voice member out entirely.
  Config null_voice = read(R"({"voice":null})");
  EXPECT_FALSE(null_voice.voice);
  EXPECT_EQ(config_to_json(null_voice).find("voice"), std::string::npos);
}

TEST(Config, BadMembersFailTheWholeRecord) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Positions are the one-based line and column where reading stopped. Null is refused for
  // mcp_servers and for server members, although it is accepted for voice and for mode.
  const Case cases[] = {
      {"{\"mode\":\"ask\",\n\"mode\":\"ask\"}", "duplicate field `mode` at line 2 column 1"},
      {R"({"mcp_servers":null})", "invalid type: null, expected a map at line 1 column 16"},
      {R"({"mcp_servers":{"a":{"command":null}}})",
       "invalid type: null, expected a string at line 1 column 32"},
      {R"({"mcp_servers":{"a":{"args":"x"}}})",
       "invalid type: string \"x\", expected a sequence at line 1 column 29"},
      {R"({"mcp_servers":{"a":{"args":[1]}}})",
       "invalid type: integer `1`, expected a string at line 1 column 30"},
      {R"({"mcp_servers":{"a":{"env":{"K":true}}}})",
       "invalid type: boolean `true`, expected a string at line 1 column 33"},
      {R"({"voice":{"enabled":"yes"}})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 21"},
      {R"({"voice":[]})",
       "invalid type: sequence, expected struct VoiceConfig at line 1 column 10"},
      {R"({"provider":1})", "invalid type: integer `1`, expected a string at line 1 column 13"},
      {R"([])", "invalid type: sequence, expected struct Config at line 1 column 1"},
      {R"({} x)", "trailing characters at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto config = parse_config(c.text);
    ASSERT_FALSE(config) << c.text;
    EXPECT_EQ(config.error().message(), c.message) << c.text;
  }
}

}  // namespace
}  // namespace brenvik
