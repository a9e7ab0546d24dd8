// The runner with real child processes: captures and their bounds, background processes,
// time-out, cancel, signals, the environment, start failures, and the launcher.
#include "core/sandbox/runner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "core/sandbox/spawner.h"
#include "core/sandbox/tests/test_support.h"

namespace brenvik::sandbox {
namespace {

using namespace std::chrono_literals;
using testing::processes_in_group;
using testing::read_file;

// Marker appended to a capture that reached its bound. Judging by the cases below, each stream
// keeps 65536 bytes before the marker.
constexpr const char* kTruncated = "\n[output truncated]";
// Note added to stderr when something still held the output pipes after the program itself had
// exited, and the runner then stopped it.
constexpr const char* kBackground =
    "\n[the command left background processes running; they were stopped]";

// A request that names no time-out does not compile.
template <typename T>
concept BuildsWithoutTimeout = requires {
  T{.program = "/bin/true", .cwd = "/"};
};
// The same initializer plus a time-out must compile. So the negative check below fails only
// because the time-out is absent, not because of some other field.
template <typename T>
concept BuildsWithTimeout = requires {
  T{.program = "/bin/true", .cwd = "/", .timeout = std::chrono::seconds(1)};
};
// Compile-time guarantees: a ProcessRequest can neither be default-constructed nor aggregate-built
// without a time-out, so each caller picks one.
static_assert(!std::is_default_constructible_v<ProcessRequest>);
static_assert(!BuildsWithoutTimeout<ProcessRequest>);
static_assert(BuildsWithTimeout<ProcessRequest>);

// Fixture with a run helper. m_tree and m_mark come from the base fixture, since they are not
// declared here.
class Runner : public testing::RunnerTest {
 protected:
  // A failed start becomes a test failure that carries its message. An empty ProcessOutput is
  // still returned, so the caller's checks go on and fail against default values instead of
  // touching an empty result.
  ProcessOutput run(const ProcessRequest& req) {
    auto out = run_sandboxed(req);
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : ProcessOutput{};
  }
};

TEST_F(Runner, CapturesAreBoundedAndMarked) {
  struct Case {
    const char* script;
    std::string stdout_text, stderr_text;
  };
  // Exactly 65536 bytes are kept whole, while 65537 are cut to 65536 plus the marker. A megabyte
  // on stderr is cut the same way while stdout still gets "done", so each stream has its own bound
  // and the program runs to its exit code 0. The invalid bytes \377 and \300 each become the UTF-8
  // replacement character, and an empty script gives empty captures.
  const Case cases[] = {
      {"head -c 65536 /dev/zero | tr '\\0' a", std::string(65536, 'a'), ""},
      {"head -c 65537 /dev/zero | tr '\\0' a", std::string(65536, 'a') + kTruncated, ""},
      {"head -c 1000000 /dev/zero | tr '\\0' b >&2; echo done", "done\n",
       std::string(65536, 'b') + kTruncated},
      {"printf 'a\\377b\\300'",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD",
       ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto out = run(shell(c.script));
    EXPECT_EQ(out.code, 0);
    EXPECT_EQ(out.stdout_text, c.stdout_text);
    EXPECT_EQ(out.stderr_text, c.stderr_text);
    // No policy was set, so the run is never confined.
    EXPECT_EQ(out.sandbox, Confinement::kNone);
    EXPECT_FALSE(out.timed_out);
    EXPECT_FALSE(out.cancelled);
  }
}

TEST_F(Runner, ExitCodesAndSignals) {
  auto out = run(shell("echo out; echo err >&2; exit 3"));
  EXPECT_EQ(out.code, 3);
  EXPECT_EQ(out.stdout_text, "out\n");
  EXPECT_EQ(out.stderr_text, "err\n");

  // The shell sends SIGKILL to itself. A death by signal leaves the code empty and counts as
  // neither a time-out nor a cancel.
  out = run(shell("kill -KILL $$"));
  EXPECT_EQ(out.code, std::nullopt);
  EXPECT_FALSE(out.timed_out);
  EXPECT_FALSE(out.cancelled);
}

TEST_F(Runner, ARequestWithoutAFolderRunsInOurs) {
  // No cwd is given, so the child inherits this process's working directory, which pwd prints.
  auto out = run({.program = "/bin/sh", .args = {"-c", "pwd"}, .timeout = 30s});
  EXPECT_EQ(out.code, 0);
  EXPECT_EQ(out.stdout_text, std::filesystem::current_path().string() + "\n");
}

TEST_F(Runner, BackgroundProcessHoldingThePipeIsNotedAndStopped) {
  // `$$` is the shell's pid, which is also its group id, since the child leads its own group
  // (checked in the environment test). The background sleep inherits stdout and stderr, so the
  // pipes stay open after the shell exits. The runner notes this and empties the group.
  auto out = run(shell("echo $$; sleep 60 & exit 0"));
  EXPECT_EQ(out.code, 0);
  EXPECT_EQ(out.stderr_text, kBackground);
  pid_t group = std::stoi(out.stdout_text);
  EXPECT_TRUE(processes_in_group(group).empty());
}

TEST_F(Runner, DetachedProcessIsStoppedWithoutANote) {
  // Here sleep's output goes to /dev/null, so nothing holds the pipes and no note is written. The
  // group is still emptied.
  auto out = run(shell("echo $$; sleep 60 > /dev/null 2>&1 & exit 0"));
  EXPECT_EQ(out.code, 0);
  EXPECT_EQ(out.stderr_text, "");
  pid_t group = std::stoi(out.stdout_text);
  EXPECT_TRUE(processes_in_group(group).empty());
}

// Processes that leave the group, in sessions of their own, whether or not they keep the output.
TEST_F(Runner, NothingAConfinedRunStartedOutlivesIt) {
  if (testing::kernel_abi() < 1)
    GTEST_SKIP() << "Landlock is not available on this kernel";
  // Same text as kBackground.
  constexpr const char* kStopped =
      "\n[the command left background processes running; they were stopped]";
  struct Case {
    const char* script;
    std::string stderr_text;
  };
  // Each case starts processes that may leave the group: a setsid child and a plain background
  // child that keep the output, a double fork into a new session with all output closed, a new
  // session whose children detach, nested sessions, a process whose first thread exited, and a
  // short job that ends by itself. The note appears only where something kept the captured output.
  const Case cases[] = {
      {"setsid sleep 60 & echo started", kStopped},
      {"sleep 60 & echo started", kStopped},
      {"(setsid sh -c 'sleep 60' < /dev/null > /dev/null 2>&1 &); echo started", ""},
      {"setsid sh -c 'sleep 60 & sleep 60 & exit' > /dev/null 2>&1 & echo started", ""},
      {"setsid sh -c 'setsid sleep 60 & exec sleep 60' & echo started", kStopped},
      // A process whose first thread ended while another runs on shows as a zombie.
      {"setsid python3 -c 'import ctypes, threading, time; "
       "threading.Thread(target=time.sleep, args=(60,)).start(); "
       "ctypes.CDLL(None).pthread_exit(None)' & echo started",
       kStopped},
      // A process ending on its own shortly after is waited for, not stopped.
      {"(sleep 0.1; echo late) & echo started", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto req = shell(c.script);
    // In positional order the fields are read-only paths, read-only files, writable paths and
    // network, as the launcher test shows. Here the only writable path is the test tree and there
    // is no network.
    req.policy = SandboxPolicy{{}, {}, {m_tree.root()}, false};
    auto out = run(req);
    EXPECT_EQ(out.sandbox, Confinement::kLandlock);
    EXPECT_EQ(out.code, 0);
    EXPECT_TRUE(out.stdout_text.starts_with("started\n")) << out.stdout_text;
    EXPECT_EQ(out.stderr_text, c.stderr_text);
    // Marked processes are found even after setsid has moved them out of the group. None may
    // remain.
    EXPECT_EQ(testing::processes_with_mark(m_mark), std::vector<pid_t>{}) << "left running";
  }
}

TEST_F(Runner, ConfinedTimeOutStopsWhatLeftTheGroup) {
  if (testing::kernel_abi() < 1)
    GTEST_SKIP() << "Landlock is not available on this kernel";
  // Two processes escape through setsid, one of them inside a detached subshell. Meanwhile the
  // shell sleeps past the 1000 ms limit, and the time-out must stop both escapees as well.
  auto req = shell("setsid sleep 60 & (setsid sh -c 'sleep 60' > /dev/null 2>&1 &); sleep 60");
  req.policy = SandboxPolicy{{}, {}, {m_tree.root()}, false};
  req.timeout = 1000ms;
  auto out = run(req);
  EXPECT_TRUE(out.timed_out);
  EXPECT_EQ(out.code, std::nullopt);
  EXPECT_EQ(testing::processes_with_mark(m_mark), std::vector<pid_t>{}) << "left running";
}

// Started directly there is no one to stop a process in a session of its own: the note says so.
TEST_F(Runner, DirectStartSaysWhatStillRuns) {
  // With no policy there is no helper, so the setsid sleep is out of reach. The note says so, and
  // exactly one marked process remains.
  auto out = run(shell("setsid sleep 60 & echo started"));
  EXPECT_EQ(out.code, 0);
  EXPECT_EQ(out.stderr_text,
            "\n[the command left background processes running; some could not be stopped and are "
            "still running]");
  auto left = testing::processes_with_mark(m_mark);
  EXPECT_EQ(left.size(), 1u);
  // Removes the leftover by hand, then waits up to 500 × 10 ms = 5 s for it to vanish, so later
  // tests do not see it.
  for (pid_t pid : left)
    ::kill(pid, SIGKILL);
  for (int i = 0; i < 500 && !testing::processes_with_mark(m_mark).empty(); ++i)
    std::this_thread::sleep_for(10ms);
}

TEST_F(Runner, TimeOutKillsTheWholeGroupAndKeepsTheOutput) {
  // The shell prints its pid (the group id) and a line on stderr, then blocks in the foreground
  // sleep. The background sleep is in the same group.
  auto req = shell("echo $$; echo started >&2; sleep 60 & sleep 60");
  // Room for the shell to start and print on a busy machine before the time is up.
  req.timeout = 5000ms;
  auto out = run(req);
  EXPECT_TRUE(out.timed_out);
  EXPECT_FALSE(out.cancelled);
  EXPECT_EQ(out.code, std::nullopt);
  // Output written before the kill is kept.
  EXPECT_EQ(out.stderr_text, "started\n");
  // The whole group is gone, including the background sleep.
  EXPECT_TRUE(processes_in_group(std::stoi(out.stdout_text)).empty());
}

TEST_F(Runner, CancelEndsTheRun) {
  std::stop_source source;
  auto ready = m_tree.root() / "ready";
  // "ready" is created in the working folder. The canceller looks for it under m_tree.root().
  auto req = shell("echo $$; touch ready; sleep 60");
  req.cancel = source.get_token();
  // Waits at most 1000 × 10 ms = 10 s for the file. It cancels even if the file never appears, so
  // run always returns.
  std::jthread canceller([&] {
    // Cancels once the program has shown its process id (bounded wait).
    for (int i = 0; i < 1000 && !std::filesystem::exists(ready); ++i)
      std::this_thread::sleep_for(10ms);
    source.request_stop();
  });
  auto out = run(req);
  EXPECT_TRUE(out.cancelled);
  EXPECT_FALSE(out.timed_out);
  EXPECT_EQ(out.code, std::nullopt);
  // stdout still holds the pid that was echoed before the cancel.
  EXPECT_TRUE(processes_in_group(std::stoi(out.stdout_text)).empty());

  // Cancelled before the start: the program is started and stopped at once.
  std::stop_source already;
  already.request_stop();
  // The same request is reused and only its token changes.
  req.cancel = already.get_token();
  out = run(req);
  EXPECT_TRUE(out.cancelled);
}

// Sets up this process's environment for the checks below. A variable set here must not reach the
// child. TZ is removed so that its absence in the child shows nothing was added. LANG is set to
// the value the child must show.
TEST_F(Runner, ChildHasACleanEnvironmentInItsOwnSession) {
  ::setenv("BRENVIK_NOT_FOR_CHILDREN", "api-key", 1);
  ::setenv("LANG", "C.UTF-8", 1);
  ::unsetenv("TZ");
  auto req = request("/usr/bin/env");
  req.env.emplace_back("PATH", "/custom/bin");
  req.env.emplace_back("EXTRA", "a=b");
  auto out = run(req);
  EXPECT_EQ(out.code, 0);
  std::string env = out.stdout_text;
  EXPECT_NE(env.find("PATH=/custom/bin\n"), std::string::npos);
  // The request's PATH replaces any default, so no /usr entry appears. EXTRA shows that a value
  // may itself hold '='.
  EXPECT_EQ(env.find("PATH=/usr"), std::string::npos);
  EXPECT_NE(env.find("LANG=C.UTF-8\n"), std::string::npos);
  EXPECT_NE(env.find("EXTRA=a=b\n"), std::string::npos);
  EXPECT_EQ(env.find("BRENVIK_NOT_FOR_CHILDREN"), std::string::npos);
  EXPECT_EQ(env.find("TZ="), std::string::npos);
  // The launcher variable is not passed on to the child.
  EXPECT_EQ(env.find("BRENVIK_SANDBOX_LAUNCHER"), std::string::npos);

  // Its own session and group, standard input empty, no descriptor of ours beyond the three.
  out = run(shell("echo $$ $(cut -d' ' -f5,6 /proc/$$/stat); cat"));
  // Fields 5 and 6 of /proc/<pid>/stat are the process group and session ids; both must equal the
  // pid. cat returns at once only because standard input is empty; otherwise the run would block.
  std::istringstream fields(out.stdout_text);
  std::string pid, pgid, sid;
  fields >> pid >> pgid >> sid;
  EXPECT_EQ(pid, pgid);
  EXPECT_EQ(pid, sid);
  // The fourth entry is the descriptor ls itself has open while listing the directory.
  EXPECT_EQ(run(request("/bin/ls", {"/proc/self/fd"})).stdout_text, "0\n1\n2\n3\n");
  // No controlling terminal to type into.
  EXPECT_EQ(run(shell("exec 3< /dev/tty")).code.value_or(0), 2);
}

TEST_F(Runner, StandardInputIsTheCallersPipe) {
  int fds[2];
  // O_CLOEXEC keeps the write end out of the child. If wc held that end open, it would never see
  // end of input.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  auto req = request("/usr/bin/wc", {"-c"});
  req.stdin_fd = read_end.get();
  // More than a pipe holds, so the child must be reading while the caller writes.
  std::jthread writer([&] {
    std::string block(200'000, 'x');
    std::string_view left = block;
    while (!left.empty()) {
      ssize_t n = ::write(write_end.get(), left.data(), left.size());
      // Stops on a failed write instead of looping on it.
      if (n <= 0)
        break;
      left.remove_prefix(static_cast<size_t>(n));
    }
    // Closing the write end gives wc its end of input.
    write_end.reset();
  });
  auto out = run(req);
  EXPECT_EQ(out.code, 0);
  // wc -c counts every byte written, 200000 in all.
  EXPECT_EQ(out.stdout_text, "200000\n");
}

// A long-lived child that answers line by line, as a server on standard input and output does.
TEST_F(Runner, SpawnedChildTalksOverPipesBothWays) {
  // The `in` pipe carries lines to the child and `out` carries replies back.
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  UniqueFd child_in(in[0]), to_child(in[1]), from_child(out[0]), child_out(out[1]);
  SpawnRequest spawn;
  spawn.path = "/bin/sh";
  spawn.argv = {"/bin/sh", "-c", "while read line; do echo \"got $line\"; done"};
  // The mark is the child's only variable, so a leftover process could be found by
  // processes_with_mark.
  spawn.env = std::vector<std::string>{"BRENVIK_TEST_MARK=" + m_mark};
  spawn.stdin_fd = child_in.get();
  spawn.stdout_fd = child_out.get();
  auto child = spawn_child(spawn);
  ASSERT_TRUE(child) << child.error().message();
  // The parent drops its copies of the child's ends. Keeping child_out open would stop from_child
  // from ever reaching end of file.
  child_in.reset();
  child_out.reset();
  // Reads one byte at a time up to a newline. On end of file or error it returns what it has, so a
  // dead child gives a short line and a failed check instead of a hang.
  auto read_line = [&] {
    std::string line;
    char c = 0;
    while (::read(from_child.get(), &c, 1) == 1 && c != '\n')
      line += c;
    return line;
  };
  for (std::string word : {"one", "two"}) {
    std::string line = word + "\n";
    ASSERT_EQ(::write(to_child.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
    EXPECT_EQ(read_line(), "got " + word);
  }
  // Closing to_child ends the read loop, so the shell exits with 0, which reap reports through its
  // siginfo.
  to_child.reset();
  auto info = child->reap();
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->si_code, CLD_EXITED);
  EXPECT_EQ(info->si_status, 0);
}

TEST_F(Runner, ProgramIsLookedUpInTheChildsPath) {
  // A bare program name is looked up in the PATH given in req.env, not in this process's PATH.
  m_tree.write_file("bin/brenvik-tool", "#!/bin/sh\necho tool\n");
  std::filesystem::permissions(m_tree.root() / "bin/brenvik-tool",
                               std::filesystem::perms::owner_all);
  auto req = request("brenvik-tool");
  req.env.emplace_back("PATH", (m_tree.root() / "bin").string());
  EXPECT_EQ(run(req).stdout_text, "tool\n");
  req.env.pop_back();
  // Without that PATH entry the lookup fails, and the message names the program as it was given.
  auto out = run_sandboxed(req);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "cannot start brenvik-tool: No such file or directory");
}

TEST_F(Runner, StartFailuresAndBadInput) {
  struct Case {
    const char* name;
    ProcessRequest req;
    std::string error;
  };
  // Builds a /bin/true request and applies one change, so each case differs from a valid request
  // in a single field.
  auto with = [&](auto change) {
    auto req = request("/bin/true");
    change(req);
    return req;
  };
  // Every case must fail at or before exec, with a message that names the program. NUL bytes
  // cannot travel in C strings and are rejected wherever they appear, and names that are empty or
  // hold '=' are refused. In the program name the NUL is shown as the replacement character.
  const Case cases[] = {
      {"missing program", request("/nonexistent/prog"),
       "cannot start /nonexistent/prog: No such file or directory"},
      {"not executable", request("/etc/passwd"), "cannot start /etc/passwd: Permission denied"},
      {"missing folder", with([&](auto& r) { r.cwd = m_tree.root() / "missing"; }),
       "cannot start /bin/true: No such file or directory"},
      {"NUL in program", request(std::string("/bin/tr\0ue", 10)),
       "cannot start /bin/tr\xEF\xBF\xBDue: the program name holds a NUL byte"},
      {"NUL in argument", with([](auto& r) {
         // The NUL is in the second argument; the first one is fine.
         r.args = {"a", std::string("b\0c", 3)};
       }),
       "cannot start /bin/true: an argument holds a NUL byte"},
      {"NUL in folder", with([](auto& r) { r.cwd = std::string("/tmp\0/x", 7); }),
       "cannot start /bin/true: the working folder holds a NUL byte"},
      {"NUL in environment value",
       with([](auto& r) { r.env.emplace_back("A", std::string("x\0y", 3)); }),
       "cannot start /bin/true: the environment variable `A` holds a NUL byte"},
      {"= in environment name", with([](auto& r) { r.env.emplace_back("PATH=/evil:", "x"); }),
       "cannot start /bin/true: the environment variable name `PATH=/evil:` is not valid"},
      {"empty environment name", with([](auto& r) { r.env.emplace_back("", "x"); }),
       "cannot start /bin/true: the environment variable name `` is not valid"},
      {"NUL in a sandbox path", with([](auto& r) {
         // The first list holds the read-only paths.
         r.policy = SandboxPolicy{{std::string("/a\0b", 4)}, {}, {}, false};
       }),
       "cannot start /bin/true: a sandbox path holds a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // run_sandboxed is called directly, since a failure is the expected result here.
    auto out = run_sandboxed(c.req);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), c.error);
  }
}

// The probe runs once per process: each probe case runs in a fresh process of its own.
TEST_F(Runner, PolicyWithAFailedProbeRunsDirectly) {
  // The disabled test is started by name in a child process and must pass, which gives it a fresh
  // probe.
  EXPECT_EQ(testing::wait_inner(testing::start_inner(
                "Runner.DISABLED_InnerPolicyWithAFailedProbeRunsDirectly", {})),
            0);
}

TEST_F(Runner, DISABLED_InnerPolicyWithAFailedProbeRunsDirectly) {
  ::setenv("BRENVIK_SANDBOX_LAUNCHER", "/bin/false", 1);
  // A launcher that always fails makes the probe fail, so support is reported as unavailable.
  EXPECT_FALSE(probe_landlock());
  EXPECT_FALSE(sandbox_support().available);
  auto secret = m_tree.write_file("outside/secret.txt", "secret\n");
  auto req = request("/bin/cat", {secret.string()});
  req.policy = SandboxPolicy{{}, {}, {m_tree.root() / "work"}, false};
  auto out = run(req);
  EXPECT_EQ(out.sandbox, Confinement::kNone);
  // cat reads a file outside the policy's only folder, and the run reports kNone: the request ran
  // directly.
  EXPECT_EQ(out.stdout_text, "secret\n");
}

TEST_F(Runner, MissingLauncherMeansNoSandbox) {
  EXPECT_EQ(testing::wait_inner(
                testing::start_inner("Runner.DISABLED_InnerMissingLauncherMeansNoSandbox", {})),
            0);
}

TEST_F(Runner, DISABLED_InnerMissingLauncherMeansNoSandbox) {
  ::setenv("BRENVIK_SANDBOX_LAUNCHER", (m_tree.root() / "nothing").c_str(), 1);
  // A launcher path that names nothing also fails the probe.
  EXPECT_FALSE(probe_landlock());
}

TEST_F(Runner, AnotherLauncherGetsTheSameArguments) {
  EXPECT_EQ(testing::wait_inner(testing::start_inner(
                "Runner.DISABLED_InnerAnotherLauncherGetsTheSameArguments", {})),
            0);
}

TEST_F(Runner, DISABLED_InnerAnotherLauncherGetsTheSameArguments) {
  // Answers the probe, then prints the arguments it is given, one per line.
  auto launcher = m_tree.write_file(
      "launcher", "#!/bin/sh\n[ \"$2\" = --probe ] && exit 0\nfor a; do echo \"$a\"; done\n");
  // The launcher must be executable for the probe to run it.
  std::filesystem::permissions(launcher, std::filesystem::perms::owner_all);
  ::setenv("BRENVIK_SANDBOX_LAUNCHER", launcher.c_str(), 1);
  EXPECT_TRUE(probe_landlock());
  EXPECT_FALSE(sandbox_support().full()) << "a launcher that reports nothing is no full sandbox";
  auto req = request("prog", {"--net", "x y"});
  req.policy = SandboxPolicy{{"/ro1", "/ro2"}, {"/file"}, {"/rw"}, true};
  auto out = run(req);
  EXPECT_EQ(out.sandbox, Confinement::kLandlock);
  EXPECT_STREQ(to_string(out.sandbox), "landlock");
  EXPECT_STREQ(to_string(Confinement::kNone), "none");
  // The expected arguments are __sandbox, then --parent with this pid, then each path behind its
  // own flag in policy order, then --net when network is on. After -- come the program and its
  // arguments unchanged: "x y" stays one argument, and the program's own --net follows the
  // separator.
  EXPECT_EQ(out.stdout_text,
            "__sandbox\n--parent\n" + std::to_string(::getpid()) +
                "\n--ro\n/ro1\n--ro\n/ro2\n--rf\n/file\n--rw\n/rw\n--net\n--\nprog\n--"
                "net\nx y\n");
  req.policy->network = false;
  // With network off, the --net before the separator disappears; the program's own --net remains.
  EXPECT_EQ(run(req).stdout_text.find("--net\n--\n"), std::string::npos);
}

TEST_F(Runner, LauncherPathIsOursUnlessTheVariableIsSet) {
  ::unsetenv("BRENVIK_SANDBOX_LAUNCHER");
  // When the variable is unset, the launcher is this executable itself, as read through
  // /proc/self/exe.
  auto path = sandbox_launcher_path();
  ASSERT_TRUE(path);
  EXPECT_EQ(*path, std::filesystem::read_symlink("/proc/self/exe"));
  ::setenv("BRENVIK_SANDBOX_LAUNCHER", "relative/launcher", 1);
  // A set value is returned as given, even when it is relative.
  EXPECT_EQ(*sandbox_launcher_path(), "relative/launcher");
}

TEST_F(Runner, ConcurrentRunsAndProbesAreIndependent) {
  std::vector<std::jthread> threads;
  std::vector<std::string> outputs(6);
  // Six runs go at once: even ones confined, odd ones direct. Each thread writes only its own
  // slot.
  for (size_t i = 0; i < outputs.size(); ++i) {
    threads.emplace_back([&, i] {
      auto req = shell("echo " + std::to_string(i));
      if (i % 2 == 0)
        req.policy = SandboxPolicy{{}, {}, {m_tree.root()}, false};
      auto out = run_sandboxed(req);
      // A failed start stores its message, so the comparison below shows it.
      outputs[i] = out ? out->stdout_text : out.error().message();
    });
  }
  // Clearing the vector joins every jthread before the outputs are read.
  threads.clear();
  for (size_t i = 0; i < outputs.size(); ++i)
    EXPECT_EQ(outputs[i], std::to_string(i) + "\n");
}

// A program dies with the process that started it, even when that process is killed and cannot
// clean up: a confined one with its helper, one started directly by itself.
TEST_F(Runner, AProgramDiesWithItsStarter) {
  // Confined runs depend on the helper; unconfined ones depend on the program alone.
  for (bool confined : {true, false}) {
    SCOPED_TRACE(confined ? "confined" : "unconfined");
    if (confined && testing::kernel_abi() < 1)
      continue;  // Landlock is not available on this kernel
    auto pid_file = m_tree.root() / (confined ? "confined-pid" : "unconfined-pid");
    int ready[2];
    // The starter learns the write end's number from BRENVIK_TEST_READY_FD.
    ASSERT_EQ(::pipe(ready), 0);  // inherited by the starter through its exec
    pid_t starter = testing::start_inner("Runner.DISABLED_InnerStarter",
                                         {{"BRENVIK_TEST_PIDFILE", pid_file.string()},
                                          {"BRENVIK_TEST_READY_FD", std::to_string(ready[1])},
                                          {"BRENVIK_TEST_CONFINED", confined ? "1" : "0"}});
    ::close(ready[1]);
    char byte = 0;
    // Our own write end is closed, so read returns 0 if the starter dies without writing, instead
    // of blocking.
    bool started = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    ::kill(starter, SIGKILL);
    testing::wait_inner(starter);
    ASSERT_TRUE(started) << "the starter did not start the program";
    // The program's pid is also its group id.
    pid_t program = std::stoi(read_file(pid_file));
    // Bounded wait for the kernel to deliver the parent-death signal.
    for (int i = 0; i < 3000 && !processes_in_group(program).empty(); ++i)
      std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(processes_in_group(program).empty());
    // Cleanup, so a failure does not leave processes behind.
    for (pid_t left : processes_in_group(program))
      ::kill(left, SIGKILL);
  }
}

// A helper that would start only after its starter was killed never runs the program. The
// launcher here holds the helper back until the starter is gone.
TEST_F(Runner, AConfinedProgramNeverStartsOnceItsStarterIsGone) {
  if (testing::kernel_abi() < 1)
    GTEST_SKIP() << "Landlock is not available on this kernel";
  auto launched = m_tree.root() / "launched";
  auto go_on = m_tree.root() / "go-on";
  auto pid_file = m_tree.root() / "pid";
  // The real helper, whose path is given at build time as a macro.
  const std::string helper = BRENVIK_LAUNCHER;
  // The wrapper hands probes straight to the helper. For a run it first creates "launched", then
  // waits for "go-on" before exec'ing the helper, so the test can kill the starter in between.
  auto launcher = m_tree.write_file(
      "launcher", "#!/bin/sh\n[ \"$2\" = --probe ] && exec '" + helper + "' \"$@\"\n: > '" +
                      launched.string() + "'\nwhile [ ! -e '" + go_on.string() +
                      "' ]; do sleep 0.05; done\nexec '" + helper + "' \"$@\"\n");
  std::filesystem::permissions(launcher, std::filesystem::perms::owner_all);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t starter = testing::start_inner("Runner.DISABLED_InnerStarter",
                                       {{"BRENVIK_TEST_PIDFILE", pid_file.string()},
                                        {"BRENVIK_TEST_READY_FD", std::to_string(ready[1])},
                                        {"BRENVIK_TEST_CONFINED", "1"},
                                        {"BRENVIK_TEST_LAUNCHER", launcher.string()}});
  ::close(ready[1]);
  ::close(ready[0]);
  // Waits up to 60 s for the launcher to begin.
  for (int i = 0; i < 6000 && !std::filesystem::exists(launched); ++i)
    std::this_thread::sleep_for(10ms);
  ::kill(starter, SIGKILL);
  testing::wait_inner(starter);
  ASSERT_TRUE(std::filesystem::exists(launched)) << "the starter did not start the launcher";
  // The launcher is released only after the starter is dead, and the helper must then refuse to
  // start the program.
  m_tree.write_file("go-on", "");

  // The launcher, the helper and the program all carry the pid file's name in their environment.
  auto left = [&] { return testing::processes_with_mark(pid_file.string()); };
  // Waits up to 2000 × 10 ms = 20 s for the launcher and the helper to end.
  for (int i = 0; i < 2000 && !left().empty(); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(left(), std::vector<pid_t>{}) << "left running";
  EXPECT_EQ(read_file(pid_file), "") << "the program ran";
  for (pid_t pid : left())
    ::kill(pid, SIGKILL);
}

// Runs only inside the tests above: starts a program, confined or not, and waits to be killed.
TEST_F(Runner, DISABLED_InnerStarter) {
  // These settings come through the environment that the outer tests pass to start_inner.
  std::string pid_file = ::getenv("BRENVIK_TEST_PIDFILE");
  int ready = std::stoi(::getenv("BRENVIK_TEST_READY_FD"));
  bool confined = std::string(::getenv("BRENVIK_TEST_CONFINED")) == "1";
  if (const char* launcher = ::getenv("BRENVIK_TEST_LAUNCHER"))
    ::setenv("BRENVIK_SANDBOX_LAUNCHER", launcher, 1);
  // run_sandboxed blocks for as long as the program lives, so it runs in a thread while the main
  // thread reports readiness.
  std::jthread asker([&] {
    // The shell writes its pid and then execs sleep, so the recorded pid stays the live program's.
    auto req = shell("echo $$ > \"$PIDFILE\"; exec sleep 60");
    req.env.emplace_back("PIDFILE", pid_file);
    if (confined)
      req.policy = SandboxPolicy{{}, {}, {std::filesystem::path(pid_file).parent_path()}, false};
    (void)run_sandboxed(req);
  });
  // Waits up to 60 s for the pid, then signals the outer test.
  for (int i = 0; i < 6000 && read_file(pid_file).empty(); ++i)
    std::this_thread::sleep_for(10ms);
  (void)!::write(ready, "x", 1);
  // Sleeps until the outer test kills this process; the program must die along with it.
  std::this_thread::sleep_for(60s);
}

}  // namespace
}  // namespace brenvik::sandbox
