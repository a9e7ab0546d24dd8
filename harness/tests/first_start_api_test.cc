// A first start of `brenvik-harness api` on a new data home, killed at each moment of it: the next
// start opens the data home, answers and verifies, whatever the killed one left; and a start that
// waits for a first one that is killed makes the database itself, with the key the first one made.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "harness/tests/api_process.h"
#include "harness/tests/files.h"

namespace brenvik::harness_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts a first start that stops at `point` and kills it there; what it left in the data home.
std::set<std::string> kill_at(const fs::path& home, const std::string& point) {
  ApiProcess doomed(home.string(), {"--hold-first-start", point});
  auto held = doomed.wait_for([](const json& l) { return l.contains("held"); });
  EXPECT_TRUE(held) << point << " was never reached";
  ::kill(doomed.pid(), SIGKILL);
  doomed.finish();
  return entries_of(home);
}

// The next start answers, its ledger verifies and holds the genesis event, and nothing of the
// unfinished database is left.
void expect_a_working_start(const fs::path& home) {
  ApiProcess next(home.string());
  json status = next.request("status");
  ASSERT_TRUE(status.contains("result")) << status.dump();
  EXPECT_EQ(status["result"]["ledger"]["events"], 1);
  EXPECT_EQ(next.result("verify")["ok"], true);
  EXPECT_EQ(next.finish(), 0);
  for (const std::string& name : entries_of(home))
    EXPECT_EQ(name.find("unfinished"), std::string::npos) << name;
}

TEST(FirstStart, AStartKilledAtAnyMomentOfTheFirstLeavesADataHomeThatStarts) {
  struct Case {
    const char* point;
    std::set<std::string> left;  // what the killed start leaves, beside brenvik.lock if any
  };
  const Case cases[] = {
      {"key", {"device.key"}},
      {"making", {"device.key", "brenvik.db.unfinished", "brenvik.db.unfinished-journal"}},
      {"made", {"device.key", "brenvik.db.unfinished"}},
      {"renamed", {"device.key", "brenvik.db"}},
  };
  TempFolder tmp;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    const fs::path home = tmp.path() / c.point;
    std::set<std::string> left = kill_at(home, c.point);
    EXPECT_EQ(left, c.left);
    const std::string key = read_text(home / "device.key");
    expect_a_working_start(home);
    EXPECT_EQ(read_text(home / "device.key"), key);
  }
}

// Kills at moments spread over the whole first start, from the data home's creation on, where
// no stop is asked for.
TEST(FirstStart, AStartKilledAtAnyTimeLeavesADataHomeThatStarts) {
  TempFolder tmp;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const fs::path home = tmp.path() / std::to_string(round);
    {
      ApiProcess doomed(home.string());
      for (int i = 0; i < 60'000 && !fs::exists(home); ++i)
        std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(std::chrono::milliseconds(round * 80));
      ::kill(doomed.pid(), SIGKILL);
      doomed.finish();
    }
    expect_a_working_start(home);
  }
}

// A start that waits for the first one (which holds its new database, whole, before the rename)
// goes on once that one is killed: it makes the database again, with the first one's key.
TEST(FirstStart, AStartWaitingForAKilledFirstStartMakesTheDatabaseWithItsKey) {
  TempFolder tmp;
  const fs::path home = tmp.path() / "home";
  ApiProcess first(home.string(), {"--hold-first-start", "made"});
  ASSERT_TRUE(first.wait_for([](const json& l) { return l.contains("held"); }));
  const std::string key = read_text(home / "device.key");
  ApiProcess second(home.string());
  second.write_line(json{{"id", "first"}, {"cmd", "status"}}.dump());
  EXPECT_FALSE(second.wait_for([](const json& l) { return l.contains("id"); }, 1s))
      << "the second start went on while the first made the database";
  EXPECT_FALSE(fs::exists(home / "brenvik.db"));
  ::kill(first.pid(), SIGKILL);
  first.finish();
  auto reply = second.wait_for([](const json& l) { return l.value("id", json()) == "first"; });
  ASSERT_TRUE(reply);
  ASSERT_TRUE(reply->contains("result")) << reply->dump();
  EXPECT_EQ((*reply)["result"]["ledger"]["events"], 1);
  EXPECT_EQ(second.result("verify")["ok"], true);
  EXPECT_EQ(second.finish(), 0);
  EXPECT_EQ(read_text(home / "device.key"), key);
  expect_a_working_start(home);
}

}  // namespace
}  // namespace brenvik::harness_test
