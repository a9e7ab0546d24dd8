#pragma once

// The twelve methods a phone may call, behind the device gate: an unpaired connection may only
// `pair`; every other name (unknown ones too) first needs a device, and that device must still be
// paired and not revoked when the request arrives.
//
//   std::optional<Device> device = ...;   // found when the connection opened, or set by `pair`
//   Result<JsonValue> result = handle_remote_request(server, device, peer_key, "head", params);
//
// Nothing here waits: store calls are plain blocking calls, and runs are started, not awaited.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/json_writer.h"
#include "base/result.h"
#include "daemon/frames.h"
#include "store/devices.h"
#include "store/store.h"

namespace brenvik::daemon {

class SessionServer;

// One request from a phone: `id` and `params` null when absent, `method` empty when absent or
// not a string; JSON that is not an object is a request with all three so.
struct RemoteRequest {
  JsonValue id;
  std::string method;
  JsonValue params;
};

// Nothing when the text is not valid JSON (the connection then ends without a reply).
std::optional<RemoteRequest> parse_remote_request(std::string_view text);

// Handles one request. `peer_key` is the phone's Noise static key as 64 lowercase hex digits.
// A successful `pair` sets `device`. `result_budget` is the most bytes the result's JSON text
// may take so that the reply still fits in one message; `events` stops its run of events there.
Result<JsonValue> handle_remote_request(SessionServer& server, std::optional<Device>& device,
                                        const std::string& peer_key, std::string_view method,
                                        const JsonValue& params,
                                        size_t result_budget = kMaxFrameSize);

// Whether the connection's device has gone (revoked, or no longer found by its Noise key): false
// without a lookup when the connection has no device.
Result<bool> find_connection_device(Store& store, const std::optional<Device>& device,
                                    const std::string& peer_key);

// The one error of a workspace path that cannot be resolved.
Error check_remote_workspace();

}  // namespace brenvik::daemon
