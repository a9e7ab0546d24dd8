/*
 * Tests that turn_tools filters the built-in specs by a vertical's tool patterns and adds
 * activity_level only when there are two or more levels. It also tests that vertical_prompt_texts
 * yields the vertical's section followed by the levels paragraph, exactly. The prompt tests use a
 * store fixture with one fresh session, record level.changed events on it and compare the whole
 * prompt text after each event.
 */
#include "core/agent/tool_list.h"

#include <gtest/gtest.h>

#include "core/agent/vertical_prompt.h"
#include "core/tools/builtin_tools.h"
#include "store/append.h"
#include "store/sessions.h"
#include "store/tests/test_store.h"

namespace brenvik::agent {
namespace {

// Reduces specs to their names so that whole lists, order included, compare with EXPECT_EQ.
std::vector<std::string> names(const std::vector<providers::ToolSpec>& specs) {
  std::vector<std::string> out;
  for (const auto& spec : specs)
    out.push_back(spec.name);
  return out;
}

// value() throws when parsing fails, so a malformed fixture fails the test instead of yielding a
// default vertical.
Vertical vertical(std::string_view text) {
  return parse_vertical(text).value();
}

TEST(ToolList, FollowsTheVerticalsPatternsAndLevels) {
  std::vector<std::string> builtins = names(tools::builtin_tool_specs());
  // With neither MCP connections nor a vertical, the list is exactly the built-ins in their own
  // order.
  EXPECT_EQ(names(turn_tools(nullptr, nullptr)), builtins);

  Vertical all = vertical(R"({"name":"a","version":"1","tools":["*"]})");
  EXPECT_EQ(names(turn_tools(nullptr, &all)), builtins);

  Vertical reads = vertical(R"({"name":"a","version":"1","tools":["read_*"]})");
  // "read_*" matches by prefix and keeps only read_file, so no other built-in name starts with
  // read_.
  EXPECT_EQ(names(turn_tools(nullptr, &reads)), std::vector<std::string>{"read_file"});

  Vertical none = vertical(
      R"({"name":"a","version":"1","tools":[],"levels":[{"name":"low"},{"name":"high"}]})");
  // An empty tools list drops every built-in, yet two levels still add activity_level, whose
  // description names the levels in order as "(low, high)".
  EXPECT_EQ(names(turn_tools(nullptr, &none)), std::vector<std::string>{"activity_level"});
  EXPECT_NE(turn_tools(nullptr, &none)[0].description.find("(low, high)"), std::string::npos);

  Vertical one = vertical(R"({"name":"a","version":"1","tools":[],"levels":[{"name":"low"}]})");
  // With a single level there is nothing to switch to, so not even activity_level is offered.
  EXPECT_TRUE(turn_tools(nullptr, &one).empty());

  // Without a tools member every built-in stays, and activity_level comes after all of them.
  Vertical open = vertical(R"({"name":"a","version":"1","levels":[{"name":"l"},{"name":"h"}]})");
  std::vector<std::string> with_level = builtins;
  with_level.push_back("activity_level");
  EXPECT_EQ(names(turn_tools(nullptr, &open)), with_level);
}

class VerticalPromptTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // Only the id is kept; the prompt test reads the session's level through it.
    m_session = start_session(store(), "t", "/w", "ask", "mock", "m").value().id;
  }
  std::string m_session;
};

TEST_F(VerticalPromptTest, SectionThenLevelsParagraphByteForByte) {
  // A fixed time in milliseconds keeps the minutes left deterministic.
  constexpr int64_t kNow = 1'700'000'000'000;
  // The instructions' surrounding spaces are trimmed in the section, as the expected "Be careful."
  // shows.
  Vertical v = vertical(R"({"name":"lab","version":"2","instructions":" Be careful. ",
      "templates":{"memo":"M"},
      "levels":[{"name":"low"},{"name":"mid","valid_minutes":5},{"name":"high"}]})");
  const std::string section =
      "\n\nYou are working inside the `lab` vertical (version 2).\nBe careful."
      "\n\nWhen an answer is one of these kinds, use its shape exactly:\n\n### memo\nM";
  const std::string rest =
      ". Give instructions, code to run, or actions only for the current level or a lower one. "
      "For anything above it, first ask the person for each item of that level's checklist, then "
      "call activity_level with their answers; never fill in an answer yourself.";
  // With no level.changed event yet, the session is at the first level, low, and there is no time
  // clause.
  EXPECT_EQ(vertical_prompt_texts(v, store(), m_session, kNow).value(),
            section +
                "\n\nLevels of activity, least risky first: low, mid, high. This session "
                "is at `low`" +
                rest);
  // until lies 90,000 ms (1.5 minutes) past kNow and is shown as "1 more minutes".
  ASSERT_TRUE(append_event(store(), m_session, "level.changed", "human",
                           {{"level", "mid"}, {"until", kNow + 90'000}}));
  EXPECT_EQ(vertical_prompt_texts(v, store(), m_session, kNow).value(),
            section +
                "\n\nLevels of activity, least risky first: low, mid, high. This session "
                "is at `mid` for 1 more minutes" +
                rest);
  // A null until gives a level without expiry, so the text has no "for ... more minutes" clause.
  ASSERT_TRUE(append_event(store(), m_session, "level.changed", "human",
                           {{"level", "high"}, {"until", nullptr}}));
  EXPECT_TRUE(vertical_prompt_texts(v, store(), m_session, kNow)->ends_with("at `high`" + rest));

  // With one level only the section is left, even though the events put the session at high.
  v.levels.resize(1);
  EXPECT_EQ(vertical_prompt_texts(v, store(), m_session, kNow).value(), section);
}

}  // namespace
}  // namespace brenvik::agent
