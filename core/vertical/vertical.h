#pragma once

// A vertical: a package that fits the agent to one field of work. Its file, the rules it adds to
// the tool-call gate and the tool list, and its part of the system prompt.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "ledger/policy.h"

namespace brenvik {

struct Level {
  std::string name;
  std::string description;
  std::vector<std::string> checklist;
  std::optional<uint64_t> valid_minutes;  // none: until changed
  bool operator==(const Level&) const = default;
};

struct AskRule {
  std::string tool;                   // tool-name pattern
  std::vector<std::string> programs;  // empty: any call of the tool
  std::string reason;
  std::optional<std::string> needs_level;
  bool operator==(const AskRule&) const = default;
};

struct Vertical {
  std::string name;
  std::string version;
  std::string description;
  std::string instructions;
  std::map<std::string, std::string> templates;
  std::optional<std::vector<std::string>> tools;  // none offers every tool
  std::vector<AskRule> always_ask;
  bool require_plan = false;
  std::vector<Level> levels;  // least risky first
  bool operator==(const Vertical&) const = default;
};

// The tool that moves a session between levels; never filtered by a vertical's tool list.
inline constexpr std::string_view kActivityLevelTool = "activity_level";

// Reads and checks a vertical file; unknown, repeated and missing keys are refused. Fails with
// the first broken rule's message.
Result<Vertical> parse_vertical(std::string_view bytes);

// Lower-case ASCII letters, digits and "-", at least one.
bool is_vertical_name(std::string_view name);

// "*" at the end matches every name with the text before it as prefix; otherwise equality.
bool tool_pattern_matches(std::string_view pattern, std::string_view name);

// The rule's tool pattern matches and, when it lists programs, the call's program is one of
// them, compared whole or by its last path component.
bool ask_rule_matches(const AskRule& rule, std::string_view tool,
                      const std::optional<std::string>& program);

// The program of a command target; none for any other target.
std::optional<std::string> target_program(const ActionTarget& target);

// The reason of the first rule in file order matching the call, or none.
std::optional<std::string> first_always_ask_reason(const Vertical& vertical, std::string_view tool,
                                                   const std::optional<std::string>& program);
std::optional<std::string> always_ask_rule_for(const Vertical& vertical,
                                               const PolicyAction& action);

// Whether the tools list lets the name through (a vertical without one offers every tool).
bool vertical_offers_tool(const Vertical& vertical, std::string_view tool);
// A vertical is active, does not offer the tool, and the tool is not activity_level.
bool vertical_refuses_tool(const Vertical* vertical, std::string_view tool);

// The level names in the vertical's order.
std::vector<std::string> level_names(const Vertical& vertical);

// "name@version", as events name a vertical.
std::string vertical_label(const Vertical& vertical);

// The vertical's instructions and answer templates for the system prompt.
std::string vertical_prompt_section(const Vertical& vertical);

}  // namespace brenvik
