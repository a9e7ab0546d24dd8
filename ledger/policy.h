#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ledger/risk.h"
#include "ledger/scope.h"

namespace brenvik {

// An issued grant as the store keeps it and the policy judges it.
struct Grant {
  std::string id;
  Scope scope;
  std::optional<int64_t> expires_at;  // unusable from this instant on
  std::optional<uint32_t> budget;     // uses allowed
  uint32_t used = 0;
  bool revoked = false;
  bool operator==(const Grant&) const = default;
};

// Not revoked, not yet expired (now < expires_at) and under its budget (used < budget).
bool grant_usable(const Grant& grant, int64_t now);

// What a tool call acts on. Only an absolute path can be covered by a path grant.
struct PathTarget {
  std::string path;
};
struct CommandTarget {
  std::string program;
  std::vector<std::string> args;
};
struct HostTarget {
  std::string host;
};
struct NoTarget {};
using ActionTarget = std::variant<PathTarget, CommandTarget, HostTarget, NoTarget>;

// What the agent asks the policy about.
struct PolicyAction {
  std::string tool;
  ActionTarget target = NoTarget{};
  bool tainted = false;            // the session holds untrusted content
  bool sandbox_available = false;  // an operating-system sandbox can confine a command
  Risk risk = Risk::Read;
};

struct Allow {
  std::string grant_id;  // the grant that covered the action; its use is to be counted
  bool operator==(const Allow&) const = default;
};
struct Ask {
  std::string reason;
  bool operator==(const Ask&) const = default;
};
struct Deny {
  std::string reason;
  bool operator==(const Deny&) const = default;
};
using PolicyDecision = std::variant<Allow, Ask, Deny>;

// True when the usable grant's scope covers the action (the grant's state is not looked at).
bool scope_covers(const Scope& scope, const PolicyAction& action);

// Allow, ask or deny for one tool action. The first usable covering grant in list order is the
// one an Allow names; no action is allowed without one. A pure function.
PolicyDecision decide_policy(Mode mode, std::span<const Grant> grants, const PolicyAction& action,
                             int64_t now);

// Ask "no grant covers this action".
PolicyDecision make_no_grant_reason();

// Lexical containment of absolute POSIX paths: "." and repeated or trailing separators are
// ignored, any ".." makes the answer false, and the root's components must be a prefix of the
// path's. An empty or relative path or root is never within anything. No file-system access:
// callers pass resolved paths.
bool is_path_within(std::string_view path, std::string_view root);

}  // namespace brenvik
