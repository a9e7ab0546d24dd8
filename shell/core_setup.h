#pragma once

// The setup step: builds the core behind the window, on the main thread, before any command is
// served. Its error text ends start-up.

#include <filesystem>
#include <memory>

#include "base/result.h"
#include "shell/request_handler.h"

namespace brenvik::shell {

// The core around a data home: the store opened with the device key, every method of the local
// request API behind `handle`, and the core's events handed to `push`. The sandbox probe starts
// on a thread of the core meanwhile, so that the page's first status does not wait for it.
Result<std::shared_ptr<RequestHandler>> start_core(const std::filesystem::path& data_home,
                                                   EventPush push);

// Resolves the data home (BRENVIK_HOME, else under HOME or USERPROFILE, made when missing), then
// starts the core there.
Result<std::shared_ptr<RequestHandler>> setup_core(EventPush push);

// For an exit that does not unwind the core, whose threads may still run: closes its store, so
// that brenvik.db alone holds the record and nothing is recorded after it (a tool call still
// running is found interrupted at the next start, not failed by this exit), then stops the
// programs it keeps running between runs (the sessions' MCP servers), which would otherwise
// outlive the process. `core` is one that start_core made.
void end_core(RequestHandler& core);

}  // namespace brenvik::shell
