#include "core/providers/provider.h"

namespace brenvik::providers {

Result<ChatResponse> Provider::complete(const ChatRequest& request, std::stop_token stop) {
  TextSink discard = [](std::string_view) {};
  return stream(request, discard, std::move(stop));
}

}  // namespace brenvik::providers
