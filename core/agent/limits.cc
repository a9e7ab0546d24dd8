#include "core/agent/limits.h"

namespace brenvik::agent {

Result<LimitVerdict> check_turn_limits(Agent&, const std::string&) {
  return LimitVerdict::GoOn;
}

}  // namespace brenvik::agent
