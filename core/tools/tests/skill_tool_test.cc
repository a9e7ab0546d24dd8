/*
 * Tests skill_read against skills written into the data home: one active and one turned off, each
 * with an index and two chapters. A read returns the file's text after the untrusted marker, with
 * a taint source naming the skill and its source file. Refusals come back as errors carrying the
 * store's messages.
 */
#include <gtest/gtest.h>

#include "core/skills/skill.h"
#include "core/tools/tests/tools_fixture.h"

namespace brenvik::tools::testing {
namespace {

class SkillToolTest : public ToolsTest {
 protected:
  void SetUp() override {
    ToolsTest::SetUp();
    // The same folder as the fixture's data_home, which the first test checks.
    m_home = m_root / "home";
    add_skill("ddia", true);
    add_skill("old", false);
  }

  void add_skill(const std::string& name, bool active) {
    skills::Skill skill{.name = name,
                        .source = "designing.epub",
                        .chapters = {{"One", "chapters/01-one.md"}, {"Two", "chapters/02-two.md"}},
                        .active = active};
    const fs::path folder = skills::skill_folder(m_home, name);
    write(folder / "SKILL.md", "index\n");
    write(folder / "chapters/01-one.md", "# One\n");
    write(folder / "chapters/02-two.md", "# Two\n");
    // skill.json lists the two chapters, so chapter numbers outside 1 to 2 are refused.
    ASSERT_TRUE(skills::write_skill_json(folder, skill));
  }

  fs::path m_home;
};

TEST_F(SkillToolTest, TheSkillsAreThoseOfTheDataHome) {
  EXPECT_EQ(context().data_home, m_home);
  // With data_home moved, the skill is not found, so the lookup follows the context rather than
  // where the skills were written.
  m_context->data_home = m_root / "elsewhere";
  auto out = run("skill_read", {{"name", "ddia"}});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "there is no skill named `ddia`");
  EXPECT_EQ(run("skill_read", JsonValue::object()).error().message(), "missing argument `name`");
}

TEST_F(SkillToolTest, ReadsTheIndexOrANumberedChapterAsUntrustedContent) {
  struct Case {
    JsonValue chapter;
    std::string text;
  };
  // Only an integer number picks a chapter; a string, -1, 1.5 or a parsed 1.0 falls back to the
  // index.
  const std::vector<Case> cases = {
      {nullptr, "index\n"},
      {2, "# Two\n"},
      {JsonValue::parse("2"), "# Two\n"},
      {"2", "index\n"},
      {-1, "index\n"},
      {1.5, "index\n"},
      {JsonValue::parse("1.0"), "index\n"},
  };
  for (const Case& c : cases) {
    JsonValue arguments{{"name", "ddia"}};
    // A null chapter stands for leaving the argument out.
    if (!c.chapter.is_null())
      arguments["chapter"] = c.chapter;
    auto out = run("skill_read", arguments);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->result, std::string(kUntrustedMarker) + c.text) << c.chapter;
    EXPECT_TRUE(out->ok);
    EXPECT_EQ(out->taint_source, "skill `ddia`, distilled from designing.epub");
  }
}

TEST_F(SkillToolTest, RefusalsPassTheStoreMessagesOn) {
  struct Case {
    JsonValue arguments;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{{"name", "old"}}, "the skill `old` is turned off"},
      {{{"name", "ghost"}}, "there is no skill named `ghost`"},
      {{{"name", "ddia"}, {"chapter", 0}}, "the skill `ddia` has chapters 1 to 2, not 0"},
      {{{"name", "ddia"}, {"chapter", 3}}, "the skill `ddia` has chapters 1 to 2, not 3"},
  };
  for (const Case& c : cases) {
    auto out = run("skill_read", c.arguments);
    ASSERT_FALSE(out) << c.message;
    EXPECT_EQ(out.error().message(), c.message);
  }
}

}  // namespace
}  // namespace brenvik::tools::testing
