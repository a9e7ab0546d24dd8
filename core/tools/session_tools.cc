/*
 * Implements the tools that act on the session's own records. memory_add and memory_search go
 * through the memory store, plan_set and plan_step through the plans module, and activity_level
 * through the session's vertical. Each tool parses its JSON arguments and passes the session, the
 * store and those values to its module. It then wraps the returned text in a ToolOutcome. Any
 * parse or module failure passes up unchanged through TRY.
 */
#include "core/tools/session_tools.h"

#include "base/id.h"
#include "core/plans/plans.h"
#include "core/tools/arguments.h"
#include "core/vertical/levels.h"
#include "store/memories.h"

namespace brenvik::tools {

namespace {

// The most notes memory_search asks search_memories for, so a search never lists more than ten
// lines.
constexpr uint32_t kMemorySearchLimit = 10;

// Only the result text is set; every other ToolOutcome field keeps its default.
ToolOutcome text_outcome(std::string text) {
  ToolOutcome outcome;
  outcome.result = std::move(text);
  return outcome;
}

}  // namespace

Result<ToolOutcome> memory_add(const ToolContext& context, const JsonValue& arguments) {
  std::string text = TRY(required_str(arguments, "text"));
  Store store = context.store;
  Memory memory = TRY(commit_memory(store, context.session, text));
  return text_outcome("Remembered (memory " + std::to_string(memory.id) + ", ledger event " +
                      std::to_string(memory.source_seq) + ").");
}

Result<ToolOutcome> memory_search(const ToolContext& context, const JsonValue& arguments) {
  std::string query = TRY(required_str(arguments, "query"));
  Store store = context.store;
  std::vector<Memory> found = TRY(search_memories(store, query, kMemorySearchLimit));
  if (found.empty())
    return text_outcome("Nothing remembered about that.");
  // Lines are joined without a trailing break: two notes "a" and "b" give "- a\n- b".
  std::string lines;
  for (const Memory& memory : found)
    lines += (lines.empty() ? "- " : "\n- ") + memory.text;
  return text_outcome(std::move(lines));
}

Result<ToolOutcome> plan_set(const ToolContext& context, const JsonValue& arguments) {
  // The value must be a JSON array. Leaving it out and giving a non-array value both produce the
  // same missing-argument error.
  if (!arguments.is_object() || !arguments.contains("steps") || !arguments["steps"].is_array())
    return fail("missing argument `steps`", ErrorKind::InvalidInput);
  Store store = context.store;
  plans::RunRecord run =
      TRY(plans::set_plan(store, context.session, string_items(arguments["steps"])));
  // set_plan can return a record with no plan, and that case is turned into a failure instead of
  // being rendered.
  if (!run.plan)
    return fail("the plan just recorded cannot be found");
  return text_outcome("Plan recorded (revision " + std::to_string(run.plan->revision) + "):\n" +
                      plans::render_plan(*run.plan));
}

Result<ToolOutcome> plan_step(const ToolContext& context, const JsonValue& arguments) {
  const JsonValue* step = nullptr;
  if (arguments.is_object() && arguments.contains("step"))
    step = &arguments["step"];
  // Only a whole number of zero or more passes: a float, a string or -1 all get the
  // missing-argument error.
  if (!step || !step->is_number_integer() ||
      (step->is_number_integer() && !step->is_number_unsigned() && step->get<int64_t>() < 0))
    return fail("missing argument `step`", ErrorKind::InvalidInput);
  // Both JSON integer kinds end up in one unsigned value. Negative numbers were refused above, so
  // the cast from int64_t cannot wrap.
  uint64_t number = step->is_number_unsigned() ? step->get<uint64_t>()
                                               : static_cast<uint64_t>(step->get<int64_t>());
  std::string status = TRY(required_str(arguments, "status"));
  Store store = context.store;
  plans::RunRecord run = TRY(plans::update_plan_step(store, context.session, number, status,
                                                     optional_str(arguments, "note")));
  if (!run.plan)
    return fail("the plan just changed cannot be found");
  return text_outcome(plans::render_plan(*run.plan));
}

Result<ToolOutcome> activity_level(const ToolContext& context, const JsonValue& arguments) {
  if (!context.vertical)
    return fail("this session is not in a vertical", ErrorKind::InvalidInput);
  std::string level = TRY(required_str(arguments, "level"));
  // Stays JSON null when no checklist is given, and change_level receives it that way.
  JsonValue answers = nullptr;
  if (arguments.is_object() && arguments.contains("checklist"))
    answers = arguments["checklist"];
  Store store = context.store;
  return text_outcome(
      TRY(change_level(*context.vertical, store, context.session, level, answers, now_ms())));
}

}  // namespace brenvik::tools
