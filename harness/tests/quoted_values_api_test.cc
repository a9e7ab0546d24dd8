// A value of 1 MiB given to a method comes back in its error cut to 200 characters and "…",
// through `brenvik-harness api`. Texts that a settings method stores are refused past 4 KiB
// without being quoted, so those methods are given a value at that cap instead.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "harness/tests/api_process.h"

namespace brenvik::harness_test {
namespace {

const std::string kHuge(1 << 20, 'a');
const std::string kLong(4096, 'a');
const std::string kShown = std::string(200, 'a') + "…";
// A path is cut one character earlier: its leading "/" counts.
const std::string kShownPath = "/" + std::string(199, 'a') + "…";

// "HUGE" in a case's arguments stands for the 1 MiB value; "/HUGE" for an absolute path;
// "LONG" for the longest text a setting may hold.
json with_huge(json args) {
  for (auto& [key, value] : args.items()) {
    if (value == "HUGE")
      value = kHuge;
    else if (value == "LONG")
      value = kLong;
    else if (value == "/HUGE")
      value = "/" + kHuge;
    else if (value.is_array())
      for (json& item : value) {
        if (item == "HUGE")
          item = kHuge;
        else if (item == "LONG")
          item = kLong;
      }
  }
  return args;
}

TEST(QuotedValues, AHugeValueIsCutInTheErrorThatQuotesIt) {
  TempFolder tmp;
  const std::filesystem::path home = tmp.path() / "home";
  const std::filesystem::path work = tmp.path() / "work";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(work);
  std::ofstream(home / "config.json") << R"({"provider": "mock", "model": "mock"})";
  std::ofstream(work / "book.md") << "# One\n\ntext\n";
  const std::string ws = work.string();
  const std::string book = (work / "book.md").string();

  ApiProcess api(home.string(), {"--anthropic-url", "http://127.0.0.1:9"},
                 {"BRENVIK_LOCAL_MODELS_URL=http://127.0.0.1:9"});
  const std::string session = api.result("session.new", {{"workspace", ws}})["id"];
  struct Case {
    const char* method;
    json args;
  };
  const Case cases[] = {
      {"HUGE", json::object()},  // the method's name itself
      {"session.new", {{"workspace", "HUGE"}}},
      {"session.new", {{"workspace", "/HUGE"}}},
      {"session.new", {{"workspace", ws}, {"mode", "HUGE"}}},
      {"session.mode", {{"mode", "ask"}, {"session", "HUGE"}}},
      {"send", {{"session", "HUGE"}, {"text", "hi"}}},
      {"resume", {{"session", "HUGE"}}},
      {"decide", {{"request_hash", "HUGE"}, {"approve", true}}},
      {"undo", {{"call_id", "HUGE"}}},
      {"grant.add", {{"kind", "path"}, {"value", "HUGE"}}},
      {"grant.add", {{"kind", "HUGE"}, {"value", "x"}}},
      {"grant.revoke", {{"id", "HUGE"}}},
      {"mcp.add", {{"command", {"LONG"}}, {"name", "n"}}},
      {"mcp.add", {{"command", {"/nonexistent/server"}}, {"name", "LONG"}}},
      {"mcp.remove", {{"name", "HUGE"}}},
      {"mcp.trust", {{"risk", "read"}, {"server", "HUGE"}, {"tool", "t"}}},
      {"mcp.trust", {{"risk", "read"}, {"server", "s"}, {"tool", "HUGE"}}},
      {"schedule.remove", {{"id", "HUGE"}}},
      {"device.revoke", {{"key_id", "HUGE"}}},
      {"model.connect_local", {{"base_url", "LONG"}, {"model", "m"}}},
      {"voice.configure", {{"stt_base_url", "LONG"}}},
      {"voice.configure", {{"tts_base_url", "LONG"}}},
      {"skill.estimate", {{"path", "/HUGE"}, {"kind", "technical"}}},
      {"skill.estimate", {{"path", book}, {"kind", "HUGE"}}},
      {"skill.add", {{"path", book}, {"name", "HUGE"}}},
      {"skill.add", {{"path", book}, {"name", "n"}, {"mode", "HUGE"}}},
      {"skill.add", {{"path", book}, {"name", "n"}, {"mode", "study"}, {"kind", "HUGE"}}},
      {"skill.show", {{"name", "HUGE"}}},
      {"skill.read", {{"name", "HUGE"}, {"file", "SKILL.md"}}},
      {"skill.active", {{"name", "HUGE"}, {"active", true}}},
      {"skill.export", {{"name", "HUGE"}, {"path", "/tmp/x"}}},
      {"skill.remove", {{"name", "HUGE"}}},
      {"graph.map", {{"session", "HUGE"}}},
      {"graph.build", {{"session", "HUGE"}}},
      {"graph.cancel", {{"session", "HUGE"}}},
  };
  for (const Case& c : cases) {
    const std::string method = c.method == std::string("HUGE") ? kHuge : c.method;
    const std::string error = api.error(method, with_huge(c.args));
    const std::string label = std::string(c.method) + " " + c.args.dump();
    EXPECT_LT(error.size(), 1000u) << label;
    const bool path = c.args.dump().find("/HUGE") != std::string::npos;
    EXPECT_NE(error.find(path ? kShownPath : kShown), std::string::npos)
        << label << ": " << error.substr(0, 300);
  }
  EXPECT_EQ(api.error(kHuge), "unknown method `" + kShown + "`");
}

// A value with control characters comes back in the error that quotes it on one line, each of
// them escaped, whichever method quotes it.
TEST(QuotedValues, ControlCharactersInAValueComeBackEscaped) {
  TempFolder tmp;
  const std::filesystem::path home = tmp.path() / "home";
  const std::filesystem::path work = tmp.path() / "work";
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(work);
  std::ofstream(home / "config.json") << R"({"provider": "mock", "model": "mock"})";
  std::ofstream(work / "book.md") << "# One\n\ntext\n";
  const std::string ws = work.string();
  const std::string book = (work / "book.md").string();
  // A line of its own, a bell and a terminal's colour change.
  const std::string value = "x\nforged line\a\x1b[31m";
  const std::string shown = "x\\nforged line\\u0007\\u001b[31m";

  ApiProcess api(home.string(), {"--anthropic-url", "http://127.0.0.1:9"},
                 {"BRENVIK_LOCAL_MODELS_URL=http://127.0.0.1:9"});
  const std::string session = api.result("session.new", {{"workspace", ws}})["id"];
  struct Case {
    const char* method;
    json args;
  };
  // "V" stands for the value, "/V" for it as an absolute path.
  const Case cases[] = {
      {"V", json::object()},  // the method's name itself
      {"session.new", {{"workspace", "V"}}},
      {"session.new", {{"workspace", "/V"}}},
      {"session.new", {{"workspace", ws}, {"mode", "V"}}},
      {"session.mode", {{"mode", "ask"}, {"session", "V"}}},
      {"send", {{"session", "V"}, {"text", "hi"}}},
      {"decide", {{"request_hash", "V"}, {"approve", true}}},
      {"undo", {{"call_id", "V"}}},
      {"grant.add", {{"kind", "path"}, {"value", "V"}}},
      {"grant.add", {{"kind", "V"}, {"value", "x"}}},
      {"grant.revoke", {{"id", "V"}}},
      {"mcp.remove", {{"name", "V"}}},
      {"mcp.trust", {{"risk", "read"}, {"server", "V"}, {"tool", "t"}}},
      {"schedule.remove", {{"id", "V"}}},
      {"device.revoke", {{"key_id", "V"}}},
      {"skill.estimate", {{"path", "/V"}, {"kind", "technical"}}},
      {"skill.estimate", {{"path", book}, {"kind", "V"}}},
      {"skill.add", {{"path", book}, {"name", "V"}}},
      {"skill.add", {{"path", book}, {"name", "n"}, {"mode", "V"}}},
      {"skill.show", {{"name", "V"}}},
      {"skill.remove", {{"name", "V"}}},
      {"graph.map", {{"session", "V"}}},
  };
  for (const Case& c : cases) {
    json args = c.args;
    for (auto& [key, v] : args.items()) {
      if (v == "V")
        v = value;
      else if (v == "/V")
        v = "/" + value;
    }
    const std::string method = c.method == std::string("V") ? value : c.method;
    const std::string error = api.error(method, args);
    const std::string label = std::string(c.method) + " " + c.args.dump();
    EXPECT_NE(error.find(shown), std::string::npos) << label << ": " << json(error).dump();
    for (unsigned char ch : error)
      ASSERT_FALSE(ch < 0x20 || ch == 0x7f) << label << ": " << json(error).dump();
  }
}

}  // namespace
}  // namespace brenvik::harness_test
