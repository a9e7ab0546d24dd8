/*
 * Maps each run outcome to its name, reads the context limit from environment text, and builds an
 * Agent that starts publishing after the ledger's current head. Agent::make reads that head in a
 * store snapshot and passes its seq to the constructor as published_seq. publish then hands
 * on_event every stored event of a session with a higher seq, advancing published_seq as it goes.
 * new_session_mode turns mode text into a Mode or an invalid-input error.
 */
#include "core/agent/agent.h"

#include <cstdlib>

#include "base/id.h"
#include "base/shown_value.h"

namespace brenvik::agent {

std::string_view outcome_name(RunOutcome outcome) {
  switch (outcome) {
    case RunOutcome::Done:
      return "Done";
    case RunOutcome::Waiting:
      return "Waiting";
    case RunOutcome::LimitReached:
      return "LimitReached";
  }
  // Reached only for a value outside the three named outcomes.
  return "Done";
}

// Returns the default for null, empty text, a lone "+", any non-digit or overflow. For example,
// "+4096" gives 4096, "0" gives 0 and "12a" gives the default.
uint64_t parse_context_limit(const char* value) {
  if (!value)
    return kDefaultContextLimit;
  std::string_view text(value);
  if (!text.empty() && text.front() == '+')
    text.remove_prefix(1);
  if (text.empty())
    return kDefaultContextLimit;
  uint64_t limit = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return kDefaultContextLimit;
    auto digit = static_cast<uint64_t>(c - '0');
    // Checks before multiplying that limit * 10 + digit still fits in uint64_t.
    if (limit > (UINT64_MAX - digit) / 10)
      return kDefaultContextLimit;
    limit = limit * 10 + digit;
  }
  return limit;
}

Result<std::unique_ptr<Agent>> Agent::make(Store store,
                                           std::shared_ptr<providers::Provider> provider,
                                           std::shared_ptr<ApprovalWaiter> approvals,
                                           std::filesystem::path data_home) {
  auto head = store.snapshot([](StoreTransaction& tx) { return ledger_head(tx); });
  // A failed read is passed on with context, and no Agent is built.
  if (!head)
    return tl::unexpected(head.error().context("cannot read the ledger's head"));
  const uint64_t head_seq = *head ? (*head)->seq : 0;  // an empty ledger has no head
  return std::unique_ptr<Agent>(new Agent(std::move(store), std::move(provider),
                                          std::move(approvals), std::move(data_home), head_seq));
}

Agent::Agent(Store store_, std::shared_ptr<providers::Provider> provider_,
             std::shared_ptr<ApprovalWaiter> approvals_, std::filesystem::path data_home_,
             uint64_t head_seq)
    : data_home(std::move(data_home_)),
      prices(pricing::shipped_prices()),
      store(std::move(store_)),
      provider(std::move(provider_)),
      approvals(std::move(approvals_)),
      context_limit(parse_context_limit(std::getenv("BRENVIK_CONTEXT_LIMIT"))),
      published_seq(head_seq),
      clock(now_ms) {}

void Agent::publish(const std::string& session) {
  // Does nothing without a listener, and quietly returns if the events cannot be read.
  if (!on_event)
    return;
  auto events = events_since(store, session, published_seq.load());
  if (!events)
    return;
  for (const StoredEvent& event : *events) {
    on_event(event);
    // Moves forward after each event, so the next call resumes after the last one delivered.
    published_seq = event.seq;
  }
}

Result<Mode> new_session_mode(std::string_view text) {
  std::optional<Mode> mode = parse_mode(text);
  if (!mode)
    return fail("unknown mode `" + shown_value(text) + "`", ErrorKind::InvalidInput);
  return *mode;
}

}  // namespace brenvik::agent
