// The spawner with real child processes: a start that hangs before its exec holds no other,
// a child outlives the thread that asked for it, and a start that fails says why.
#include "core/sandbox/spawner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/unique_fd.h"
#include "core/sandbox/proc.h"
#include "core/sandbox/tests/test_support.h"

namespace brenvik::sandbox {
namespace {

using namespace std::chrono_literals;

SpawnRequest request_for(std::vector<std::string> argv) {
  SpawnRequest request;
  request.path = argv.front();
  request.argv = std::move(argv);
  return request;
}

// Our children that still run (zombies aside).
std::vector<pid_t> live_children() {
  std::vector<pid_t> found;
  for_each_process([&](const ProcessInfo& info) {
    if (info.ppid == ::getpid() && info.alive())
      found.push_back(info.pid);
    return true;
  });
  return found;
}

// Our children, zombies included.
std::vector<pid_t> all_children() {
  std::vector<pid_t> found;
  for_each_process([&](const ProcessInfo& info) {
    if (info.ppid == ::getpid())
      found.push_back(info.pid);
    return true;
  });
  return found;
}

bool ended_within(const Child& child, std::chrono::milliseconds bound) {
  pollfd watch{.fd = child.pidfd(), .events = POLLIN, .revents = 0};
  return ::poll(&watch, 1, static_cast<int>(bound.count())) == 1;
}

void expect_exited_well(Child& child) {
  auto info = child.reap();
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->si_code, CLD_EXITED);
  EXPECT_EQ(info->si_status, 0);
}

// A start whose exec hangs (a hung file system under the program's path) keeps its own caller
// waiting, and nobody else.
TEST(Spawner, AStartHeldBeforeItsExecHoldsNoOtherStart) {
  ASSERT_EQ(live_children(), std::vector<pid_t>{});
  int hold[2];
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  UniqueFd hold_read(hold[0]), hold_write(hold[1]);

  std::promise<Result<Child>> held_promise;
  auto held_result = held_promise.get_future();
  std::jthread held_caller([&] {
    hold_starts_from_this_thread(hold_read.get());
    held_promise.set_value(spawn_child(request_for({"/bin/true"})));
    hold_starts_from_this_thread(-1);
  });
  for (int i = 0; i < 1000 && live_children().empty(); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(live_children().size(), 1U) << "the held start did not begin";

  std::promise<Result<Child>> other_promise;
  auto other_result = other_promise.get_future();
  std::jthread other_caller([&] {
    other_promise.set_value(spawn_child(request_for({"/bin/sh", "-c", "exit 0"})));
  });
  bool other_started = other_result.wait_for(10s) == std::future_status::ready;
  bool held_still = held_result.wait_for(0s) == std::future_status::timeout;
  ASSERT_EQ(::write(hold_write.get(), "x", 1), 1);
  other_caller.join();
  held_caller.join();
  EXPECT_TRUE(other_started) << "another start waited for the held one";
  EXPECT_TRUE(held_still) << "the held start did not wait";

  for (auto* future : {&held_result, &other_result}) {
    auto child = future->get();
    ASSERT_TRUE(child) << child.error().message();
    expect_exited_well(*child);
  }
}

// A child held before its exec dies with its killed starter all the same.
TEST(Spawner, AHeldStartDiesWithAKilledStarter) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);  // inherited by the starter through its exec
  pid_t starter = testing::start_inner("Spawner.DISABLED_InnerHeldStarter",
                                       {{"BRENVIK_TEST_READY_FD", std::to_string(ready[1])}});
  ::close(ready[1]);
  pid_t held = 0;
  bool started = ::read(ready[0], &held, sizeof held) == sizeof held;
  ::close(ready[0]);
  ::kill(starter, SIGKILL);
  testing::wait_inner(starter);
  ASSERT_TRUE(started) << "the starter did not begin the start";
  // Bounded wait for the kernel to deliver the parent-death signal.
  for (int i = 0; i < 3000 && !testing::processes_in_group(held).empty(); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(testing::processes_in_group(held), std::vector<pid_t>{});
  for (pid_t left : testing::processes_in_group(held))
    ::kill(left, SIGKILL);
}

// Runs only inside the test above: begins a start that is held before its exec, and waits to
// be killed.
TEST(Spawner, DISABLED_InnerHeldStarter) {
  int ready = std::stoi(::getenv("BRENVIK_TEST_READY_FD"));
  int hold[2];
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);  // never written
  std::jthread caller([&] {
    hold_starts_from_this_thread(hold[0]);
    (void)spawn_child(request_for({"/bin/true"}));
  });
  for (int i = 0; i < 1000 && live_children().empty(); ++i)
    std::this_thread::sleep_for(10ms);
  auto children = live_children();
  ASSERT_EQ(children.size(), 1U);
  (void)!::write(ready, &children.front(), sizeof children.front());
  std::this_thread::sleep_for(60s);
}

// The child stays when the thread that asked for it ends: its parent-death signal must not be
// tied to that thread.
TEST(Spawner, AChildOutlivesTheThreadThatAskedForIt) {
  std::optional<Result<Child>> child;
  std::jthread([&] { child.emplace(spawn_child(request_for({"/bin/sleep", "30"}))); }).join();
  ASSERT_TRUE(*child) << (*child).error().message();
  EXPECT_FALSE(ended_within(**child, 500ms)) << "the child ended with its caller's thread";
  (*child)->kill();
  auto info = (*child)->reap();
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->si_code, CLD_KILLED);
}

// A start that fails before or at the exec says why, and leaves no child behind.
TEST(Spawner, AFailedStartSaysWhyAndLeavesNoChild) {
  testing::TempTree tree;
  auto script = tree.write_file("no-exec", "#!/bin/sh\n");
  struct Case {
    const char* name;
    SpawnRequest request;
    std::string error;
  };
  auto in_folder = [](SpawnRequest request, std::string cwd) {
    request.cwd = std::move(cwd);
    return request;
  };
  auto with_path = [](SpawnRequest request, std::string path) {
    request.env = std::vector<std::string>{"PATH=" + path};
    return request;
  };
  const Case cases[] = {
      {"missing program", request_for({"/nonexistent/program"}), "No such file or directory"},
      {"not executable", request_for({script.string()}), "Permission denied"},
      {"a folder", request_for({tree.root().string()}), "Permission denied"},
      {"not in the path", with_path(request_for({"brenvik-no-such-tool"}), tree.root().string()),
       "No such file or directory"},
      {"missing folder", in_folder(request_for({"/bin/true"}), (tree.root() / "gone").string()),
       "No such file or directory"},
      {"a file as folder", in_folder(request_for({"/bin/true"}), script.string()),
       "Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = spawn_child(c.request);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().message(), c.error);
  }
  EXPECT_EQ(all_children(), std::vector<pid_t>{});
}

}  // namespace
}  // namespace brenvik::sandbox
