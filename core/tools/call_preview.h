#pragma once

#include "base/json_writer.h"
#include "ledger/policy.h"
#include "ledger/risk.h"

namespace brenvik::tools {

// What a proposed call is, as the gate judges it and a person sees it.
struct CallPreview {
  // What the policy matches grants against.
  ActionTarget target = NoTarget{};
  // The approval display: "summary" always, the other keys by tool ("path" the resolved file of
  // write_file, "cwd" the resolved folder of run_command, ...).
  JsonValue display = JsonValue::object();
  // run_command only: the kernel sandbox can confine the program here.
  bool sandbox_available = false;
  Risk risk = Risk::Read;
};

}  // namespace brenvik::tools
