/*
 * Tests the memory, plan and activity-level tools through a helper. The helper returns each call's
 * result text, or its error message after "error: ", and checks that successful calls are ok with
 * no taint source or sandbox. Memory search finds added text, even across lines. Plan tools need a
 * run.started event in the session, then number, trim and mark the steps. The level tool needs a
 * vertical and a complete checklist for any level that has one.
 */
#include <gtest/gtest.h>

#include "core/tools/tests/tools_fixture.h"
#include "core/vertical/vertical.h"
#include "store/append.h"
#include "store/ledger_reads.h"

namespace brenvik::tools::testing {
namespace {

class SessionToolsTest : public ToolsTest {
 protected:
  std::string call(std::string_view name, const JsonValue& arguments) {
    auto outcome = run(name, arguments);
    if (!outcome)
      return "error: " + outcome.error().message();
    EXPECT_TRUE(outcome->ok);
    EXPECT_EQ(outcome->taint_source, std::nullopt);
    EXPECT_EQ(outcome->sandbox, std::nullopt);
    return outcome->result;
  }
};

TEST_F(SessionToolsTest, MemoryAddAndSearch) {
  EXPECT_EQ(call("memory_search", {{"query", "tea"}}), "Nothing remembered about that.");
  std::string added = call("memory_add", {{"text", "likes green tea"}});
  // The reply names the ledger event the memory was stored as, which is the latest event in the
  // store.
  auto events = events_since(store(), std::nullopt, 0).value();
  EXPECT_EQ(added,
            "Remembered (memory 1, ledger event " + std::to_string(events.back().seq) + ").");
  call("memory_add", {{"text", "tea at\nfive"}});
  // Both memories match tea, so only the list form's leading "- " is checked; five matches one
  // entry, kept with its newline.
  EXPECT_EQ(call("memory_search", {{"query", "tea"}}).substr(0, 2), "- ");
  EXPECT_EQ(call("memory_search", {{"query", "five"}}), "- tea at\nfive");
  // A text that is not a string counts as missing.
  EXPECT_EQ(call("memory_add", {{"text", 3}}), "error: missing argument `text`");
  EXPECT_EQ(call("memory_search", JsonValue::object()), "error: missing argument `query`");
}

TEST_F(SessionToolsTest, PlanTools) {
  EXPECT_EQ(call("plan_set", {{"steps", {"a"}}}),
            "error: there is no request in progress to plan for");
  // A run.started event gives the session the request in progress that plan_set needs.
  ASSERT_TRUE(append_event(store(), context().session, "run.started", "agent", {{"run", "run_1"}}));
  struct Case {
    const char* tool;
    JsonValue arguments;
    const char* expected;
  };
  // The cases run in order and share one plan. The third case drops the number and the empty
  // string and trims spaces, leaving three steps. A step must be a positive integer, and a note
  // that is not a string is left off, so step 2 keeps "tests pass".
  const Case cases[] = {
      {"plan_set", {{"steps", "a"}}, "error: missing argument `steps`"},
      {"plan_set", JsonValue::object(), "error: missing argument `steps`"},
      {"plan_set",
       {{"steps", {" Read ", 4, "", "Run the tests", "Three"}}},
       "Plan recorded (revision 1):\n[ ] 1. Read (pending)\n[ ] 2. Run the tests (pending)\n[ ] 3. "
       "Three (pending)"},
      {"plan_step", {{"step", -1}, {"status", "done"}}, "error: missing argument `step`"},
      {"plan_step", {{"step", 1.5}, {"status", "done"}}, "error: missing argument `step`"},
      {"plan_step", {{"step", "1"}, {"status", "done"}}, "error: missing argument `step`"},
      {"plan_step", {{"step", 1}}, "error: missing argument `status`"},
      {"plan_step",
       {{"step", 4}, {"status", "done"}},
       "error: the plan has steps 1 to 3; there is no step 4"},
      {"plan_step",
       {{"step", 2}, {"status", "done"}, {"note", "tests pass"}},
       "[ ] 1. Read (pending)\n[x] 2. Run the tests (done: tests pass)\n[ ] 3. Three (pending)"},
      {"plan_step",
       {{"step", 1}, {"status", "in_progress"}, {"note", 5}},
       "[>] 1. Read (in_progress)\n[x] 2. Run the tests (done: tests pass)\n[ ] 3. Three "
       "(pending)"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(call(c.tool, c.arguments), c.expected) << c.tool << " " << c.arguments.dump();
}

TEST_F(SessionToolsTest, ActivityLevel) {
  EXPECT_EQ(call("activity_level", JsonValue::object()),
            "error: this session is not in a vertical");
  // Only trusted has a checklist, with the single entry Who?.
  Vertical v = parse_vertical(R"({"name":"lab","version":"1","levels":[{"name":"basic"},
      {"name":"trusted","checklist":["Who?"]}]})")
                   .value();
  // The vertical is on the stack, so the pointer is valid only inside this test.
  m_context->vertical = &v;
  EXPECT_EQ(call("activity_level", JsonValue::object()), "error: missing argument `level`");
  EXPECT_EQ(call("activity_level", {{"level", "trusted"}}),
            "error: the checklist for `trusted` is not complete. Missing: Who?");
  // Answering each entry moves the level, recorded as level.changed by the human actor.
  EXPECT_EQ(call("activity_level", {{"level", "trusted"}, {"checklist", {{"Who?", "me"}}}}),
            "The session is now at the level `trusted`.");
  auto events = events_since(store(), context().session, 0).value();
  EXPECT_EQ(events.back().kind, "level.changed");
  EXPECT_EQ(events.back().actor, "human");
  // A level without a checklist needs no answers.
  EXPECT_EQ(call("activity_level", {{"level", "basic"}}),
            "The session is now at the level `basic`.");
}

}  // namespace
}  // namespace brenvik::tools::testing
