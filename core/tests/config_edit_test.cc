#include "core/config_edit.h"

#include <gtest/gtest.h>

#include <functional>

namespace brenvik {
namespace {

// Each case: the file as it is, a change of what it reads as, and the exact text written.
TEST(ConfigEdit, KnownMembersAreWrittenInTheirPlacesAndOthersKept) {
  struct Case {
    const char* what;
    const char* before;
    std::function<void(Config&)> change;
    const char* after;
  };
  const Case cases[] = {
      {"the members every file has are added; the user's stay as written",
       R"({"note":1.50e+3,"model":"m","s":"\u00e9\u0001"})", [](Config&) {},
       "{\n  \"note\": 1.50e+3,\n  \"provider\": null,\n  \"model\": \"m\",\n  \"base_url\": "
       "null,\n  \"mode\": null,\n  \"s\": \"\xc3\xa9\\u0001\"\n}"},
      {"a member set is written in its place; one added goes before the first known one",
       R"({"mode": "ask", "note": 1, "model": "m", "base_url": null})",
       [](Config& c) { c.model = "n"; },
       "{\n  \"provider\": null,\n  \"mode\": \"ask\",\n  \"note\": 1,\n  \"model\": \"n\",\n  "
       "\"base_url\": null\n}"},
      {"a member cleared is null in its place; one added goes after the known one before it",
       R"({"model": "m", "note": [], "mode": "ask"})", [](Config& c) { c.model.reset(); },
       "{\n  \"provider\": null,\n  \"model\": null,\n  \"base_url\": null,\n  \"note\": [],\n  "
       "\"mode\": \"ask\"\n}"},
      {"with none before it, a member goes before the first known one after it",
       R"({"tail": true, "mode": "ask"})", [](Config& c) { c.voice.emplace().language = "pt"; },
       R"({
  "tail": true,
  "provider": null,
  "model": null,
  "base_url": null,
  "mode": "ask",
  "voice": {
    "enabled": false,
    "stt_base_url": null,
    "stt_model": null,
    "tts_provider": null,
    "tts_base_url": null,
    "tts_model": null,
    "voice": null,
    "language": "pt"
  }
})"},
      {"with no known member, the new ones go at the end", R"({"x": 1})",
       [](Config& c) { c.mode = "ask"; },
       "{\n  \"x\": 1,\n  \"provider\": null,\n  \"model\": null,\n  \"base_url\": null,\n  "
       "\"mode\": \"ask\"\n}"},
      {"voice given as null is replaced where it stands",
       R"({"provider": "p", "model": "m", "base_url": null, "mode": null, "voice": null, "x": 1})",
       [](Config& c) { c.voice.emplace(); },
       "{\n  \"provider\": \"p\",\n  \"model\": \"m\",\n  \"base_url\": null,\n  \"mode\": "
       "null,\n  \"voice\": {\n    \"enabled\": false,\n    \"stt_base_url\": null,\n    "
       "\"stt_model\": null,\n    \"tts_provider\": null,\n    \"tts_base_url\": null,\n    "
       "\"tts_model\": null,\n    \"voice\": null,\n    \"language\": null\n  },\n  \"x\": 1\n}"},
      {"voice keeps its own members among the eight",
       R"({"provider": null, "model": null, "base_url": null, "mode": null,
           "voice": {"language": "pt", "engine": {"beam": 5}}})",
       [](Config& c) {
         c.voice->enabled = true;
         c.voice->language.reset();
       },
       R"({
  "provider": null,
  "model": null,
  "base_url": null,
  "mode": null,
  "voice": {
    "enabled": true,
    "stt_base_url": null,
    "stt_model": null,
    "tts_provider": null,
    "tts_base_url": null,
    "tts_model": null,
    "voice": null,
    "language": null,
    "engine": {
      "beam": 5
    }
  }
})"},
      {"a server's own members stay; its known ones are written in their places",
       R"({"provider": null, "model": null, "base_url": null, "mode": null,
           "mcp_servers": {"s": {"cwd": "/srv", "command": "a", "args": ["1"]}}})",
       [](Config& c) {
         McpServerConfig& s = c.mcp_servers["s"];
         s.args = {"2"};
         s.url = "http://127.0.0.1:1/mcp";
         s.env = {{"B", "2"}, {"A", "1"}};
       },
       R"({
  "provider": null,
  "model": null,
  "base_url": null,
  "mode": null,
  "mcp_servers": {
    "s": {
      "cwd": "/srv",
      "command": "a",
      "url": "http://127.0.0.1:1/mcp",
      "args": [
        "2"
      ],
      "env": {
        "A": "1",
        "B": "2"
      }
    }
  }
})"},
      {"a server's empty command, null url and empty env are left out, as a fresh file has them",
       R"({"provider": null, "model": null, "base_url": null, "mode": null,
           "mcp_servers": {"s": {"command": "", "url": null, "env": {}, "cwd": "/"}}})",
       [](Config&) {},
       "{\n  \"provider\": null,\n  \"model\": null,\n  \"base_url\": null,\n  \"mode\": null,\n"
       "  \"mcp_servers\": {\n    \"s\": {\n      \"args\": [],\n      \"cwd\": \"/\"\n    }\n  "
       "}\n}"},
      {"a new server goes before the first named after it",
       R"({"provider": null, "model": null, "base_url": null, "mode": null,
           "mcp_servers": {"d": {"command": "d", "args": []}, "b": {"command": "b", "args": []}}})",
       [](Config& c) { c.mcp_servers["c"].command = "c"; },
       "{\n  \"provider\": null,\n  \"model\": null,\n  \"base_url\": null,\n  \"mode\": null,\n"
       "  \"mcp_servers\": {\n    \"c\": {\n      \"command\": \"c\",\n      \"args\": []\n    "
       "},\n    \"d\": {\n      \"command\": \"d\",\n      \"args\": []\n    },\n    \"b\": {\n  "
       "    \"command\": \"b\",\n      \"args\": []\n    }\n  }\n}"},
      {"a server removed goes; an earlier entry of a repeated name, never read, goes too",
       R"({"provider": null, "model": null, "base_url": null, "mode": null, "mcp_servers":
           {"s": {"command": "old"}, "t": {"command": "t"}, "s": {"command": "new", "args": []}}})",
       [](Config& c) { c.mcp_servers.erase("t"); },
       "{\n  \"provider\": null,\n  \"model\": null,\n  \"base_url\": null,\n  \"mode\": null,\n"
       "  \"mcp_servers\": {\n    \"s\": {\n      \"command\": \"new\",\n      \"args\": []\n    "
       "}\n  }\n}"},
      {"the last server removed takes the section with it, as a null voice goes",
       R"({"a": 1, "provider": null, "model": null, "base_url": null, "mode": null,
           "mcp_servers": {"s": {"command": "s"}}, "voice": null, "b": 2})",
       [](Config& c) { c.mcp_servers.clear(); },
       "{\n  \"a\": 1,\n  \"provider\": null,\n  \"model\": null,\n  \"base_url\": null,\n  "
       "\"mode\": null,\n  \"b\": 2\n}"},
      {"servers added where there were none go after the text members",
       R"({"provider": "p", "model": "m", "base_url": null, "mode": null, "z": 0})",
       [](Config& c) { c.mcp_servers["s"].command = "s"; },
       "{\n  \"provider\": \"p\",\n  \"model\": \"m\",\n  \"base_url\": null,\n  \"mode\": null,\n"
       "  \"mcp_servers\": {\n    \"s\": {\n      \"command\": \"s\",\n      \"args\": []\n    }\n"
       "  },\n  \"z\": 0\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto config = parse_config(c.before);
    ASSERT_TRUE(config) << config.error().message();
    c.change(*config);
    auto edited = edit_config_text(c.before, *config);
    ASSERT_TRUE(edited) << edited.error().message();
    EXPECT_EQ(*edited, c.after);
    auto again = parse_config(*edited);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, *config);
  }
}

// A file as this program writes it holds nothing of the user's: every change of it gives the
// bytes that a fresh file of the new settings has.
TEST(ConfigEdit, AFileOfKnownMembersOnlyIsWrittenAsAFreshOne) {
  Config full;
  full.provider = "openai";
  full.model = "m";
  full.base_url = "http://127.0.0.1:11434/v1";
  full.mode = "ask";
  full.mcp_servers["web"].url = "https://mcp.example/x";
  full.mcp_servers["files"] = {"npx", std::nullopt, {"-y", "files"}, {{"B", "2"}, {"A", "1"}}};
  full.voice.emplace().stt_model = "whisper-1";
  Config other = full;
  other.model.reset();
  other.mcp_servers.erase("web");
  other.mcp_servers["another"].command = "x";
  other.mcp_servers["files"].env.clear();
  other.voice->enabled = true;
  const Config configs[] = {Config{}, full, other};
  for (const Config& from : configs)
    for (const Config& to : configs) {
      auto edited = edit_config_text(config_to_json(from), to);
      ASSERT_TRUE(edited) << edited.error().message();
      EXPECT_EQ(*edited, config_to_json(to)) << config_to_json(from);
    }
}

TEST(ConfigEdit, TextThatDoesNotReadFailsAsTheReaderDoes) {
  for (const char* text : {"{", "[]", R"({"mode": 1})", R"({"mode": "a", "mode": "b"})"}) {
    auto edited = edit_config_text(text, Config{});
    ASSERT_FALSE(edited) << text;
    EXPECT_EQ(edited.error().message(), parse_config(text).error().message());
  }
}

// A text member set in a file of the person's own: only that member's value changes, or a new
// member is added after the last one, laid out as that one is; every other byte stays (escapes,
// numbers as written, repeated members, order, indentation), and the member a reader takes is
// the one set.
TEST(ConfigEdit, ATextMemberIsSetAndEverythingElseKept) {
  struct Case {
    const char* text;
    const char* name;
    const char* expected;  // nullptr: refused
  };
  const Case cases[] = {
      {"{}", "KEY", "{\n  \"KEY\": \"v\"\n}"},
      {" { \n } \n", "KEY", " {\n  \"KEY\": \"v\"\n} \n"},
      {R"({"big": 12345678901234567890123, "zero": -0, "e": 1E+2, "KEY": "old"})", "KEY",
       R"({"big": 12345678901234567890123, "zero": -0, "e": 1E+2, "KEY": "v"})"},
      {R"({"KEY": "a", "x": [1, {"y": null}], "KEY": "b"})", "KEY",
       R"({"KEY": "a", "x": [1, {"y": null}], "KEY": "v"})"},
      {R"({"a": "x", "a": "y"})", "KEY", R"({"a": "x", "a": "y", "KEY": "v"})"},
      {R"({"KEY": 5})", "KEY", R"({"KEY": "v"})"},
      {R"({"KEY": {"nested": [1, 2]}, "b": 1})", "KEY", R"({"KEY": "v", "b": 1})"},
      // Escapes stay escaped, in names and values alike.
      {R"({"name": "caf\u00e9", "k\u0041": "x\/y"})", "KEY",
       R"({"name": "caf\u00e9", "k\u0041": "x\/y", "KEY": "v"})"},
      {R"({"K\u0045Y": "old", "other": "\u00e9"})", "KEY",
       R"({"K\u0045Y": "v", "other": "\u00e9"})"},
      // Indentation as the file has it: four spaces, a tab, members on one line.
      {"{\n    \"a\": \"\\u00e9\",\n    \"b\": -123456789012345678901234567890.5e-3\n}\n", "KEY",
       "{\n    \"a\": \"\\u00e9\",\n    \"b\": -123456789012345678901234567890.5e-3,\n    \"KEY\": "
       "\"v\"\n}\n"},
      {"{\n\t\"a\": \"x\"\n}", "KEY", "{\n\t\"a\": \"x\",\n\t\"KEY\": \"v\"\n}"},
      // Line ends as the file has them.
      {"{\r\n  \"a\": \"x\"\r\n}", "KEY", "{\r\n  \"a\": \"x\",\r\n  \"KEY\": \"v\"\r\n}"},
      {"{\"a\": \"x\",\r\n \"b\": \"y\"}", "KEY",
       "{\"a\": \"x\",\r\n \"b\": \"y\",\r\n \"KEY\": \"v\"}"},
      {" { \r\n } \r\n", "KEY", " {\r\n  \"KEY\": \"v\"\r\n} \r\n"},
      {"{}\r\n", "KEY", "{\r\n  \"KEY\": \"v\"\r\n}\r\n"},
      {"{\"a\": \"x\",\n \"b\": \"y\"}", "KEY", "{\"a\": \"x\",\n \"b\": \"y\",\n \"KEY\": \"v\"}"},
      {"{\n  \"KEY\":   \"old\"  ,\n  \"z\": 0.10\n}", "KEY",
       "{\n  \"KEY\":   \"v\"  ,\n  \"z\": 0.10\n}"},
      {"[]", "KEY", nullptr},
      {"null", "KEY", nullptr},
      {"{", "KEY", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto edited = set_text_member(c.text, c.name, "v");
    if (!c.expected) {
      EXPECT_FALSE(edited);
      continue;
    }
    ASSERT_TRUE(edited) << edited.error().message();
    EXPECT_EQ(*edited, c.expected);
  }
}

}  // namespace
}  // namespace brenvik
