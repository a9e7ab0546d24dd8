#pragma once

// The state of one run of a session, and the callbacks through which the run reports back.
//
//   std::unique_ptr<Agent> agent = TRY(Agent::make(store, provider, waiter, data_home));
//   agent->prices = host prices; agent->on_event = ...;
//   Result<RunOutcome> outcome = run_user_message(*agent, session, text, stop);
//
// An Agent lives exactly as long as its run; everything a later run needs is in the ledger.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "core/pricing/prices.h"
#include "core/providers/provider.h"
#include "ledger/approval.h"
#include "ledger/risk.h"
#include "store/approvals.h"
#include "store/ledger_reads.h"
#include "store/store.h"

namespace brenvik {
class McpConnections;
}

namespace brenvik::agent {

// How a run that did not fail ended; the names are the outcome's text form.
enum class RunOutcome {
  Done,          // the model asked for nothing more, or there was nothing to do
  Waiting,       // a call still waits for a decision, or the run was stopped; the run stays open
  LimitReached,  // a spending limit stopped the run
};

std::string_view outcome_name(RunOutcome outcome);

// What waiting for a decision on an approval request gave.
struct Decided {
  SignedDecision decision;
};
struct NoLongerPending {};  // the stored request left "pending" by other means
struct Ended {};            // no decision: the request expired or the wait was given up
using ApprovalOutcome = std::variant<Decided, NoLongerPending, Ended>;

// Waits for a person's decision. Shared and thread-safe.
class ApprovalWaiter {
 public:
  virtual ~ApprovalWaiter() = default;
  // Blocks until one of the outcomes; a stop request ends the wait with Ended.
  virtual ApprovalOutcome wait(const Approval& approval, std::stop_token stop) = 0;
};

// Receives each ledger event the run publishes, in seq order. Called on the run's thread; it
// should return at once. An exception it throws fails the run.
using EventHook = std::function<void(const StoredEvent& event)>;
// Receives each fragment of streamed model text with the session id.
using PartialHook = std::function<void(const std::string& session, std::string_view fragment)>;
// Wall-clock milliseconds since the epoch.
using Clock = std::function<int64_t()>;

// A run's end (kind::kRunEnded) that the store could not record, with the store's error.
struct UnrecordedEnd {
  std::string run;
  Error error;
};

inline constexpr uint64_t kDefaultContextLimit = 400'000;
inline constexpr uint32_t kDefaultMaxTokens = 16'000;

// The value of BRENVIK_CONTEXT_LIMIT: digits with at most one leading "+", fitting 64 bits;
// anything else (absent included) gives kDefaultContextLimit.
uint64_t parse_context_limit(const char* value);

struct Agent {
  // Reads BRENVIK_CONTEXT_LIMIT and the ledger head. A head that cannot be read is an error: a
  // run must not start from before it and hand the whole ledger to on_event again.
  static Result<std::unique_ptr<Agent>> make(Store store,
                                             std::shared_ptr<providers::Provider> provider,
                                             std::shared_ptr<ApprovalWaiter> approvals,
                                             std::filesystem::path data_home);
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Hands the session's events after published_seq to on_event, in order, and moves
  // published_seq on. A failed read hands nothing over; those events go with the next call.
  void publish(const std::string& session);

  // The data home: the tools protect it, and the graph files, verticals and skills live in it.
  std::filesystem::path data_home;
  pricing::PriceTable prices;
  Store store;
  std::shared_ptr<providers::Provider> provider;
  std::shared_ptr<ApprovalWaiter> approvals;
  EventHook on_event;      // empty: none
  PartialHook on_partial;  // empty: none
  // Conversation size in bytes above which a turn compacts it.
  uint64_t context_limit = kDefaultContextLimit;
  uint32_t max_tokens = kDefaultMaxTokens;
  // The run's connected MCP servers; none when no server is configured.
  std::shared_ptr<McpConnections> mcp;
  // When set, gives `mcp` once the run has recorded and published its beginning (the user's
  // message, kind::kRunStarted), so that the message never waits for the servers to start, or
  // before that when a server's call that the person approved is carried out first. It is given
  // the run's stop token.
  std::function<std::shared_ptr<McpConnections>(std::stop_token)> start_mcp;
  // Seq of the last event handed to on_event; starts at the ledger head so that a run never
  // hands over what came before it.
  std::atomic<uint64_t> published_seq{0};
  // Set when the run's end could not be recorded: the ledger then holds the run open though it is
  // over, and whoever runs the agent records the end (end_failed_run) once the store writes again.
  std::optional<UnrecordedEnd> unrecorded_end;
  Clock clock;
  // Test seam: told the name of each step of a tool call as the gate passes it ("proposed",
  // "grants", "asked", "requested", "allowed", "decided", "started", "executed", "finished"),
  // so a test can stop the process exactly there. Empty: none.
  std::function<void(std::string_view step)> at_step;

 private:
  Agent(Store store, std::shared_ptr<providers::Provider> provider,
        std::shared_ptr<ApprovalWaiter> approvals, std::filesystem::path data_home,
        uint64_t head_seq);
};

// The mode of a session row's text, as the ledger names modes.
using brenvik::parse_mode;

// parse_mode for a new session's mode, failing with "unknown mode `{}`" (kind InvalidInput), so
// that every way of starting a session refuses the same modes alike.
Result<Mode> new_session_mode(std::string_view text);

}  // namespace brenvik::agent
