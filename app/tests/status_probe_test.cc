// The status report's `sandbox` while the process's sandbox probe has not answered yet: a data
// home that has seen the probe answers from its last answer at once, and takes the fresh one once
// the probe has run; a data home that never saw it waits for the probe. The probe runs once per
// process, so this program holds this one case only.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/local_api.h"
#include "app/status.h"
#include "app/tests/app_test_env.h"
#include "core/sandbox/runner.h"
#include "store/ledger_reads.h"

namespace brenvik::app {
namespace {

using testing::TempHome;

// What the launcher answers when asked directly.
bool launcher_confines() {
  std::string command = std::string("'") + BRENVIK_LAUNCHER + "' __sandbox --probe >/dev/null 2>&1";
  int status = std::system(command.c_str());
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::shared_ptr<LocalApi> open_core(const TempHome& home) {
  auto made = create_local_api(home.path(), EventSink());
  EXPECT_TRUE(made) << made.error().message();
  return made ? std::move(*made) : nullptr;
}

std::optional<std::string> kept_answer(LocalApi& api) {
  auto stored = get_meta(api.store(), "sandbox_probe");
  return stored ? *stored : std::nullopt;
}

TEST(StatusSandbox, AnswersTheLastProbeAtOnceAndTheFreshOneAfter) {
  ASSERT_FALSE(sandbox::landlock_probe_result().has_value()) << "the probe ran before this case";
  const bool confines = launcher_confines();
  const std::string fresh = confines ? "1" : "0";

  // The probe goes through a launcher that waits until the case opens its gate.
  TempHome scratch;
  const auto gate = scratch / "gate";
  const auto launcher = scratch / "launcher";
  testing::write_text(launcher, "#!/bin/sh\nwhile [ ! -e '" + gate.string() +
                                    "' ]; do sleep 0.02; done\nexec '" + BRENVIK_LAUNCHER +
                                    "' \"$@\"\n");
  std::filesystem::permissions(launcher, std::filesystem::perms::owner_all);
  testing::ScopedEnv env("BRENVIK_SANDBOX_LAUNCHER", launcher.string());

  TempHome seen_home, new_home;
  auto seen = open_core(seen_home);
  auto unseen = open_core(new_home);
  ASSERT_TRUE(seen && unseen);
  // The last answer this data home saw is the other one, as after a kernel change.
  ASSERT_TRUE(set_meta(seen->store(), "sandbox_probe", confines ? "0" : "1"));

  // A data home that never saw the probe waits for it.
  auto waiting = std::async(std::launch::async, [&] { return report_status(*unseen); });
  // One that saw it answers at once, gate still shut, and starts the probe.
  auto seen_call = std::async(std::launch::async, [&] { return report_status(*seen); });
  bool at_once = seen_call.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  EXPECT_TRUE(at_once) << "the status waited for the probe";
  EXPECT_FALSE(sandbox::landlock_probe_result().has_value());
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);

  testing::write_text(gate, "");
  auto first = seen_call.get();
  ASSERT_TRUE(first) << first.error().message();
  if (at_once) {
    EXPECT_EQ((*first)["sandbox"], JsonValue(!confines));
  }
  auto waited = waiting.get();
  ASSERT_TRUE(waited) << waited.error().message();
  EXPECT_EQ((*waited)["sandbox"], JsonValue(confines));
  EXPECT_EQ(kept_answer(*unseen), fresh);

  // Once the probe has answered, both have the fresh answer, and keep it for the next start.
  EXPECT_EQ(sandbox::landlock_probe_result(), std::optional<bool>(confines));
  auto second = report_status(*seen);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ((*second)["sandbox"], JsonValue(confines));
  EXPECT_EQ(kept_answer(*seen), fresh);
}

}  // namespace
}  // namespace brenvik::app
