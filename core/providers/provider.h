#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_writer.h"
#include "base/result.h"
#include "core/message.h"

namespace brenvik::providers {

// What the model is told about one tool.
struct ToolSpec {
  std::string name;
  std::string description;
  JsonValue input_schema;  // normally a JSON Schema object
  bool operator==(const ToolSpec&) const = default;
};

// One model request. A provider only borrows it for the length of a call.
struct ChatRequest {
  std::string model;              // passed to the service unchanged
  std::string system;             // may be empty
  std::vector<Message> messages;  // oldest first
  std::vector<ToolSpec> tools;    // may be empty
  uint32_t max_tokens = 0;
};

// Token counts of one call. A count the service did not report is 0, except `reasoning`, which is
// then absent (and absent is not 0).
struct Usage {
  uint64_t input = 0;
  uint64_t output = 0;
  uint64_t cache_read = 0;
  uint64_t cache_write = 0;
  std::optional<uint64_t> reasoning;
  bool operator==(const Usage&) const = default;
};

// Stop reasons the rest of the system acts on; any other word of a service passes through.
inline constexpr std::string_view kStopEnd = "end";
inline constexpr std::string_view kStopToolUse = "tool_use";
inline constexpr std::string_view kStopMaxTokens = "max_tokens";
inline constexpr std::string_view kStopRefusal = "refusal";

// One complete answer.
struct ChatResponse {
  std::vector<Part> parts;  // Text, ToolUse and Opaque parts, in the service's order
  std::string stop;         // empty when the service named no reason
  Usage usage;
  std::string model;  // as the service reported it; empty when it did not
  std::optional<std::string> request_id;
  bool operator==(const ChatResponse&) const = default;
};

// Receives the answer's text while it streams: one fragment a call (valid UTF-8, possibly empty),
// in order, on the thread running the call, and never after the call has returned. Joined, the
// fragments are the texts of the answer's Text parts one after the other.
using TextSink = std::function<void(std::string_view fragment)>;

// A chat model service. Calls on one provider may overlap; the provider keeps no conversation.
//
// A call ends early once `stop` is requested: the request in flight is dropped with its
// connection, the sink is not called again, and the call returns an error of kind
// ErrorKind::Cancelled ("the request was cancelled"), which callers that abandoned it need not
// report.
// A failed call yields no partial answer: text handed to the sink stays delivered, the rest is
// dropped. No call is retried.
class Provider {
 public:
  virtual ~Provider() = default;

  // "anthropic", "openai-compatible" or "mock".
  virtual std::string_view name() const = 0;

  // Sends the request and returns the whole answer; every piece of text reaches `sink` as soon as
  // it has been decoded.
  virtual Result<ChatResponse> stream(const ChatRequest& request, const TextSink& sink,
                                      std::stop_token stop = {}) = 0;

  // Exactly what `stream` returns for the same request, with the text fragments discarded.
  Result<ChatResponse> complete(const ChatRequest& request, std::stop_token stop = {});
};

}  // namespace brenvik::providers
