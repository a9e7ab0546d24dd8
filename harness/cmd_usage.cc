// usage: a session's usage totals. budget: the budget report of a session.

#include "base/id.h"
#include "core/agent/usage.h"
#include "harness/harness.h"

namespace brenvik::harness {
namespace {

Result<nlohmann::json> usage_command(Args& args) {
  const std::string data = TRY(args.required("--data"));
  const std::string session = TRY(args.required("--session"));
  TRY(args.positional(0));
  Store store = TRY(open_data(data));
  // Extra words are refused by positional(0); the usage report is then converted with to_value.
  return TRY(agent::usage_report(store, session)).to_value();
}

Result<nlohmann::json> budget_command(Args& args) {
  const std::string data = TRY(args.required("--data"));
  const std::string session = TRY(args.required("--session"));
  TRY(args.positional(0));
  Store store = TRY(open_data(data));
  // The budget report is given the data home and the current time, unlike usage_report, which
  // takes only the store and the session.
  return agent::budget_report(store, data, session, now_ms());
}

Registration usage_reg{"usage", "usage --data DIR --session ID", &usage_command};
Registration budget_reg{"budget", "budget --data DIR --session ID", &budget_command};

}  // namespace
}  // namespace brenvik::harness
