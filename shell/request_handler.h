#pragma once

// What the window needs of the core: one blocking request call, safe to make from several
// threads at once, and the sink through which the core pushes events to the page.

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace brenvik::shell {

class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  // The method's JSON result or its error text; called on a request thread, never the window's.
  virtual Result<nlohmann::json> handle(const std::string& method,
                                        const nlohmann::json& params) = 0;
};

// Pushes one named event to the page; callable from any thread.
using EventPush = std::function<void(std::string name, nlohmann::json payload)>;

}  // namespace brenvik::shell
