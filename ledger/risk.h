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

// "read_only", "ask" or "autonomous".
std::string_view mode_name(Mode mode);

}  // namespace brenvik
