// The real helper, started as a plain program: its exit codes and its one message, and its
// behaviour on a kernel without Landlock (simulated by a seccomp filter that makes the Landlock
// calls fail with ENOSYS, the way a kernel without them answers).
#include <fcntl.h>
#include <seccomp.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "core/sandbox/helper.h"
#include "core/sandbox/runner.h"
#include "core/sandbox/spawner.h"
#include "core/sandbox/tests/test_support.h"

namespace brenvik::sandbox {
namespace {

using testing::kernel_abi;

class HelperRun : public testing::RunnerTest {
 protected:
  ProcessOutput helper(std::vector<std::string> args) {
    args.insert(args.begin(), "__sandbox");
    auto req = request(BRENVIK_LAUNCHER, std::move(args));
    req.env.emplace_back("PATH", "/usr/bin:/bin");
    auto out = run_sandboxed(req);
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : ProcessOutput{};
  }
};

TEST_F(HelperRun, ExitCodesAndMessage) {
  if (kernel_abi() < 1)
    GTEST_SKIP() << "Landlock is not available on this kernel";
  auto missing = (m_tree.root() / "no-such-program").string();
  auto plain = m_tree.write_file("plain.txt", "#!/bin/sh\n").string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<int32_t> code;
    std::string stderr_text;
  };
  const Case cases[] = {
      {"unknown option", {"--bogus", "--", "/bin/true"}, 125, ""},
      {"option word not UTF-8", {"--ro", "/usr", "\xff", "--", "/bin/true"}, 125, ""},
      {"no program", {"--ro", "/usr"}, 125, ""},
      {"--ro without its value", {"--ro"}, 125, ""},
      {"nothing after --", {"--"}, 125, ""},
      {"program not found",
       {"--", missing, "arg"},
       127,
       "brenvik sandbox: cannot run " + missing + ": No such file or directory\n"},
      {"name not in PATH",
       {"--", "brenvik-no-such-tool"},
       127,
       "brenvik sandbox: cannot run brenvik-no-such-tool: No such file or directory\n"},
      {"program name not UTF-8",
       {"--", "/nonexistent/\xff"},
       127,
       "brenvik sandbox: cannot run /nonexistent/\xEF\xBF\xBD: No such file or directory\n"},
      {"not executable",
       {"--ro", m_tree.root().string(), "--", plain},
       127,
       "brenvik sandbox: cannot run " + plain + ": Permission denied\n"},
      {"program's own status", {"--", "/bin/sh", "-c", "exit 42"}, 42, ""},
      {"program's own signal", {"--", "/bin/sh", "-c", "kill -TERM $$"}, std::nullopt, ""},
      {"program found in PATH", {"--", "true"}, 0, ""},
      {"--ro on a regular file", {"--ro", "/etc/hostname", "--", "/bin/true"}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = helper(c.args);
    EXPECT_EQ(out.code, c.code);
    EXPECT_EQ(out.stderr_text, c.stderr_text);
  }
}

// The helper runs its program only while the process it was told to outlive is its parent.
TEST_F(HelperRun, NothingRunsOnceTheParentItWasToldOfIsGone) {
  if (kernel_abi() < 1)
    GTEST_SKIP() << "Landlock is not available on this kernel";
  pid_t gone = ::fork();
  if (gone == 0)
    ::_exit(0);
  ASSERT_GT(gone, 0);
  testing::wait_inner(gone);
  struct Case {
    const char* name;
    pid_t parent;
    std::optional<int32_t> code;
  };
  const Case cases[] = {
      {"a parent that is gone", gone, 126},
      {"its own parent", ::getpid(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ran = m_tree.root() / "ran";
    std::filesystem::remove(ran);
    auto out = helper({"--parent", std::to_string(c.parent), "--rw", m_tree.root().string(), "--",
                       "/bin/sh", "-c", "touch '" + ran.string() + "'"});
    EXPECT_EQ(out.code, c.code);
    EXPECT_EQ(std::filesystem::exists(ran), c.code == 0);
  }
}

TEST_F(HelperRun, AWritableFolderThatDoesNotExistIsSkippedAndCannotBeMade) {
  if (kernel_abi() < 1)
    GTEST_SKIP() << "Landlock is not available on this kernel";
  auto missing = m_tree.root() / "later";
  auto out = helper({"--rw", missing.string(), "--", "/bin/mkdir", missing.string()});
  EXPECT_NE(out.code, 0);
  EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(HelperRun, ProbeReportsWhatIsEnforced) {
  int abi = kernel_abi();
  auto out = helper({"--probe"});
  if (abi < 1) {
    EXPECT_EQ(out.code, 126);
    return;
  }
  EXPECT_EQ(out.code, 0);
  auto plan = plan_landlock(abi, false);
  auto support = parse_probe_report(out.stdout_text, true);
  EXPECT_EQ(support.abi, plan.abi);
  EXPECT_EQ(support.handled_fs, plan.handled_fs);
  EXPECT_EQ(support.handled_net, plan.handled_net);
  EXPECT_EQ(support.scoped, plan.scoped);

  // The runner's probe reads the same report through the launcher.
  EXPECT_TRUE(probe_landlock());
  EXPECT_EQ(sandbox_support().abi, plan.abi);
  EXPECT_EQ(sandbox_support().network_restricted(), abi >= 4);
  EXPECT_EQ(sandbox_support().filesystem_full(), abi >= 3);
}

TEST_F(HelperRun, AFirstArgumentThatMerelyBeginsWithSandboxIsNoHelper) {
  auto out = run_sandboxed(request(BRENVIK_LAUNCHER, {"__sandboxx", "--probe"}));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->code, 0);
  EXPECT_EQ(out->stdout_text, "sandbox launcher: not started as the helper\n");
}

// The helper started on its own, as from a shell: it passes signals on to the program, and
// SIGTERM stops the program with everything it started.
TEST_F(HelperRun, PassesSignalsOnAndStopsEverythingOnTerminate) {
  if (kernel_abi() < 1)
    GTEST_SKIP() << "Landlock is not available on this kernel";
  struct Case {
    const char* script;
    int signal;
    int code;  // exit code, or -signal
  };
  const Case cases[] = {
      {"trap 'exit 3' USR1; echo ready; while :; do sleep 0.05; done", SIGUSR1, 3},
      {"trap 'exit 4' INT; echo ready; while :; do sleep 0.05; done", SIGINT, 4},
      {"setsid sleep 60 & (setsid sh -c 'sleep 60' > /dev/null 2>&1 &); echo ready; sleep 60",
       SIGTERM, -SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd from_helper(fds[0]);
    UniqueFd helper_out(fds[1]);
    SpawnRequest spawn;
    spawn.path = BRENVIK_LAUNCHER;
    spawn.argv = {BRENVIK_LAUNCHER, "__sandbox", "--", "/bin/sh", "-c", c.script};
    spawn.env = std::vector<std::string>{"BRENVIK_TEST_MARK=" + m_mark, "PATH=/usr/bin:/bin"};
    spawn.stdout_fd = helper_out.get();
    auto child = spawn_child(spawn);
    ASSERT_TRUE(child) << child.error().message();
    helper_out.reset();
    char ready[6] = {};
    ASSERT_EQ(::read(from_helper.get(), ready, 6), 6);
    ::kill(child->pid(), c.signal);
    auto info = child->reap();
    ASSERT_TRUE(info) << info.error().message();
    if (c.code < 0) {
      EXPECT_EQ(info->si_code, CLD_KILLED);
      EXPECT_EQ(info->si_status, -c.code);
    } else {
      EXPECT_EQ(info->si_code, CLD_EXITED);
      EXPECT_EQ(info->si_status, c.code);
    }
    // Reaped: the helper has reaped everything before it ended.
    EXPECT_EQ(testing::processes_with_mark(m_mark), std::vector<pid_t>{}) << "left running";
  }
}

// Pushes one character into the terminal on standard input, as a program started from a shell
// would to make the shell run a command once the program has ended.
constexpr const char* kInject = "import fcntl, termios; fcntl.ioctl(0, termios.TIOCSTI, b'#')";

// A pseudo-terminal in raw mode, so every character pushed into its input can be counted.
struct Pty {
  UniqueFd master;
  UniqueFd slave;  // kept open by the test to count the input waiting there
  std::string name;

  Pty() {
    master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master.valid() || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0)
      return;
    name = ::ptsname(master.get());
    slave.reset(::open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    termios mode{};
    ::tcgetattr(slave.get(), &mode);
    ::cfmakeraw(&mode);
    ::tcsetattr(slave.get(), TCSANOW, &mode);
  }
  int waiting_input() const {
    int n = -1;
    ::ioctl(slave.get(), FIONREAD, &n);
    return n;
  }
};

// Runs `argv` in a new session whose controlling terminal is the pty, on standard input; returns
// the exit code.
int run_on_terminal(const Pty& pty, std::vector<const char*> argv) {
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    int tty = ::open(pty.name.c_str(), O_RDWR);  // becomes the controlling terminal
    if (tty < 0 || ::dup2(tty, 0) < 0)
      ::_exit(98);
    ::execv(argv[0], const_cast<char* const*>(argv.data()));
    ::_exit(99);
  }
  return testing::wait_inner(pid);
}

TEST_F(HelperRun, TerminalInjectionIsRefused) {
  if (kernel_abi() < 1)
    GTEST_SKIP() << "Landlock is not available on this kernel";
  if (!sandbox_support().unix_sockets_refused)
    GTEST_SKIP() << "this environment refuses seccomp filters";
  Pty pty;
  ASSERT_TRUE(pty.slave.valid()) << "no pseudo-terminal";
  // Unconfined, the push works on this kernel; otherwise there is nothing to show.
  if (run_on_terminal(pty, {"/usr/bin/python3", "-c", kInject}) != 0 || pty.waiting_input() != 1)
    GTEST_SKIP() << "this kernel refuses TIOCSTI to everyone";
  ::tcflush(pty.slave.get(), TCIFLUSH);

  // The helper started from the terminal, as from a shell: it holds on its own.
  int code = run_on_terminal(pty, {BRENVIK_LAUNCHER, "__sandbox", "--ro", m_tree.root().c_str(),
                                   "--", "/usr/bin/python3", "-c", kInject});
  EXPECT_NE(code, 0) << "BREACH: the program pushed input into the terminal";
  EXPECT_NE(code, 98);
  EXPECT_EQ(pty.waiting_input(), 0);

  // Through the runner, with the terminal given as standard input.
  auto req = request("/usr/bin/python3", {"-c", kInject});
  req.policy = SandboxPolicy{{}, {}, {m_tree.root()}, false};
  req.stdin_fd = pty.slave.get();
  auto out = run_sandboxed(req);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->sandbox, Confinement::kLandlock);
  EXPECT_NE(out->code, 0) << "BREACH: the program pushed input into the terminal";
  EXPECT_EQ(pty.waiting_input(), 0);
}

// Makes the Landlock calls fail with `err`, as a kernel without Landlock (ENOSYS) or with it
// disabled at boot (EOPNOTSUPP) answers; inherited by everything started afterwards.
bool simulate_no_landlock(int err) {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  bool ok = ctx != nullptr && ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
  for (const char* name :
       {"landlock_create_ruleset", "landlock_add_rule", "landlock_restrict_self"})
    ok = ok && seccomp_rule_add(ctx, SCMP_ACT_ERRNO(static_cast<uint32_t>(err)),
                                seccomp_syscall_resolve_name(name), 0) == 0;
  ok = ok && seccomp_load(ctx) == 0;
  if (ctx != nullptr)
    seccomp_release(ctx);
  return ok;
}

TEST_F(HelperRun, WithoutLandlockTheHelperRefusesAndTheRunnerRunsUnconfined) {
  auto secret = m_tree.write_file("outside/secret.txt", "secret\n");
  auto work = m_tree.make_dir("work");
  for (int err : {ENOSYS, EOPNOTSUPP}) {
    SCOPED_TRACE(err);
    pid_t inner = testing::start_inner(
        "HelperRun.DISABLED_InnerWithoutLandlock",
        {{"BRENVIK_TEST_SECRET", secret.string()}, {"BRENVIK_TEST_WORK", work.string()}},
        [err] { return simulate_no_landlock(err); });
    int code = testing::wait_inner(inner);
    if (code == testing::kInnerNotSetUp)
      GTEST_SKIP() << "this environment refuses seccomp filters, so no kernel without Landlock "
                      "can be simulated";
    EXPECT_EQ(code, 0) << "the run without Landlock failed; its output is above";
  }
}

// Runs only inside the test above, under the simulation.
TEST_F(HelperRun, DISABLED_InnerWithoutLandlock) {
  std::string secret = ::getenv("BRENVIK_TEST_SECRET");
  std::string work = ::getenv("BRENVIK_TEST_WORK");
  for (auto args : {std::vector<std::string>{"--probe"},
                    std::vector<std::string>{"--rw", work, "--", "/bin/true"}}) {
    auto out = helper(args);
    EXPECT_EQ(out.code, 126);
    EXPECT_EQ(out.stdout_text, "");
    EXPECT_EQ(out.stderr_text, "");
  }
  EXPECT_FALSE(probe_landlock());
  EXPECT_FALSE(sandbox_support().available);
  auto req = request("/bin/cat", {secret});
  req.policy = SandboxPolicy{{}, {}, {work}, false};
  auto out = run_sandboxed(req);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->sandbox, Confinement::kNone);
  EXPECT_EQ(out->code, 0);
  EXPECT_EQ(out->stdout_text, "secret\n");
}

}  // namespace
}  // namespace brenvik::sandbox
