#pragma once
// The spending limits a build checks before each chapter it sends to the model.

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "core/agent/prices.h"
#include "store/store.h"

namespace brenvik::skills {

// A limit that stops the build: its scope and the reason text.
struct BuildLimitHit {
  std::string scope;
  std::string why;
};

// The stopping limit reached by the build session at `now`, if any; limits that only warn are
// neither reported nor acted on.
Result<std::optional<BuildLimitHit>> check_build_limits(Store& store,
                                                        const agent::PriceTable& prices,
                                                        const std::string& session, int64_t now);

}  // namespace brenvik::skills
