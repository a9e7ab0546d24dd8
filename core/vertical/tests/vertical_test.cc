/*
 * Checks parse_vertical's messages and the order its checks run in, then the field reading and
 * defaults, tool-name patterns, always-ask matching, the tool filter and the system-prompt
 * section. The parser cases are a table that one loop drives. An empty expected message means the
 * file must be accepted; any other text must equal the error message exactly.
 */
#include "core/vertical/vertical.h"

#include <gtest/gtest.h>

namespace brenvik {
namespace {

// One parser case: the raw file text and the exact message it must fail with.
struct FileCase {
  const char* file;
  const char* message;  // empty: accepted
};

// Errors from reading the JSON carry the prefix "this is not a vertical file: " and a position.
// The plain messages after them follow parse_vertical's check order: name, version, rules, level
// names, first level's checklist, then needs_level. The "Law" case with a blank version shows the
// name check wins over the version check. The levels "a" and "a " are accepted because names are
// compared exactly, untrimmed. The last case accepts null for tools, valid_minutes and
// needs_level.
TEST(ParseVertical, EachRuleHasItsMessageInOrder) {
  const FileCase cases[] = {
      {R"({"name":"law","version":"1"})", ""},
      {R"({"name":"law","version":"1","extra":1})",
       "this is not a vertical file: unknown field `extra`, expected one of `name`, `version`, "
       "`description`, `instructions`, `templates`, `tools`, `always_ask`, `require_plan`, "
       "`levels` at line 1 column 29"},
      {R"({"name":"law"})",
       "this is not a vertical file: missing field `version` at line 1 column 14"},
      {R"({"name":"law","version":"1","name":"x"})",
       "this is not a vertical file: duplicate field `name` at line 1 column 29"},
      {R"({"name":"law","version":1})",
       "this is not a vertical file: invalid type: integer `1`, expected a string at line 1 column "
       "25"},
      {R"({"name":"law","version":"1","levels":[{"name":"a","x":1}]})",
       "this is not a vertical file: unknown field `x`, expected one of `name`, `description`, "
       "`checklist`, `valid_minutes` at line 1 column 51"},
      {R"({"name":"law","version":"1","levels":[{"name":"a","valid_minutes":-1}]})",
       "this is not a vertical file: invalid value: integer `-1`, expected u64 at line 1 column "
       "67"},
      {R"({"name":"law","version":"1","always_ask":[{"tool":"x"}]})",
       "this is not a vertical file: missing field `reason` at line 1 column 54"},
      {"[1]",
       "this is not a vertical file: invalid type: sequence, expected struct Vertical at line 1 "
       "column 1"},
      {"{", "this is not a vertical file: EOF while parsing an object at line 1 column 2"},
      {R"({"name":"Law","version":"1"})",
       "a vertical's name uses lower-case letters, digits and hyphens"},
      {R"({"name":"la_w","version":"1"})",
       "a vertical's name uses lower-case letters, digits and hyphens"},
      {R"({"name":"lé","version":"1"})",
       "a vertical's name uses lower-case letters, digits and hyphens"},
      {R"({"name":"","version":"1"})",
       "a vertical's name uses lower-case letters, digits and hyphens"},
      {R"({"name":"Law","version":" "})",
       "a vertical's name uses lower-case letters, digits and hyphens"},
      {R"({"name":"law","version":"  "})", "a vertical needs a version"},
      {R"({"name":"law","version":"1","always_ask":[{"tool":"x","reason":" "}]})",
       "every always-ask rule needs a tool and a reason"},
      {R"({"name":"law","version":"1","always_ask":[{"tool":"","reason":"r"}]})",
       "every always-ask rule needs a tool and a reason"},
      {R"({"name":"law","version":"1","levels":[{"name":" "}]})",
       "every level needs a name of its own"},
      {R"({"name":"law","version":"1","levels":[{"name":"a"},{"name":"a"}]})",
       "every level needs a name of its own"},
      {R"({"name":"law","version":"1","levels":[{"name":"a"},{"name":"a "}]})", ""},
      {R"({"name":"law","version":"1","levels":[{"name":"a","checklist":["q"]}]})",
       "the first level, `a`, is where every session starts: it cannot have a checklist"},
      {R"({"name":"law","version":"1","always_ask":[{"tool":"x","reason":"r","needs_level":"a"}]})",
       "a rule needs the level `a`, which this vertical does not define"},
      {R"({"name":"law","version":"1","levels":[{"name":"a"}],
           "always_ask":[{"tool":"x","reason":"r","needs_level":"b"}]})",
       "a rule needs the level `b`, which this vertical does not define"},
      // The first broken rule wins: the rule check comes before the levels.
      {R"({"name":"law","version":"1","always_ask":[{"tool":"","reason":"r"}],
           "levels":[{"name":"a","checklist":["q"]}]})",
       "every always-ask rule needs a tool and a reason"},
      {R"({"name":"law","version":"1","tools":null,"levels":[{"name":"a","valid_minutes":null}],
           "always_ask":[{"tool":"x","reason":"r","needs_level":null}]})",
       ""},
  };
  // Each case is checked on its own, so one failing expectation still lets the later cases run.
  for (const FileCase& c : cases) {
    auto parsed = parse_vertical(c.file);
    // message is a const char*, so it is wrapped in std::string to test whether it is empty.
    if (std::string(c.message).empty()) {
      // gtest builds the streamed text only when the expectation fails, so error() is read only
      // when the parse failed.
      EXPECT_TRUE(parsed) << c.file << ": " << parsed.error().message();
    } else {
      // ASSERT_FALSE ends the whole test on an unexpected success, so error() is never read from a
      // parsed value.
      ASSERT_FALSE(parsed) << c.file;
      EXPECT_EQ(parsed.error().message(), c.message) << c.file;
    }
  }
}

// The full file sets every top-level key and every level key. The bare file shows the defaults: no
// tools list, require_plan false and no levels.
TEST(ParseVertical, ReadsEveryFieldWithDefaults) {
  auto full = parse_vertical(R"({
    "name": "tax-2", "version": "2.1", "description": "d", "instructions": " be exact ",
    "templates": {"memo": "M", "letter": "L"}, "tools": ["read_*"],
    "always_ask": [{"tool": "run_command", "programs": ["make"], "reason": "builds",
                    "needs_level": "full"}],
    "require_plan": true,
    "levels": [{"name": "basic"}, {"name": "full", "description": "all", "checklist": ["who?"],
                "valid_minutes": 30}]})");
  ASSERT_TRUE(full) << full.error().message();
  // The templates object becomes a map with one entry per key, so memo and letter give 2.
  EXPECT_EQ(full->templates.size(), 2u);
  EXPECT_EQ(full->tools, std::vector<std::string>{"read_*"});
  EXPECT_TRUE(full->require_plan);
  // levels keeps the file order, so index 1 is "full" with its 30 minutes; 30u matches the
  // unsigned type.
  EXPECT_EQ(full->levels[1].valid_minutes, 30u);
  EXPECT_EQ(full->always_ask[0].needs_level, "full");

  // A file with only name and version is the smallest that passes every check.
  auto bare = parse_vertical(R"({"name":"a","version":"1"})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->tools, std::nullopt);
  EXPECT_FALSE(bare->require_plan);
  EXPECT_TRUE(bare->levels.empty());
}

// A trailing "*" matches by prefix, so "mcp__*" also takes names with more "__" in them. Without a
// star only equal names match, compared case by case, so "read" does not match "read_file".
TEST(Patterns, MatchPrefixesAndWholeNames) {
  EXPECT_TRUE(tool_pattern_matches("*", "anything"));
  EXPECT_TRUE(tool_pattern_matches("read_*", "read_file"));
  EXPECT_FALSE(tool_pattern_matches("read_*", "list_files"));
  EXPECT_TRUE(tool_pattern_matches("mcp__*", "mcp__a__ping"));
  EXPECT_TRUE(tool_pattern_matches("read_file", "read_file"));
  EXPECT_FALSE(tool_pattern_matches("read_file", "Read_file"));
  EXPECT_FALSE(tool_pattern_matches("read", "read_file"));
}

// A listed program matches the whole program text or its last path component. "git.exe" is
// neither, and a call without a program never matches a rule that lists programs. "/usr/.." ends
// in "..", which is not taken as a name, so only the whole text "..", compared as is, matches.
TEST(AskRules, ProgramsMatchWholeOrByLastComponent) {
  AskRule git{"run_command", {"git"}, "r", std::nullopt};
  EXPECT_TRUE(ask_rule_matches(git, "run_command", "git"));
  EXPECT_TRUE(ask_rule_matches(git, "run_command", "/usr/bin/git"));
  EXPECT_FALSE(ask_rule_matches(git, "run_command", "git.exe"));
  EXPECT_FALSE(ask_rule_matches(git, "run_command", std::nullopt));
  EXPECT_FALSE(ask_rule_matches(git, "write_file", "git"));
  AskRule dots{"run_command", {".."}, "r", std::nullopt};
  EXPECT_FALSE(ask_rule_matches(dots, "run_command", "/usr/.."));
  EXPECT_TRUE(ask_rule_matches(dots, "run_command", ".."));
  AskRule any{"mcp__*", {}, "r", std::nullopt};
  // An empty programs list matches any call of the tool, even one with no program.
  EXPECT_TRUE(ask_rule_matches(any, "mcp__s__t", std::nullopt));

  // Rules are tried in file order. write_file matches both rules and gets "first"; run_command
  // only matches "*" and gets "second".
  Vertical v;
  v.always_ask = {{"write_file", {}, "first", std::nullopt}, {"*", {}, "second", std::nullopt}};
  EXPECT_EQ(first_always_ask_reason(v, "write_file", std::nullopt), "first");
  // The CommandTarget's program "make" is what target_program hands to the rule match.
  PolicyAction action{"run_command", CommandTarget{"make", {}}, false, false, Risk::Exec};
  EXPECT_EQ(always_ask_rule_for(v, action), "second");
  v.always_ask.clear();
  EXPECT_EQ(always_ask_rule_for(v, action), std::nullopt);
}

// A default Vertical has no tools list and offers everything. An empty list refuses every tool
// except activity_level, and a null vertical refuses nothing.
TEST(ToolFilter, ActivityLevelIsNeverRefused) {
  Vertical v;
  EXPECT_FALSE(vertical_refuses_tool(&v, "write_file"));
  v.tools = std::vector<std::string>{};
  EXPECT_TRUE(vertical_refuses_tool(&v, "write_file"));
  EXPECT_FALSE(vertical_refuses_tool(&v, "activity_level"));
  EXPECT_FALSE(vertical_refuses_tool(nullptr, "write_file"));
}

// Instructions and each template shape are trimmed. Templates come in std::map byte order, so
// "Letter" ('L' is 0x4C) comes before "memo" ('m' is 0x6D).
TEST(PromptSection, InstructionsThenTemplatesInByteOrder) {
  Vertical v;
  v.name = "tax";
  v.version = "3";
  v.instructions = "\n  Be exact.  \n";
  EXPECT_EQ(vertical_prompt_section(v),
            "\n\nYou are working inside the `tax` vertical (version 3).\nBe exact.");
  v.templates = {{"memo", " M1\n"}, {"Letter", "L"}};
  EXPECT_EQ(vertical_prompt_section(v),
            "\n\nYou are working inside the `tax` vertical (version 3).\nBe exact."
            "\n\nWhen an answer is one of these kinds, use its shape exactly:"
            "\n\n### Letter\nL\n\n### memo\nM1");
}

}  // namespace
}  // namespace brenvik
