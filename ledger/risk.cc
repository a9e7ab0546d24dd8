/*
 * Maps Risk and Mode values to and from their names through two name tables indexed by the enum
 * value. Each table's order must therefore match its enum's declaration order.
 */
#include "ledger/risk.h"

#include <array>

namespace brenvik {
namespace {

constexpr std::array<std::string_view, 5> kRiskNames = {"read", "write_reversible",
                                                        "write_irreversible", "network", "exec"};
constexpr std::array<std::string_view, 3> kModeNames = {kModeReadOnly, kModeAsk, kModeAutonomous};

}  // namespace

std::string_view risk_name(Risk risk) {
  return kRiskNames[static_cast<size_t>(risk)];
}

// A linear search whose matching index is cast back; for example "network" sits at index 3 and
// gives Risk::Network.
std::optional<Risk> parse_risk(std::string_view text) {
  for (size_t i = 0; i < kRiskNames.size(); ++i)
    if (kRiskNames[i] == text)
      return static_cast<Risk>(i);
  return std::nullopt;
}

std::string_view mode_name(Mode mode) {
  return kModeNames[static_cast<size_t>(mode)];
}

std::optional<Mode> parse_mode(std::string_view text) {
  for (size_t i = 0; i < kModeNames.size(); ++i)
    if (kModeNames[i] == text)
      return static_cast<Mode>(i);
  return std::nullopt;
}

}  // namespace brenvik
