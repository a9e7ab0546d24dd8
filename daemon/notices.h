#pragma once

// The notices that the session server broadcasts: JSON objects whose "event" names the channel.
// Each is written once as compact text with its keys in sorted order, and that one text goes to
// every receiver.
//
//   {"event":"ledger","session":…,"seq":…,"ts":…,"kind":…,"actor":…,"hash":…,"text":…,
//    "call_id":…,"undoable":…}
//   {"event":"partial","session":…,"text":…}
//   {"event":"approval","approval":{…the Approval…}}
//   {"event":"run","session":…,"outcome":"Done"|"Waiting"|"LimitReached"} or {…,"error":…}

#include <string>
#include <string_view>

#include "base/json_writer.h"
#include "base/result.h"
#include "core/agent/agent.h"
#include "store/approvals.h"
#include "store/ledger_reads.h"
#include "store/store.h"

namespace brenvik::daemon {

// The "ledger" notice of one event: "text" is its rendered line or null; "call_id" the data's
// member of that name as it is, null when absent or the data is no object; "undoable" true only
// for kind::kToolFinished whose data has "undo_path", whatever its value, and for
// kind::kToolInterrupted of a call whose row keeps undo_path and undo_blob (a file write whose
// start recorded them).
JsonValue make_ledger_notice(Store& store, const StoredEvent& event);

JsonValue partial_notice(const std::string& session, std::string_view text);

JsonValue approval_notice(const Approval& approval);

// The end of a run: its outcome's name, or the error's own message (no causes behind it).
JsonValue run_notice(const std::string& session, const Result<agent::RunOutcome>& outcome);

}  // namespace brenvik::daemon
