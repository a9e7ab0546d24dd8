// `brenvik-harness assets`: one JSON line per request path, as the window would be served.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "harness/tests/harness_run.h"

namespace brenvik::harness_test {
namespace {

// Each newline-separated line of the output is parsed as its own JSON document, so a line that is
// not valid JSON throws and fails the test.
std::vector<nlohmann::json> lines_of(const std::string& out) {
  std::vector<nlohmann::json> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    lines.push_back(nlohmann::json::parse(line));
  return lines;
}

TEST(AssetsCommand, OneLinePerPathWithEntryTypeAndPolicy) {
  auto run = run_in_shell("assets / /settings /licenses/space-grotesk-OFL.txt");
  ASSERT_EQ(run.status, 0) << run.out;
  auto lines = lines_of(run.out);
  ASSERT_EQ(lines.size(), 3u) << run.out;
  EXPECT_EQ(lines[0]["path"], "/");
  EXPECT_EQ(lines[1]["path"], "/settings");
  for (int i : {0, 1}) {
    EXPECT_EQ(lines[i]["entry"], "/index.html");
    EXPECT_EQ(lines[i]["type"], "text/html");
    EXPECT_TRUE(lines[i]["policy"].get<std::string>().starts_with("default-src 'self'; "));
    EXPECT_EQ(lines[i]["sha256"], lines[0]["sha256"]);
  }
  EXPECT_EQ(lines[2]["entry"], "/licenses/space-grotesk-OFL.txt");
  EXPECT_EQ(lines[2]["type"], "text/plain");
  // A plain-text entry is served without a content policy, which shows as JSON null.
  EXPECT_TRUE(lines[2]["policy"].is_null());
  for (const auto& line : lines) {
    // Six keys per line: path, entry, type, policy, size and sha256; sha256 is 64 characters of
    // hex.
    EXPECT_EQ(line.size(), 6u) << line;
    EXPECT_GT(line["size"].get<size_t>(), 0u);
    EXPECT_EQ(line["sha256"].get<std::string>().size(), 64u);
  }
}

TEST(AssetsCommand, WithoutPathsListsTheWholeTable) {
  auto run = run_in_shell("assets");
  ASSERT_EQ(run.status, 0);
  auto lines = lines_of(run.out);
  ASSERT_GE(lines.size(), 4u);
  // Without paths, each table entry is listed under its own path, so every line's path equals its
  // entry.
  for (const auto& line : lines)
    EXPECT_EQ(line["path"], line["entry"]) << line;
}

}  // namespace
}  // namespace brenvik::harness_test
