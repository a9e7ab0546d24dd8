#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

struct Run {
  int status;
  std::string out;
};

Run run(const std::string& args) {
  std::string command = std::string(BRENVIK_HARNESS) + " " + args + " 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  std::array<char, 4096> buffer{};
  size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
    out.append(buffer.data(), n);
  int status = ::pclose(pipe);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(Harness, HelpListsCommandsAndUnknownCommandIsAnError) {
  auto help = run("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("usage: brenvik-harness"), std::string::npos);

  auto unknown = run("no-such-command");
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(nlohmann::json::parse(unknown.out),
            (nlohmann::json{{"error", "unknown command `no-such-command`"}}));
}

}  // namespace

namespace {

TEST(HarnessTool, WriteThenUndoThroughTheStore) {
  char pattern[] = "/tmp/brenvik-harness-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::filesystem::path root = std::filesystem::canonical(pattern);
  const std::string data = (root / "data").string();
  const std::string workspace = (root / "ws").string();
  std::filesystem::create_directories(workspace);

  auto wrote = run("tool --data " + data + " --workspace " + workspace +
                   R"( write_file '{"path":"a.txt","content":"hi"}')");
  ASSERT_EQ(wrote.status, 0) << wrote.out;
  auto written = nlohmann::json::parse(wrote.out);
  EXPECT_EQ(written["outcome"],
            (nlohmann::json{{"result", "Wrote 2 bytes to " + workspace + "/a.txt"},
                            {"ok", true},
                            {"undo_path", workspace + "/a.txt"},
                            {"undo_blob", "absent"},
                            {"taint_source", nullptr},
                            {"sandbox", nullptr}}));
  EXPECT_EQ(::access((data + "/device.key").c_str(), F_OK), 0);

  auto failed = run("tool --data " + data + " --workspace " + workspace +
                    R"( read_file '{"path":"missing"}')");
  ASSERT_EQ(failed.status, 0);
  EXPECT_EQ(nlohmann::json::parse(failed.out)["outcome"]["ok"], false);

  const std::string call = written["call_id"];
  auto undone = run("undo --data " + data + " " + call);
  ASSERT_EQ(undone.status, 0) << undone.out;
  EXPECT_EQ(
      nlohmann::json::parse(undone.out),
      (nlohmann::json{{"result", workspace + "/a.txt: file removed (it did not exist before)"}}));
  EXPECT_FALSE(std::filesystem::exists(workspace + "/a.txt"));
  auto again = run("undo --data " + data + " " + call + " --force");
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(nlohmann::json::parse(again.out),
            (nlohmann::json{{"error", "call " + call + " was already undone"}}));
  std::filesystem::remove_all(root);
}

}  // namespace
