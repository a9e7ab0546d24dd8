#pragma once

// The setup step: builds the core behind the window, on the main thread, before any command is
// served. Its error text ends start-up.

#include <memory>

#include "base/result.h"
#include "shell/request_handler.h"

namespace brenvik::shell {

Result<std::shared_ptr<RequestHandler>> setup_core(EventPush push);

}  // namespace brenvik::shell
