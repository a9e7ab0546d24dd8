#include "core/skills/build_limits.h"

namespace brenvik::skills {

Result<std::optional<BuildLimitHit>> check_build_limits(Store&, const agent::PriceTable&,
                                                        const std::string&, int64_t) {
  // No spending limit is enforced yet.
  return std::optional<BuildLimitHit>();
}

}  // namespace brenvik::skills
