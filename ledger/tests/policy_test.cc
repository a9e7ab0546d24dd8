/*
 * Checks the policy layer. is_path_within compares paths by lexical components, and grant_usable
 * applies expiry, budget and revocation. scope_covers matches each scope kind against an action's
 * target and risk. decide_policy combines mode, taint, sandbox and the first usable covering grant
 * into an Allow, Ask or Deny with a fixed reason text. The helpers build plain actions and grants,
 * and decide pins the clock to kNow so expiry comparisons repeat.
 */
#include "ledger/policy.h"

#include <gtest/gtest.h>

#include <vector>

namespace brenvik {
namespace {

constexpr int64_t kNow = 1'700'000'000'000;

// Each overload builds a grant over one scope kind, which GrantUsable shows is usable at kNow.
// Tests then set expiry, budget, use count or revocation on it.
Grant grant(std::string id, Scope::Path scope) {
  return Grant{std::move(id), Scope{std::move(scope)}, std::nullopt, std::nullopt, 0, false};
}
Grant grant(std::string id, Scope::Command scope) {
  return Grant{std::move(id), Scope{std::move(scope)}, std::nullopt, std::nullopt, 0, false};
}
Grant grant(std::string id, Scope::Domain scope) {
  return Grant{std::move(id), Scope{std::move(scope)}, std::nullopt, std::nullopt, 0, false};
}
Grant grant(std::string id, Scope::Tool scope) {
  return Grant{std::move(id), Scope{std::move(scope)}, std::nullopt, std::nullopt, 0, false};
}

// Each builder gives an untainted action with a sandbox available, so only a test that flips those
// flags reaches the taint and sandbox steps.
PolicyAction read_of(std::string path) {
  return PolicyAction{"read_file", PathTarget{std::move(path)}, false, true, Risk::Read};
}
PolicyAction write_of(std::string path) {
  return PolicyAction{"write_file", PathTarget{std::move(path)}, false, true,
                      Risk::WriteReversible};
}
PolicyAction command(std::string program, std::vector<std::string> args) {
  return PolicyAction{"run", CommandTarget{std::move(program), std::move(args)}, false, true,
                      Risk::Exec};
}
PolicyAction fetch(std::string host) {
  return PolicyAction{"web_fetch", HostTarget{std::move(host)}, false, true, Risk::Network};
}

// Fixes the clock, so grants expiring at kNow count as expired and those at kNow + 1 as live.
PolicyDecision decide(Mode mode, const std::vector<Grant>& grants, const PolicyAction& action) {
  return decide_policy(mode, grants, action, kNow);
}

TEST(IsPathWithin, LexicalComponents) {
  struct Case {
    const char* path;
    const char* root;
    bool within;
  };
  // Empty and '.' segments are dropped before components are compared, so extra or trailing
  // slashes do not matter. '..' is not resolved: /a/b/../b/c is outside /a/b, while a name like
  // c..d is ordinary. Relative and empty paths are not within, a root containing '..' holds
  // nothing, and '/' holds every absolute path tested.
  const Case cases[] = {
      {"/a/b", "/a/b", true},
      {"/a/b/c", "/a/b", true},
      {"/a//b/./c/", "/a/b", true},
      {"/a/b/", "/a/b/", true},
      {"/a/b/c", "//a/./b//", true},
      {"/a/bc", "/a/b", false},
      {"/a", "/a/b", false},
      {"a/b/c", "/a/b", false},
      {"", "/a/b", false},
      {"/a/b/../b/c", "/a/b", false},
      {"/a/b/..", "/a", false},
      {"/a/b/c..d", "/a/b", true},
      {"/anything/at/all", "/", true},
      {"/", "/", true},
      // An empty or relative root names no folder and contains nothing.
      {"/a/b", "", false},
      {"/a/b", "a", false},
      {"/a/b", "./a", false},
      {"/a/b", "/a/../a", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_path_within(c.path, c.root), c.within) << c.path << " in " << c.root;
}

TEST(ParseRisk, ExactNamesOnly) {
  EXPECT_EQ(parse_risk("read"), Risk::Read);
  EXPECT_EQ(parse_risk("write_reversible"), Risk::WriteReversible);
  EXPECT_EQ(parse_risk("write_irreversible"), Risk::WriteIrreversible);
  EXPECT_EQ(parse_risk("network"), Risk::Network);
  EXPECT_EQ(parse_risk("exec"), Risk::Exec);
  // Parsing is exact, with no case folding, trimming or aliases, and each risk_name reads back to
  // the same risk.
  for (const char* bad : {"Read", " read", "read ", "", "execute", "write", "EXEC"})
    EXPECT_EQ(parse_risk(bad), std::nullopt) << bad;
  for (Risk r :
       {Risk::Read, Risk::WriteReversible, Risk::WriteIrreversible, Risk::Network, Risk::Exec})
    EXPECT_EQ(parse_risk(risk_name(r)), r);
  EXPECT_EQ(mode_name(Mode::ReadOnly), "read_only");
  EXPECT_EQ(mode_name(Mode::Ask), "ask");
  EXPECT_EQ(mode_name(Mode::Autonomous), "autonomous");
}

TEST(GrantUsable, ExpiryBudgetAndRevocation) {
  Grant g = grant("g_1", Scope::Tool{"t"});
  EXPECT_TRUE(grant_usable(g, kNow));
  g.expires_at = kNow;
  EXPECT_FALSE(grant_usable(g, kNow)) << "a grant expiring now is already expired";
  g.expires_at = kNow + 1;
  EXPECT_TRUE(grant_usable(g, kNow));
  g.expires_at = std::nullopt;
  // A budget allows use while used is below it. Budget 3 with used 3 is spent, and used 2 leaves
  // one use.
  g.budget = 3;
  g.used = 3;
  EXPECT_FALSE(grant_usable(g, kNow));
  g.used = 2;
  EXPECT_TRUE(grant_usable(g, kNow));
  // A zero budget is unusable even with nothing used.
  g.budget = 0;
  g.used = 0;
  EXPECT_FALSE(grant_usable(g, kNow));
  g.budget = std::nullopt;
  g.revoked = true;
  EXPECT_FALSE(grant_usable(g, kNow));
}

TEST(DecidePolicy, ReasonTextsInStepOrder) {
  struct Case {
    const char* name;
    Mode mode;
    std::vector<Grant> grants;
    PolicyAction action;
    PolicyDecision expected;
  };
  // Fixtures: a writable and a read-only grant on /w, a git grant with any arguments, and a tool
  // grant for 'run', which is also the tool name command() gives.
  const std::vector<Grant> none;
  const std::vector<Grant> folder_rw = {grant("g_rw", Scope::Path{"/w", true})};
  const std::vector<Grant> folder_ro = {grant("g_ro", Scope::Path{"/w", false})};
  const std::vector<Grant> git = {grant("g_git", Scope::Command{"git", std::nullopt})};
  const std::vector<Grant> tool_run = {grant("g_tool", Scope::Tool{"run"})};
  PolicyAction irreversible = write_of("/w/f");
  irreversible.risk = Risk::WriteIrreversible;
  PolicyAction tainted_git = command("git", {"status"});
  tainted_git.tainted = true;
  PolicyAction unsandboxed_git = command("git", {"status"});
  unsandboxed_git.sandbox_available = false;
  PolicyAction tainted_fetch = fetch("example.org");
  tainted_fetch.tainted = true;
  // A tainted read shows that the read steps ignore taint.
  PolicyAction tainted_read = read_of("/w/f");
  tainted_read.tainted = true;

  // The cases give the step order. A covered read is allowed in read_only and ask mode, and an
  // uncovered read is denied in read_only but asked elsewhere. A covered write or exec is denied
  // in read_only. In autonomous mode, an irreversible write asks with its own reason, and taint on
  // exec or network, or exec without a sandbox, asks even where a grant covers the action.
  // Otherwise a covering grant allows, or the no-grant reason asks. Ask mode asks even when
  // covered. A target-less read is covered by a tool grant but not by a path grant on '/'.
  const std::vector<Case> cases = {
      {"covered read, read_only", Mode::ReadOnly, folder_ro, read_of("/w/f"), Allow{"g_ro"}},
      {"uncovered read, read_only", Mode::ReadOnly, folder_ro, read_of("/x"),
       Deny{"read outside granted paths in read_only mode"}},
      {"uncovered read, ask", Mode::Ask, none, read_of("/x"), Ask{"read outside granted paths"}},
      {"uncovered read, autonomous", Mode::Autonomous, none, read_of("/x"),
       Ask{"read outside granted paths"}},
      {"covered read, ask", Mode::Ask, folder_ro, read_of("/w"), Allow{"g_ro"}},
      {"taint does not touch reads", Mode::Ask, folder_ro, tainted_read, Allow{"g_ro"}},
      {"covered write, read_only", Mode::ReadOnly, folder_rw, write_of("/w/f"),
       Deny{"read_only mode forbids this action"}},
      {"covered exec, read_only", Mode::ReadOnly, git, command("git", {}),
       Deny{"read_only mode forbids this action"}},
      {"irreversible, autonomous", Mode::Autonomous, tool_run, irreversible,
       Ask{"irreversible action"}},
      {"tainted exec", Mode::Autonomous, git, tainted_git,
       Ask{"session contains untrusted content"}},
      {"tainted network",
       Mode::Autonomous,
       {grant("g_d", Scope::Domain{"example.org"})},
       tainted_fetch,
       Ask{"session contains untrusted content"}},
      {"exec without sandbox", Mode::Autonomous, git, unsandboxed_git,
       Ask{"no OS sandbox available for this command"}},
      {"covered write, autonomous", Mode::Autonomous, folder_rw, write_of("/w/f"), Allow{"g_rw"}},
      {"read-only grant, write, autonomous", Mode::Autonomous, folder_ro, write_of("/w/f"),
       Ask{"no grant covers this action"}},
      {"covered write, ask", Mode::Ask, folder_rw, write_of("/w/f"), Ask{"ask mode"}},
      {"covered exec, ask", Mode::Ask, git, command("git", {"log"}), Ask{"ask mode"}},
      {"covered exec, autonomous", Mode::Autonomous, git, command("git", {"log"}), Allow{"g_git"}},
      {"tool grant covers exec", Mode::Autonomous, tool_run, command("make", {}), Allow{"g_tool"}},
      {"tool grant gives way to taint", Mode::Autonomous, tool_run, tainted_git,
       Ask{"session contains untrusted content"}},
      {"tool grant gives way to sandbox", Mode::Autonomous, tool_run, unsandboxed_git,
       Ask{"no OS sandbox available for this command"}},
      {"read with no target via tool grant",
       Mode::ReadOnly,
       {grant("g_t", Scope::Tool{"plan"})},
       PolicyAction{"plan", NoTarget{}, false, false, Risk::Read},
       Allow{"g_t"}},
      {"read with no target via path grant",
       Mode::Ask,
       {grant("g_p", Scope::Path{"/", true})},
       PolicyAction{"plan", NoTarget{}, false, false, Risk::Read},
       Ask{"read outside granted paths"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decide(c.mode, c.grants, c.action), c.expected) << c.name;
  // make_no_grant_reason gives the same Ask as the final fallback step.
  EXPECT_EQ(make_no_grant_reason(), PolicyDecision(Ask{"no grant covers this action"}));
}

TEST(DecidePolicy, FirstUsableCoveringGrantInListOrder) {
  // Each of the four grants ahead of g_first fails differently: wrong root, revoked, expired at
  // kNow, or a budget of 1 already spent. g_second is narrower but comes later, so list order
  // picks the grant, not specificity.
  std::vector<Grant> grants = {
      grant("g_other", Scope::Path{"/elsewhere", false}),
      grant("g_revoked", Scope::Path{"/w", false}),
      grant("g_expired", Scope::Path{"/w", false}),
      grant("g_spent", Scope::Path{"/w", false}),
      grant("g_first", Scope::Path{"/w", false}),
      grant("g_second", Scope::Path{"/w/f", false}),
  };
  grants[1].revoked = true;
  grants[2].expires_at = kNow;
  grants[3].budget = 1;
  grants[3].used = 1;
  EXPECT_EQ(decide(Mode::Ask, grants, read_of("/w/f")), PolicyDecision(Allow{"g_first"}));
  // An expiry one past kNow leaves g_first usable, so the pick does not change.
  grants[4].expires_at = kNow + 1;
  EXPECT_EQ(decide(Mode::Ask, grants, read_of("/w/f")), PolicyDecision(Allow{"g_first"}));

  // A revoked grant is skipped even when it alone would cover the action.
  std::vector<Grant> only_revoked = {grant("g_r", Scope::Path{"/w", false})};
  only_revoked[0].revoked = true;
  EXPECT_EQ(decide(Mode::ReadOnly, only_revoked, read_of("/w/f")),
            PolicyDecision(Deny{"read outside granted paths in read_only mode"}));
  // A zero budget also drops the only grant, leaving the plain uncovered-read Ask for this mode.
  std::vector<Grant> zero_budget = {grant("g_z", Scope::Path{"/w", false})};
  zero_budget[0].budget = 0;
  EXPECT_EQ(decide(Mode::Ask, zero_budget, read_of("/w/f")),
            PolicyDecision(Ask{"read outside granted paths"}));
}

TEST(ScopeCovers, PathScopes) {
  Scope rw{Scope::Path{"/a/b", true}};
  Scope ro{Scope::Path{"/a/b", false}};
  for (const char* inside : {"/a/b", "/a/b/c", "/a//b/./c/"})
    EXPECT_TRUE(scope_covers(ro, read_of(inside))) << inside;
  for (const char* outside : {"/a/bc", "a/b/c", "/a/b/../b/c", ""})
    EXPECT_FALSE(scope_covers(ro, read_of(outside))) << outside;
  // A read-only path grant covers reads only, while a writable one adds reversible writes.
  EXPECT_FALSE(scope_covers(ro, write_of("/a/b/c")));
  EXPECT_TRUE(scope_covers(rw, write_of("/a/b/c")));
  // No path grant covers irreversible writes, nor network or exec risk, even when the target is a
  // path inside the root.
  PolicyAction irreversible = write_of("/a/b/c");
  irreversible.risk = Risk::WriteIrreversible;
  EXPECT_FALSE(scope_covers(rw, irreversible));
  for (Risk risk : {Risk::Network, Risk::Exec}) {
    PolicyAction a = read_of("/a/b/c");
    a.risk = risk;
    EXPECT_FALSE(scope_covers(rw, a));
  }
  // A read of a path given as a command or host is not a path read.
  PolicyAction odd = command("/a/b/c", {});
  odd.risk = Risk::Read;
  EXPECT_FALSE(scope_covers(rw, odd));
  // An empty root covers nothing.
  EXPECT_FALSE(scope_covers(Scope{Scope::Path{"", true}}, read_of("/a")));
}

TEST(ScopeCovers, CommandScopes) {
  // Scope args are a prefix of the action's args: 'status' covers 'status --short' but not an
  // empty argument list. The program must match exactly, with no case folding or path lookup.
  Scope status{Scope::Command{"git", std::vector<std::string>{"status"}}};
  EXPECT_TRUE(scope_covers(status, command("git", {"status"})));
  EXPECT_TRUE(scope_covers(status, command("git", {"status", "--short"})));
  EXPECT_FALSE(scope_covers(status, command("git", {"log"})));
  EXPECT_FALSE(scope_covers(status, command("git", {})));
  EXPECT_FALSE(scope_covers(status, command("/usr/bin/git", {"status"})));
  EXPECT_FALSE(scope_covers(status, command("Git", {"status"})));
  Scope any{Scope::Command{"git", std::nullopt}};
  // Absent args and an empty list both allow any arguments.
  Scope empty{Scope::Command{"git", std::vector<std::string>{}}};
  for (const Scope* s : {&any, &empty}) {
    EXPECT_TRUE(scope_covers(*s, command("git", {"log"})));
    EXPECT_TRUE(scope_covers(*s, command("git", {})));
  }
  // Command scopes cover only exec risk.
  PolicyAction not_exec = command("git", {"status"});
  not_exec.risk = Risk::Network;
  EXPECT_FALSE(scope_covers(any, not_exec));
}

TEST(ScopeCovers, DomainScopes) {
  // The host matches case-insensitively but as a whole, with no subdomains and no port suffix.
  Scope d{Scope::Domain{"Example.ORG"}};
  EXPECT_TRUE(scope_covers(d, fetch("example.org")));
  EXPECT_TRUE(scope_covers(d, fetch("EXAMPLE.org")));
  EXPECT_FALSE(scope_covers(d, fetch("api.example.org")));
  EXPECT_FALSE(scope_covers(d, fetch("example.org:443")));
  EXPECT_FALSE(scope_covers(d, fetch("example.or")));
  // Only A to Z fold: a non-ASCII capital stays distinct.
  EXPECT_FALSE(scope_covers(Scope{Scope::Domain{"\xC3\x89.org"}}, fetch("\xC3\xA9.org")));
  PolicyAction exec = fetch("example.org");
  exec.risk = Risk::Exec;
  EXPECT_FALSE(scope_covers(d, exec));
}

TEST(ScopeCovers, ToolScopes) {
  Scope t{Scope::Tool{"run"}};
  // A tool scope matches the action's tool name exactly and covers any risk except irreversible
  // writes.
  for (Risk risk : {Risk::Read, Risk::WriteReversible, Risk::Network, Risk::Exec}) {
    PolicyAction a{"run", NoTarget{}, false, true, risk};
    EXPECT_TRUE(scope_covers(t, a)) << risk_name(risk);
  }
  EXPECT_FALSE(
      scope_covers(t, PolicyAction{"run", NoTarget{}, false, true, Risk::WriteIrreversible}));
  EXPECT_FALSE(scope_covers(t, PolicyAction{"Run", NoTarget{}, false, true, Risk::Read}));
}

}  // namespace
}  // namespace brenvik
