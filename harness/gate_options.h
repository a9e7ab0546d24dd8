#pragma once

// What agent-run takes from the gate's subcommands: grants issued before the run, and who
// answers its approval requests.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/agent/agent.h"
#include "store/store.h"

namespace brenvik::harness {

// Issues one grant per JSON text {scope, budget, expires_at} (the limits optional).
Result<void> issue_grants(Store& store, const std::vector<std::string>& grants);

// The waiter for --decide: "approve" and "deny" sign a decision with the device key; "end" ends
// the wait; "block" waits for the run's stop; "elsewhere" records an approval itself and reports
// that the request is no longer pending. Each call prints {"approval": the request} first.
// Without a word, nobody decides and nothing is printed.
Result<std::shared_ptr<agent::ApprovalWaiter>> decision_waiter(
    Store store, const std::optional<std::string>& decide);

}  // namespace brenvik::harness
