// `brenvik-harness methods` against the page's own list of the core's methods
// (ui/src/transport/methods.ts, interface CoreMethods): neither may name a method the other lacks.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "harness/tests/harness_run.h"

namespace brenvik::harness_test {
namespace {

// The member names of `export interface CoreMethods { ... }`: each member starts a line indented
// by two spaces, its name bare or in single quotes.
std::vector<std::string> page_methods(const std::string& text) {
  std::vector<std::string> names;
  std::istringstream in(text);
  bool inside = false;
  const std::regex member(R"(^  '?([A-Za-z_.]+)'?: )");
  for (std::string line; std::getline(in, line);) {
    if (!inside) {
      inside = line.starts_with("export interface CoreMethods {");
      continue;
    }
    if (line.starts_with("}"))
      break;
    std::smatch m;
    if (std::regex_search(line, m, member))
      names.push_back(m[1]);
  }
  return names;
}

TEST(MethodsCommand, PrintsTheDispatcherTableAndThePageListsTheSameNames) {
  auto run = run_in_shell("methods");
  ASSERT_EQ(run.status, 0) << run.out;
  auto core = nlohmann::json::parse(run.out).get<std::vector<std::string>>();
  EXPECT_EQ(core.size(), 55u);
  EXPECT_EQ(std::set<std::string>(core.begin(), core.end()).size(), core.size());

  std::ifstream file(BRENVIK_UI_METHODS);
  ASSERT_TRUE(file) << BRENVIK_UI_METHODS;
  std::stringstream text;
  text << file.rdbuf();
  auto page = page_methods(text.str());

  std::set<std::string> core_set(core.begin(), core.end());
  std::set<std::string> page_set(page.begin(), page.end());
  for (const auto& name : core_set)
    EXPECT_TRUE(page_set.contains(name)) << "the page lacks " << name;
  for (const auto& name : page_set)
    EXPECT_TRUE(core_set.contains(name)) << "the core lacks " << name;
  EXPECT_EQ(page.size(), page_set.size());
}

TEST(MethodsCommand, RefusesWords) {
  auto run = run_in_shell("methods extra");
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.out.starts_with("{\"error\":")) << run.out;
}

}  // namespace
}  // namespace brenvik::harness_test
