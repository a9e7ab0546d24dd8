#pragma once

// Calls of a session's last answer that a stopped process or a failed run left without a result.
// A run that begins with a new message holds the session, so nobody can be running them any more:
// those the person approved are carried out before the model sees the message, as a resume would;
// the others are closed as not run with the message, which the model then sees, rather than run
// behind the person's back or left to refuse every later message.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/message.h"
#include "store/store.h"

namespace brenvik::agent {

// Why such a call did not run: the process stopped under the run that left it.
inline constexpr std::string_view kNotRunReason = "the process stopped before this ran";
// The same when that run is recorded as failed (kRunFailed, run.h): its process went on.
inline constexpr std::string_view kRunFailedReason = "the run failed before this ran";

// One call without a result, with the risk it is recorded with should it never have been
// proposed.
struct StrandedCall {
  ToolUsePart use;
  std::string risk;
};

// The calls, in the answer's order, each with the risk the gate's preview gives it ("unknown"
// where there is none). Reads the session and previews the calls; outside any transaction.
Result<std::vector<StrandedCall>> describe_stranded_calls(Store& store,
                                                          const std::filesystem::path& data_home,
                                                          const std::string& session,
                                                          std::vector<ToolUsePart> calls);

// Step (see store/store.h): closes each call in order, but for those the person approved that
// have not started (approved_and_not_started): the run carries them out before the model is asked
// again. A call never proposed is recorded as proposed and then denied, as a policy denial is; a
// proposed one, or one the policy allowed, is denied, and one whose request the person refused is
// denied for that, and one whose request expired before `now` is refused for that
// (refuse_expired_call), since nobody can decide it any more. Each denial gives its reason as the
// model's result: the refusal's or the expiry's, else kRunFailedReason when the session's latest
// run ended failed and kNotRunReason when it never ended or ended otherwise. Whether a call was
// refused for an expired request. Fails with kActionsWaiting (run.h) when one of them waits on a
// request that can still be decided, is still executing or already settled, or is not this
// session's, so that the caller's transaction records nothing.
Result<bool> close_stranded_calls(StoreTransaction& tx, const std::string& session,
                                  const std::vector<StrandedCall>& calls, int64_t now);

}  // namespace brenvik::agent
