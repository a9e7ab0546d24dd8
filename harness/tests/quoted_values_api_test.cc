// A value given to a method comes back in the error that quotes it, through `brenvik-harness
// api`: cut to 200 characters and "…" when it is 1 MiB long, and on one line with its control
// characters escaped.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "harness/tests/api_process.h"

namespace brenvik::harness_test {
namespace {

const std::string kHuge(1 << 20, 'a');
const std::string kLong(4096, 'a');
const std::string kShown = std::string(200, 'a') + "…";
// A path is cut one character earlier: its leading "/" counts.
const std::string kShownPath = "/" + std::string(199, 'a') + "…";

struct Case {
  const char* method;
  json args;
};

// A data home with a session, a workspace with a book, and a process on them; no service
// answers.
class QuotedValues : public ::testing::Test {
 protected:
  QuotedValues() {
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(work());
    std::ofstream(home() / "config.json") << R"({"provider": "mock", "model": "mock"})";
    std::ofstream(work() / "book.md") << "# One\n\ntext\n";
    m_api = std::make_unique<ApiProcess>(
        home().string(), std::vector<std::string>{"--anthropic-url", "http://127.0.0.1:9"},
        std::vector<std::string>{"BRENVIK_LOCAL_MODELS_URL=http://127.0.0.1:9"});
    m_api->result("session.new", {{"workspace", work().string()}});
  }
  std::filesystem::path home() const { return m_tmp.path() / "home"; }
  std::filesystem::path work() const { return m_tmp.path() / "work"; }
  ApiProcess& api() { return *m_api; }

  // The methods that quote a value given to them: "V" in a case stands for the value, "/V" for
  // it as an absolute path, and a method named "V" is the value itself.
  std::vector<Case> quoting_cases() const {
    const std::string ws = work().string();
    const std::string book = (work() / "book.md").string();
    return {
        {"V", json::object()},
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
  }

  // The case's method and arguments with `value` in place of "V" (and "LONG", in arguments and
  // their lists, the longest text a setting may hold).
  static std::pair<std::string, json> filled(const Case& c, const std::string& value) {
    json args = c.args;
    auto fill = [&](json& v) {
      if (v == "V")
        v = value;
      else if (v == "/V")
        v = "/" + value;
      else if (v == "LONG")
        v = kLong;
    };
    for (auto& [key, v] : args.items()) {
      fill(v);
      if (v.is_array())
        for (json& item : v)
          fill(item);
    }
    return {c.method == std::string("V") ? value : c.method, args};
  }

 private:
  TempFolder m_tmp;
  std::unique_ptr<ApiProcess> m_api;
};

TEST_F(QuotedValues, AHugeValueIsCutInTheErrorThatQuotesIt) {
  const std::string book = (work() / "book.md").string();
  std::vector<Case> cases = quoting_cases();
  // Texts that a settings method stores are refused past 4 KiB without being quoted: those
  // methods are given a value at that cap instead.
  const Case more[] = {
      {"resume", {{"session", "V"}}},
      {"mcp.add", {{"command", {"LONG"}}, {"name", "n"}}},
      {"mcp.add", {{"command", {"/nonexistent/server"}}, {"name", "LONG"}}},
      {"mcp.trust", {{"risk", "read"}, {"server", "s"}, {"tool", "V"}}},
      {"model.connect_local", {{"base_url", "LONG"}, {"model", "m"}}},
      {"voice.configure", {{"stt_base_url", "LONG"}}},
      {"voice.configure", {{"tts_base_url", "LONG"}}},
      {"skill.add", {{"path", book}, {"name", "n"}, {"mode", "study"}, {"kind", "V"}}},
      {"skill.read", {{"name", "V"}, {"file", "SKILL.md"}}},
      {"skill.active", {{"name", "V"}, {"active", true}}},
      {"skill.export", {{"name", "V"}, {"path", "/tmp/x"}}},
      {"graph.build", {{"session", "V"}}},
      {"graph.cancel", {{"session", "V"}}},
  };
  cases.insert(cases.end(), std::begin(more), std::end(more));
  for (const Case& c : cases) {
    auto [method, args] = filled(c, kHuge);
    const std::string error = api().error(method, args);
    const std::string label = std::string(c.method) + " " + c.args.dump();
    EXPECT_LT(error.size(), 1000u) << label;
    const bool path = c.args.dump().find("/V") != std::string::npos;
    EXPECT_NE(error.find(path ? kShownPath : kShown), std::string::npos)
        << label << ": " << error.substr(0, 300);
  }
  EXPECT_EQ(api().error(kHuge), "unknown method `" + kShown + "`");
}

// A value with control characters comes back in the error that quotes it on one line, each of
// them escaped, whichever method quotes it.
TEST_F(QuotedValues, ControlCharactersInAValueComeBackEscaped) {
  // A line of its own, a bell and a terminal's colour change.
  const std::string value = "x\nforged line\a\x1b[31m";
  const std::string shown = "x\\nforged line\\u0007\\u001b[31m";
  for (const Case& c : quoting_cases()) {
    auto [method, args] = filled(c, value);
    const std::string error = api().error(method, args);
    const std::string label = std::string(c.method) + " " + c.args.dump();
    EXPECT_NE(error.find(shown), std::string::npos) << label << ": " << json(error).dump();
    for (unsigned char ch : error)
      ASSERT_FALSE(ch < 0x20 || ch == 0x7f) << label << ": " << json(error).dump();
  }
}

}  // namespace
}  // namespace brenvik::harness_test
