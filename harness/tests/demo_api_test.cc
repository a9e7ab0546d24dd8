// The guided demonstration through `brenvik-harness api`: its files, its session and the run that
// the scripted model drives through two approvals.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "harness/tests/api_process.h"

namespace brenvik::harness_test {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test gets its own temporary folder; home is created in the constructor, before any
// ApiProcess starts on it.
class Demo : public ::testing::Test {
 protected:
  Demo() { std::filesystem::create_directories(home()); }
  std::filesystem::path home() const { return m_tmp.path() / "home"; }
  std::filesystem::path demo() const { return home() / "demo"; }
  TempFolder m_tmp;
};

// The next approval of the session that is not among those already seen.
json next_approval(ApiProcess& api, const json& session, std::set<std::string>& seen) {
  // Matches approval events of this session whose request_hash is not in seen; a null json is
  // returned when none arrives.
  auto event = api.wait_event("approval", [&](const json& p) {
    return p.value("session_id", json()) == session &&
           !seen.contains(p.value("request_hash", std::string()));
  });
  if (!event)
    return json();
  // The hash is recorded so that a later call skips this approval and waits for the next one.
  seen.insert((*event)["payload"]["request_hash"].get<std::string>());
  return (*event)["payload"];
}

TEST_F(Demo, RunsFromTheSameFilesEachTime) {
  ApiProcess api(home().string(), {"--pause-ms", "0"});
  json first = api.result("demo.start", json::array({1}));
  std::string folder = std::filesystem::canonical(demo()).string();
  EXPECT_EQ(first["title"], "demo");
  EXPECT_EQ(first["workspace"], folder);
  EXPECT_EQ(first["mode"], "ask");
  EXPECT_EQ(first["provider"], "mock");
  EXPECT_EQ(first["model"], "mock");
  EXPECT_TRUE(std::filesystem::exists(home() / "demo-script.json"));

  std::set<std::string> seen;
  json write = next_approval(api, first["id"], seen);
  ASSERT_TRUE(write.is_object()) << "no approval for the write";
  EXPECT_EQ(write["request"]["tool"], "write_file");
  // At the first approval the write has not happened yet: the list still holds its starting
  // contents.
  EXPECT_EQ(read_file(demo() / "shopping.txt"), "milk\neggs\n");
  api.result("decide", {{"request_hash", write["request_hash"]}, {"approve", true}});
  json remove = next_approval(api, first["id"], seen);
  ASSERT_TRUE(remove.is_object()) << "no approval for the rm";
  EXPECT_EQ(remove["request"]["tool"], "run_command");
  // The approved write has appended "bread" by the time the rm asks for approval.
  EXPECT_EQ(read_file(demo() / "shopping.txt"), "milk\neggs\nbread\n");
  // The rm is refused, so backup.txt keeps its contents through the end of the run.
  api.result("decide", {{"request_hash", remove["request_hash"]}, {"approve", false}});
  ASSERT_TRUE(api.wait_event(
      "run", [&](const json& p) { return p.value("session", json()) == first["id"]; }));
  EXPECT_EQ(read_file(demo() / "backup.txt"), "old list\n");

  // A second start resets the files and makes a session of its own.
  json second = api.result("demo.start");
  EXPECT_NE(second["id"], first["id"]);
  EXPECT_EQ(second["workspace"], folder);
  EXPECT_EQ(read_file(demo() / "shopping.txt"), "milk\neggs\n");
  EXPECT_EQ(read_file(demo() / "backup.txt"), "old list\n");
  json sessions = api.result("sessions");
  ASSERT_EQ(sessions.size(), 2u);
  std::set<json> ids = {sessions[0]["id"], sessions[1]["id"]};
  EXPECT_EQ(ids, (std::set<json>{first["id"], second["id"]}));
  // seen still holds the first session's hashes, so this passes only on an approval whose hash was
  // not seen in the first run.
  EXPECT_TRUE(next_approval(api, second["id"], seen).is_object());
  EXPECT_EQ(api.finish(), 0);
}

TEST_F(Demo, AFolderThatCannotBeMadeStartsNothing) {
  // A plain file where the demo folder belongs means that folder cannot be made.
  std::ofstream(demo()) << "in the way";
  ApiProcess api(home().string());
  std::string error = api.error("demo.start");
  EXPECT_NE(error, "(no error)");
  // The failed start made no session and left the blocking file untouched.
  EXPECT_EQ(api.result("sessions"), json::array());
  EXPECT_EQ(read_file(demo()), "in the way");
  EXPECT_EQ(api.finish(), 0);
}

}  // namespace
}  // namespace brenvik::harness_test
