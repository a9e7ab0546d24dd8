#include <gtest/gtest.h>

#include <vector>

#include "core/skills/skill.h"
#include "core/skills/tests/skills_fixture.h"

namespace brenvik::skills {
namespace {

using testing::SkillsTest;
namespace fs = std::filesystem;

const std::string kNameRule =
    "a skill's name is 1 to 40 lowercase letters, digits or hyphens, such as `ddia` (got `";

TEST(SkillName, RuleTable) {
  for (std::string name :
       {std::string("ddia"), std::string("a"), std::string("x-1"), std::string(40, 'z')})
    EXPECT_TRUE(check_skill_name(name)) << name;
  for (std::string name : {std::string(), std::string("-ddia"), std::string("ddia-"),
                           std::string("Ddia"), std::string("dd ia"), std::string("dd_ia"),
                           std::string(41, 'z'), std::string("d\xc3\xa9")}) {
    auto checked = check_skill_name(name);
    ASSERT_FALSE(checked) << name;
    EXPECT_EQ(checked.error().message(), kNameRule + name + "`)");
  }
}

TEST(SkillName, OneOfNamesTheAllowedValuesInOrder) {
  EXPECT_TRUE(check_one_of("the mode", "study", kSkillModes));
  auto refused = check_one_of("the kind of document", "Prose", kSkillKinds);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "the kind of document is one of: technical, prose (got `Prose`)");
}

TEST(SkillText, ClipTable) {
  struct Case {
    std::string text;
    size_t n;
    std::string clipped;
  };
  const std::vector<Case> cases = {
      {"  a\tb  ", 80, "a b"},
      {" ten chars", 300, "ten chars"},
      {"abcdef", 3, "abc"},
      {"h\xc3\xa9llo", 2, "h\xc3\xa9"},  // never cut inside a character
      {"a\xc2\x85"
       "b",
       80, "a b"},  // U+0085 is a control character
      {"a\x7f\nb", 80, "a  b"},
      {"x\xe2\x80\x83", 80, "x"},  // U+2003 is white space at the end
      {"", 10, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(clip_text(c.text, c.n), c.clipped) << c.text;
}

TEST(SkillText, SlugTable) {
  struct Case {
    std::string title;
    std::string slug;
  };
  const std::vector<Case> cases = {
      {"Chapter 1: Introduction", "chapter-1-introduction"},
      {"\xc2\xbfQu\xc3\xa9 es?", "qu\xc3\xa9-es"},
      {"***", ""},
      {std::string(60, 'A'), std::string(40, 'a')},
      {"Stra\xc3\x9f"
       "e",
       "stra\xc3\x9f"
       "e"},
      {"--Hello,   World--", "hello-world"},
      {std::string(39, 'b') + " tail", std::string(39, 'b')},  // the 40th is "-", then trimmed
  };
  for (const Case& c : cases)
    EXPECT_EQ(slugify(c.title), c.slug) << c.title;
}

TEST_F(SkillsTest, RecordTextAndItsReading) {
  Skill skill = make_skill("ddia", 2);
  skill.warnings = {"one page was damaged"};
  ASSERT_TRUE(write_skill_json(skill_folder(m_home, "ddia"), skill));
  const std::string text = read(skill_folder(m_home, "ddia") / "skill.json");
  EXPECT_EQ(text,
            "{\n"
            "  \"name\": \"ddia\",\n"
            "  \"title\": \"Title of ddia\",\n"
            "  \"source\": \"ddia.md\",\n"
            "  \"source_sha256\": \"" +
                std::string(64, 'a') +
                "\",\n"
                "  \"mode\": \"study\",\n"
                "  \"kind\": \"technical\",\n"
                "  \"focus\": \"\",\n"
                "  \"chapters\": [\n"
                "    {\n"
                "      \"title\": \"Part 1\",\n"
                "      \"file\": \"chapters/01-part-1.md\"\n"
                "    },\n"
                "    {\n"
                "      \"title\": \"Part 2\",\n"
                "      \"file\": \"chapters/02-part-2.md\"\n"
                "    }\n"
                "  ],\n"
                "  \"created_at\": 1700000000000,\n"
                "  \"active\": true,\n"
                "  \"warnings\": [\n"
                "    \"one page was damaged\"\n"
                "  ]\n"
                "}");
  EXPECT_EQ(parse_skill_json(text), skill);

  // No warnings member: an empty list; unknown members are skipped.
  JsonValue value = nlohmann::json::parse(text);
  value.erase("warnings");
  value["later"] = 1;
  auto without = parse_skill_json(value.dump());
  ASSERT_TRUE(without) << without.error().message();
  EXPECT_TRUE(without->warnings.empty());

  value.erase("created_at");
  auto missing = parse_skill_json(value.dump());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("missing field `created_at`"), std::string::npos);
}

TEST_F(SkillsTest, RecordIsReplacedWholeAndLeavesNoTemporaryFile) {
  Skill skill = make_skill("ddia", 1);
  const fs::path folder = skill_folder(m_home, "ddia");
  skill.active = false;
  ASSERT_TRUE(write_skill_json(folder, skill));
  EXPECT_EQ(parse_skill_json(read(folder / "skill.json")), skill);
  size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 3u);  // skill.json, SKILL.md, chapters

  // A folder that cannot take the temporary file: the old record stays whole.
  if (::geteuid() != 0) {
    fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
    skill.active = true;
    EXPECT_FALSE(write_skill_json(folder, skill));
    fs::permissions(folder, fs::perms::owner_all);
    EXPECT_FALSE(parse_skill_json(read(folder / "skill.json"))->active);
  }
}

}  // namespace
}  // namespace brenvik::skills
