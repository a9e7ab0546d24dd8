#pragma once

// The line (or few lines) of text a person reads for one ledger event.

#include <optional>
#include <string>

#include "store/ledger_reads.h"
#include "store/store.h"

namespace brenvik::agent {

// The text of an event, or none for kinds a person need not see. Never fails: missing or
// malformed data take their defaults, a blob that cannot be read shows "[unavailable]" and one
// whose data was removed "[redacted]". Reads at most one blob.
std::optional<std::string> render_event(Store& store, const StoredEvent& event);

}  // namespace brenvik::agent
