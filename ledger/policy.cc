/*
 * Decides whether an agent's tool action is allowed, asked about or denied, from the session mode
 * and an ordered list of grants. decide_policy takes the first grant that is usable and whose
 * scope covers the action. It then runs a fixed chain of risk and mode checks, so a covering grant
 * alone never allows a write in ask mode. Scopes match lexically: paths component by component
 * through Components, commands by exact program plus an argument prefix, hosts up to ASCII letter
 * case.
 */
#include "ledger/policy.h"

namespace brenvik {
namespace {

// Walks the components of a POSIX path after its leading separators, skipping empty and "."
// components. Allocates nothing.
class Components {
 public:
  explicit Components(std::string_view path) : m_rest(path) {}

  // The next component, or nothing at the end.
  std::optional<std::string_view> next() {
    // Each pass cuts off one component up to the next slash; for "//a/./b/" only "a" and then "b"
    // come out.
    while (!m_rest.empty()) {
      size_t slash = m_rest.find('/');
      std::string_view part = m_rest.substr(0, slash);
      m_rest = slash == std::string_view::npos ? std::string_view() : m_rest.substr(slash + 1);
      if (part.empty() || part == ".")
        continue;
      return part;
    }
    return std::nullopt;
  }

 private:
  std::string_view m_rest;
};

// Only a whole component counts: "/a/..b" has none, while "/a/../b" has one.
bool has_parent_component(std::string_view path) {
  Components parts(path);
  while (auto part = parts.next())
    if (*part == "..")
      return true;
  return false;
}

// Only A to Z are folded, so every other byte must match exactly.
bool equal_ascii_case_folded(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i]))
      return false;
  return true;
}

// An empty prefix matches any argument list; ["-l"] matches ["-l", "/tmp"] but not ["-la"].
bool args_prefix(const std::vector<std::string>& prefix, const std::vector<std::string>& args) {
  if (args.size() < prefix.size())
    return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (prefix[i] != args[i])
      return false;
  return true;
}

bool is_absolute(std::string_view path) {
  return !path.empty() && path.front() == '/';
}

// The root's components are a prefix of the path's; both are taken as absolute.
bool root_is_prefix(std::string_view path, std::string_view root) {
  // An empty or relative root names no folder, so it contains nothing.
  if (!is_absolute(root))
    return false;
  // Comparing components rather than characters keeps root "/home/u" from containing "/home/user".
  // A root of "/" has no components, so it contains every path.
  Components path_parts(path);
  Components root_parts(root);
  while (auto want = root_parts.next()) {
    auto have = path_parts.next();
    if (!have || *have != *want)
      return false;
  }
  return true;
}

// `path_ok`: the action's target is an absolute path without "..", checked once per decision
// so that the walk over many grants does not scan the path again for each.
bool covers(const Scope& scope, const PolicyAction& action, bool path_ok) {
  if (const auto* p = std::get_if<Scope::Path>(&scope.value)) {
    const auto* target = std::get_if<PathTarget>(&action.target);
    if (target == nullptr || !path_ok)
      return false;
    // A path scope never covers irreversible writes, network or exec.
    bool risk_ok = action.risk == Risk::Read || (action.risk == Risk::WriteReversible && p->write);
    return risk_ok && root_is_prefix(target->path, p->root);
  }
  if (const auto* c = std::get_if<Scope::Command>(&scope.value)) {
    const auto* target = std::get_if<CommandTarget>(&action.target);
    if (target == nullptr || action.risk != Risk::Exec || target->program != c->program)
      return false;
    return !c->args || args_prefix(*c->args, target->args);
  }
  if (const auto* d = std::get_if<Scope::Domain>(&scope.value)) {
    const auto* target = std::get_if<HostTarget>(&action.target);
    return target != nullptr && action.risk == Risk::Network &&
           equal_ascii_case_folded(target->host, d->host);
  }
  // The remaining alternative is Tool, which matches on the tool name alone, whatever the target.
  const auto& t = std::get<Scope::Tool>(scope.value);
  return action.tool == t.name && action.risk != Risk::WriteIrreversible;
}

bool target_path_ok(const PolicyAction& action) {
  const auto* target = std::get_if<PathTarget>(&action.target);
  return target != nullptr && is_absolute(target->path) && !has_parent_component(target->path);
}

}  // namespace

bool scope_covers(const Scope& scope, const PolicyAction& action) {
  return covers(scope, action, target_path_ok(action));
}

// Edges: with expires_at 100, a now of 100 is already too late. Used 3 of a budget of 3 is spent,
// and a budget of 0 is never usable.
bool grant_usable(const Grant& grant, int64_t now) {
  if (grant.revoked)
    return false;
  if (grant.expires_at && !(now < *grant.expires_at))
    return false;
  if (grant.budget && !(grant.used < *grant.budget))
    return false;
  return true;
}

PolicyDecision make_no_grant_reason() {
  return Ask{"no grant covers this action"};
}

PolicyDecision decide_policy(Mode mode, std::span<const Grant> grants, const PolicyAction& action,
                             int64_t now) {
  // Only the first match is kept, so list order decides which grant an Allow names.
  const Grant* covering = nullptr;
  bool path_ok = target_path_ok(action);
  for (const auto& grant : grants) {
    if (grant_usable(grant, now) && covers(grant.scope, action, path_ok)) {
      covering = &grant;
      break;
    }
  }
  // Reads are settled first, so in ask mode a covered read is allowed without asking. For any
  // other risk, read_only denies even when a grant covers it.
  if (action.risk == Risk::Read) {
    if (covering != nullptr)
      return Allow{covering->id};
    if (mode == Mode::ReadOnly)
      return Deny{"read outside granted paths in read_only mode"};
    return Ask{"read outside granted paths"};
  }
  if (mode == Mode::ReadOnly)
    return Deny{"read_only mode forbids this action"};
  if (action.risk == Risk::WriteIrreversible)
    return Ask{"irreversible action"};
  bool network_or_exec = action.risk == Risk::Network || action.risk == Risk::Exec;
  // These asks come before the covering grant is consulted, so autonomous mode still asks here
  // even when a grant covers the action.
  if (network_or_exec && action.tainted)
    return Ask{"session contains untrusted content"};
  if (action.risk == Risk::Exec && !action.sandbox_available)
    return Ask{"no OS sandbox available for this command"};
  if (mode == Mode::Autonomous) {
    if (covering != nullptr)
      return Allow{covering->id};
    return make_no_grant_reason();
  }
  return Ask{"ask mode"};
}

bool is_path_within(std::string_view path, std::string_view root) {
  return is_absolute(path) && !has_parent_component(path) && root_is_prefix(path, root);
}

}  // namespace brenvik
