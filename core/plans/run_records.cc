/*
 * Scans a session's events from the newest back to find the latest kind::kRunStarted event and
 * returns its "run" as text.
 */
#include "core/plans/run_records.h"
#include "ledger/event_kinds.h"

#include <algorithm>

namespace brenvik::plans {

std::optional<std::string> latest_run_id(const std::vector<StoredEvent>& events) {
  auto latest = std::find_if(events.rbegin(), events.rend(),
                             [](const StoredEvent& e) { return e.kind == kind::kRunStarted; });
  // Only the newest start counts: if its data is not an object holding a text "run", no earlier
  // start is tried.
  if (latest == events.rend() || !latest->data.is_object())
    return std::nullopt;
  auto run = latest->data.find("run");
  if (run == latest->data.end() || !run->is_string())
    return std::nullopt;
  return run->get<std::string>();
}

}  // namespace brenvik::plans
