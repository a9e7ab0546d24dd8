/*
 * Starts the guided demo. It lays the demo workspace out in the data home, creates an ask-mode
 * session there driven by the mock model, and sends it one fixed request before returning the
 * session.
 */
#include "app/demo_methods.h"

#include <string>

#include "app/local_api.h"
#include "app/session_methods.h"
#include "core/onboarding/demo.h"
#include "ledger/risk.h"

namespace brenvik::app {
namespace {

// The single user message that the demo run begins with.
constexpr std::string_view kDemoMessage = "Add bread to my shopping list and tidy up.";

}  // namespace

Result<JsonValue> method_demo_start(LocalApi& api, const JsonValue&) {
  onboarding::DemoWorkspace demo = TRY(onboarding::write_demo_workspace(api.data_home()));
  JsonValue session =
      TRY(create_session(api, demo.folder.string(), std::string(kModeAsk), "mock", "mock"));
  // A run that cannot start leaves the session in place.
  TRY(start_session_run(api, session.at("id").get<std::string>(), std::string(kDemoMessage)));
  return session;
}

}  // namespace brenvik::app
