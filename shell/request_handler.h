#pragma once

// What the window needs of the core: requests answered on the core's own threads, and the sink
// through which the core pushes events to the page.

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace brenvik::shell {

class RequestHandler {
 public:
  using Reply = std::function<void(Result<nlohmann::json>)>;

  virtual ~RequestHandler() = default;
  // Starts the request and returns at once; `reply` gets the method's JSON result or its error
  // text, once, on any thread. Any number of requests may run at a time.
  virtual void handle(std::string method, nlohmann::json params, Reply reply) = 0;
};

// Pushes one named event to the page; callable from any thread.
using EventPush = std::function<void(std::string name, nlohmann::json payload)>;

}  // namespace brenvik::shell
