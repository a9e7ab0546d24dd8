/*
 * Turns a vertical file into a Vertical in two stages and answers questions about a parsed one.
 * read_vertical builds the value from the JSON tree, refusing unknown keys and wrong types; every
 * error from this stage gets the "this is not a vertical file: " prefix. parse_vertical then
 * checks the cross-field rules in a fixed order and returns the first that fails. The rest matches
 * tool-name patterns and always-ask rules against a call, filters tools, and renders the prompt
 * text.
 */
#include "core/vertical/vertical.h"

#include <algorithm>
#include <array>
#include <filesystem>

#include "base/json_reader.h"
#include "base/utf8.h"

namespace brenvik {

namespace {

using Kind = JsonNode::Kind;

// The reader's message already carries its position text, so only the prefix is added; the kind is
// always InvalidInput.
Error not_a_vertical(const Error& reader) {
  return Error("this is not a vertical file: " + reader.message(), ErrorKind::InvalidInput);
}

// Every member must be one of `fields`; repeats and missing required ones are refused too.
Result<RecordFields> read_strict(const JsonNode& node,
                                 std::initializer_list<std::string_view> fields,
                                 std::string_view expected) {
  // RecordFields::read runs before the unknown-member scan, so its errors, such as a duplicate
  // `name`, are reported ahead of any unknown field.
  RecordFields record = TRY(RecordFields::read(node, fields, expected));
  // The first member not in the list fails, at that member's position. The message lists every
  // allowed name in the given order, as in "`name`, `version`, ...".
  for (const JsonMember& member : node.members) {
    if (std::find(fields.begin(), fields.end(), member.name) != fields.end())
      continue;
    std::string known;
    // The first name gets a bare opening backtick, and each later one is preceded by ", ".
    for (std::string_view field : fields)
      known += (known.empty() ? "`" : ", `") + std::string(field) + "`";
    return fail(
        with_position("unknown field `" + member.name + "`, expected one of " + known, member.at));
  }
  return record;
}

// An absent key gives an empty string; a present one must be a JSON string, or as_string's type
// error is returned.
Result<std::string> text_or(const RecordFields& fields, std::string_view name) {
  const JsonNode* node = fields.find(name);
  if (!node)
    return std::string();
  return node->as_string();
}

// A non-array gives the "a sequence" type error. Items must all be strings, and the first that is
// not fails the whole list.
Result<std::vector<std::string>> texts(const JsonNode& node) {
  if (node.kind != Kind::Array)
    return tl::unexpected(node.type_error("a sequence"));
  std::vector<std::string> out;
  for (const JsonNode& item : node.items)
    out.push_back(TRY(item.as_string()));
  return out;
}

// An absent key gives an empty list, so checklist and programs never need to be present.
Result<std::vector<std::string>> texts_or_empty(const RecordFields& fields, std::string_view name) {
  const JsonNode* node = fields.find(name);
  if (!node)
    return std::vector<std::string>();
  return texts(*node);
}

// name is required. valid_minutes goes through optional, and a null there is accepted (see the
// tests); as_u64 refuses negatives such as -1.
Result<Level> read_level(const JsonNode& node) {
  RecordFields fields =
      TRY(read_strict(node, {"name", "description", "checklist", "valid_minutes"}, "struct Level"));
  Level level;
  level.name = TRY(TRY(fields.require("name"))->as_string());
  level.description = TRY(text_or(fields, "description"));
  level.checklist = TRY(texts_or_empty(fields, "checklist"));
  if (const JsonNode* minutes = TRY(fields.optional("valid_minutes")))
    level.valid_minutes = TRY(minutes->as_u64());
  return level;
}

// tool and reason are required but may still be blank here; the blank check comes later, in
// parse_vertical. A missing programs list means any call of the tool.
Result<AskRule> read_rule(const JsonNode& node) {
  RecordFields fields =
      TRY(read_strict(node, {"tool", "programs", "reason", "needs_level"}, "struct AskRule"));
  AskRule rule;
  rule.tool = TRY(TRY(fields.require("tool"))->as_string());
  rule.programs = TRY(texts_or_empty(fields, "programs"));
  rule.reason = TRY(TRY(fields.require("reason"))->as_string());
  if (const JsonNode* needs = TRY(fields.optional("needs_level")))
    rule.needs_level = TRY(needs->as_string());
  return rule;
}

// Values are read in this fixed key order, not in file order. A bad value under an earlier key in
// this order is therefore reported first, wherever it sits in the file.
Result<Vertical> read_vertical(const JsonNode& root) {
  RecordFields fields =
      TRY(read_strict(root,
                      {"name", "version", "description", "instructions", "templates", "tools",
                       "always_ask", "require_plan", "levels"},
                      "struct Vertical"));
  Vertical v;
  v.name = TRY(TRY(fields.require("name"))->as_string());
  v.version = TRY(TRY(fields.require("version"))->as_string());
  v.description = TRY(text_or(fields, "description"));
  v.instructions = TRY(text_or(fields, "instructions"));
  // Repeated template keys are refused with their position; a plain assignment into the map would
  // otherwise overwrite the earlier value without a word.
  if (const JsonNode* templates = fields.find("templates")) {
    if (templates->kind != Kind::Object)
      return tl::unexpected(templates->type_error("a map"));
    for (const JsonMember& member : templates->members) {
      if (v.templates.contains(member.name))
        return fail(with_position("duplicate field `" + member.name + "`", member.at));
      v.templates[member.name] = TRY(member.value.as_string());
    }
  }
  // optional is used here, so "tools": null leaves tools unset and every tool stays offered.
  if (const JsonNode* tools = TRY(fields.optional("tools")))
    v.tools = TRY(texts(*tools));
  // Rules keep file order, which first_always_ask_reason depends on; the first bad rule stops the
  // read.
  if (const JsonNode* rules = fields.find("always_ask")) {
    if (rules->kind != Kind::Array)
      return tl::unexpected(rules->type_error("a sequence"));
    for (const JsonNode& item : rules->items)
      v.always_ask.push_back(TRY(read_rule(item)));
  }
  if (const JsonNode* plan = fields.find("require_plan"))
    v.require_plan = TRY(plan->as_bool());
  if (const JsonNode* levels = fields.find("levels")) {
    if (levels->kind != Kind::Array)
      return tl::unexpected(levels->type_error("a sequence"));
    for (const JsonNode& item : levels->items)
      v.levels.push_back(TRY(read_level(item)));
  }
  return v;
}

// True for the empty string and for text that is all white space.
bool blank(std::string_view text) {
  return trim_white_space(text).empty();
}

}  // namespace

// Compares single bytes against ASCII ranges, so any multi-byte character such as "é" fails, as do
// '_' and capitals. An empty name is refused.
bool is_vertical_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Both JSON and structure errors are wrapped with the same prefix; the checks after this point
// give plain messages.
Result<Vertical> parse_vertical(std::string_view bytes) {
  auto node = parse_json_node(bytes);
  if (!node)
    return tl::unexpected(not_a_vertical(node.error()));
  auto read = read_vertical(*node);
  if (!read)
    return tl::unexpected(not_a_vertical(read.error()));
  Vertical v = std::move(*read);
  // The checks run in this order, and the first failure is returned. The version is only tested
  // for blankness and is stored untrimmed.
  if (!is_vertical_name(v.name))
    return fail("a vertical's name uses lower-case letters, digits and hyphens",
                ErrorKind::InvalidInput);
  if (blank(v.version))
    return fail("a vertical needs a version", ErrorKind::InvalidInput);
  // Every rule is checked before any level, so a blank rule wins over a level error.
  for (const AskRule& rule : v.always_ask) {
    if (blank(rule.tool) || blank(rule.reason))
      return fail("every always-ask rule needs a tool and a reason", ErrorKind::InvalidInput);
  }
  // Each level is compared with the levels before it, so the error comes at the first blank name
  // or the second use of a name. Names are compared exactly: "a" and "a " are different.
  for (size_t i = 0; i < v.levels.size(); ++i) {
    bool repeated = std::any_of(v.levels.begin(), v.levels.begin() + static_cast<ptrdiff_t>(i),
                                [&](const Level& l) { return l.name == v.levels[i].name; });
    if (blank(v.levels[i].name) || repeated)
      return fail("every level needs a name of its own", ErrorKind::InvalidInput);
  }
  // Only the first level is tested; later levels may have checklists.
  if (!v.levels.empty() && !v.levels.front().checklist.empty())
    return fail("the first level, `" + v.levels.front().name +
                    "`, is where every session starts: it cannot have a checklist",
                ErrorKind::InvalidInput);
  // needs_level must equal a defined level name exactly. With no levels, any rule that names a
  // level fails.
  for (const AskRule& rule : v.always_ask) {
    if (!rule.needs_level)
      continue;
    bool defined = std::any_of(v.levels.begin(), v.levels.end(),
                               [&](const Level& l) { return l.name == *rule.needs_level; });
    if (!defined)
      return fail(
          "a rule needs the level `" + *rule.needs_level + "`, which this vertical does not define",
          ErrorKind::InvalidInput);
  }
  return v;
}

// Only a final '*' is special, and a '*' anywhere else must match literally. "read_*" tests the
// prefix "read_". A lone "*" tests an empty prefix, so it matches every name, even an empty one.
bool tool_pattern_matches(std::string_view pattern, std::string_view name) {
  if (!pattern.empty() && pattern.back() == '*')
    return name.starts_with(pattern.substr(0, pattern.size() - 1));
  return pattern == name;
}

// The tool pattern is tested first. Then an empty programs list matches anything, while a rule
// that lists programs needs the call to have one.
bool ask_rule_matches(const AskRule& rule, std::string_view tool,
                      const std::optional<std::string>& program) {
  if (!tool_pattern_matches(rule.tool, tool))
    return false;
  if (rule.programs.empty())
    return true;
  if (!program)
    return false;
  // For "/usr/bin/git" the last component is "git". It counts only when it is a real name: not
  // empty, ".", or "..", and the path has a relative part. A listed program may still equal the
  // whole text.
  std::filesystem::path as_path(*program);
  std::string last = as_path.filename().string();
  bool plain = !last.empty() && last != "." && last != ".." && as_path.has_relative_path();
  return std::any_of(rule.programs.begin(), rule.programs.end(), [&](const std::string& listed) {
    return listed == *program || (plain && listed == last);
  });
}

// Only a CommandTarget has a program; every other target gives none.
std::optional<std::string> target_program(const ActionTarget& target) {
  if (const auto* command = std::get_if<CommandTarget>(&target))
    return command->program;
  return std::nullopt;
}

// Rules are tried in file order, so an earlier match hides any later one.
std::optional<std::string> first_always_ask_reason(const Vertical& vertical, std::string_view tool,
                                                   const std::optional<std::string>& program) {
  for (const AskRule& rule : vertical.always_ask)
    if (ask_rule_matches(rule, tool, program))
      return rule.reason;
  return std::nullopt;
}

std::optional<std::string> always_ask_rule_for(const Vertical& vertical,
                                               const PolicyAction& action) {
  return first_always_ask_reason(vertical, action.tool, target_program(action.target));
}

// No list offers every tool; an empty list offers none.
bool vertical_offers_tool(const Vertical& vertical, std::string_view tool) {
  if (!vertical.tools)
    return true;
  return std::any_of(
      vertical.tools->begin(), vertical.tools->end(),
      [&](const std::string& pattern) { return tool_pattern_matches(pattern, tool); });
}

// A null vertical refuses nothing. activity_level is never refused, so levels can still be changed
// under any tools list.
bool vertical_refuses_tool(const Vertical* vertical, std::string_view tool) {
  return vertical && tool != kActivityLevelTool && !vertical_offers_tool(*vertical, tool);
}

std::vector<std::string> level_names(const Vertical& vertical) {
  std::vector<std::string> names;
  for (const Level& level : vertical.levels)
    names.push_back(level.name);
  return names;
}

// For name "tax" and version "3" this gives "tax@3".
std::string vertical_label(const Vertical& vertical) {
  return vertical.name + "@" + vertical.version;
}

// Starts with two newlines and the name line even when the instructions are empty; the
// instructions are trimmed.
std::string vertical_prompt_section(const Vertical& vertical) {
  std::string out = "\n\nYou are working inside the `" + vertical.name + "` vertical (version " +
                    vertical.version + ").\n" +
                    std::string(trim_white_space(vertical.instructions));
  // Templates are added in the map's byte order, each shape trimmed and under a "### kind"
  // heading.
  if (!vertical.templates.empty()) {
    out += "\n\nWhen an answer is one of these kinds, use its shape exactly:";
    for (const auto& [kind, shape] : vertical.templates)
      out += "\n\n### " + kind + "\n" + std::string(trim_white_space(shape));
  }
  return out;
}

}  // namespace brenvik
