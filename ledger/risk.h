#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace brenvik {

// The risk class of a tool call, in this order; written by its name.
enum class Risk : uint8_t { Read, WriteReversible, WriteIrreversible, Network, Exec };

// "read", "write_reversible", "write_irreversible", "network" or "exec".
std::string_view risk_name(Risk risk);

// The risk whose name is exactly the text (letter case matters, no trimming); else nothing.
std::optional<Risk> parse_risk(std::string_view text);

// A session's permission mode as the policy takes it, in this order.
enum class Mode : uint8_t { ReadOnly, Ask, Autonomous };

// The modes' names, as sessions, settings and requests write them.
inline constexpr std::string_view kModeReadOnly = "read_only";
inline constexpr std::string_view kModeAsk = "ask";
inline constexpr std::string_view kModeAutonomous = "autonomous";

// kModeReadOnly, kModeAsk or kModeAutonomous.
std::string_view mode_name(Mode mode);

// The mode whose name is exactly the text (letter case matters, no trimming); else nothing.
std::optional<Mode> parse_mode(std::string_view text);

}  // namespace brenvik
