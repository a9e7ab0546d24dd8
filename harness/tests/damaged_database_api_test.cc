// A brenvik.db that is empty or a link beside an existing device.key: `brenvik-harness api`
// refuses to start and creates nothing; a missing database beside the key still starts.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>

#include "harness/tests/api_process.h"

namespace brenvik::harness_test {
namespace {

namespace fs = std::filesystem;

std::set<std::string> entries_of(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    if (entry.is_symlink())
      name += " -> " + fs::read_symlink(entry.path()).string();
    names.insert(name);
  }
  return names;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(DamagedDatabase, AnEmptyOrLinkedDatabaseBesideAKeyStopsTheStart) {
  TempFolder tmp;
  const fs::path first = tmp.path() / "first";
  std::string device_key;
  {
    ApiProcess api(first.string());
    device_key = api.result("status")["device_key"];
    ASSERT_EQ(api.finish(), 0);
  }
  const std::string key = read_text(first / "device.key");
  ASSERT_EQ(key.size(), 64u);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"zero bytes", [](const fs::path& db) { std::ofstream(db) << ""; }},
      {"dangling link",
       [&](const fs::path& db) { fs::create_symlink(tmp.path() / "outside.db", db); }},
      {"link to a real file",
       [&](const fs::path& db) { fs::create_symlink(first / "brenvik.db", db); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path home = tmp.path() / c.name;
    fs::create_directories(home);
    std::ofstream(home / "device.key") << key;
    c.make(home / "brenvik.db");
    const std::set<std::string> before = entries_of(home);
    ApiProcess api(home.string());
    EXPECT_EQ(api.finish(), 1);
    std::vector<json> lines = api.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], (json{{"error", (home / "brenvik.db").string() +
                                            " is empty (or a link); move it away to start a "
                                            "new record"}}));
    EXPECT_EQ(entries_of(home), before);
    EXPECT_FALSE(fs::exists(tmp.path() / "outside.db"));
  }
  // A missing database beside the key starts a new record with that key.
  const fs::path fresh = tmp.path() / "missing";
  fs::create_directories(fresh);
  std::ofstream(fresh / "device.key") << key;
  ApiProcess api(fresh.string());
  EXPECT_EQ(api.result("status")["device_key"], device_key);
  EXPECT_EQ(api.finish(), 0);
  EXPECT_TRUE(fs::is_regular_file(fresh / "brenvik.db"));
}

}  // namespace
}  // namespace brenvik::harness_test
