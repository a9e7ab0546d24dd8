#include "app/skill_jobs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "app/dispatcher.h"
#include "app/local_api.h"
#include "app/tests/app_test_env.h"

namespace brenvik::app {
namespace {

using testing::TempHome;
using testing::write_text;

// The "skill" events a LocalApi sends, collected for the test to wait on.
class Events {
 public:
  EventSink sink() {
    return EventSink([this](std::string_view name, JsonValue payload) {
      std::lock_guard lock(m_mutex);
      if (name == "skill")
        m_states.push_back(payload["state"].get<std::string>());
      m_changed.notify_all();
    });
  }
  // Waits until `count` events carried the state; false after a minute.
  bool wait_for(const std::string& state, size_t count) {
    std::unique_lock lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(60), [&] {
      return static_cast<size_t>(std::count(m_states.begin(), m_states.end(), state)) >= count;
    });
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<std::string> m_states;
};

class SkillJobs : public ::testing::Test {
 protected:
  SkillJobs() {
    write_text(m_home / "config.json", R"({"provider":"mock","model":"mock"})");
    write_text(m_home / "demo-script.json", R"([{"text":"SUMMARY: s\n## Notes\n\nnotes"}])");
    write_text(m_home / "doc.md", "# Doc\n\nOne short chapter.\n");
    auto api = create_local_api(m_home.path(), m_events.sink());
    if (!api)
      fatal(api.error().message());
    m_api = std::move(*api);
  }

  Result<JsonValue> add(const std::string& name) {
    return handle_local_request(*m_api, "skill.add",
                                {{"path", (m_home / "doc.md").string()},
                                 {"name", name},
                                 {"mode", "study"},
                                 {"kind", "technical"}});
  }

  // A job as if its builder were still at work.
  void put_job(const std::string& id, const std::string& state, bool stop) {
    SkillJob job;
    job.state = state;
    if (stop)
      job.stop.request_stop();
    // Replaced when known; else added, which nothing running refuses.
    if (!m_api->jobs().update_skill_job(id, [&job](SkillJob& kept) { kept = job; })) {
      ASSERT_TRUE(m_api->jobs().add_skill_job(id, std::move(job)));
    }
  }

  TempHome m_home;
  Events m_events;
  std::shared_ptr<LocalApi> m_api;
};

// Only a job in a running state blocks another, whether or not it has been asked to stop.
TEST_F(SkillJobs, OnlyARunningJobBlocksANewOne) {
  for (const char* state : {"reading", "distilling", "saving"}) {
    for (bool stop : {false, true}) {
      SCOPED_TRACE(std::string(state) + (stop ? " asked to stop" : ""));
      put_job("skilljob_1111111111111111", state, stop);
      Result<JsonValue> refused = add("one");
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().message(), "A document is already being processed");
    }
  }
  size_t built = 0;
  for (const char* state : {"ready", "failed", "stopped"}) {
    SCOPED_TRACE(state);
    put_job("skilljob_1111111111111111", state, false);
    Result<JsonValue> started = add(std::string("after-") + state);
    ASSERT_TRUE(started) << started.error().message();
    EXPECT_TRUE(m_events.wait_for("ready", ++built));
  }
  // The job that blocked is still there: jobs are never removed.
  EXPECT_EQ(handle_local_request(*m_api, "skill.job", {{"job", "skilljob_1111111111111111"}})
                .value()["state"],
            "stopped");
}

}  // namespace
}  // namespace brenvik::app
