#pragma once

// A data home with a real store, and a way to lay out skill folders by hand.

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/skills/skill.h"
#include "store/ledger_reads.h"
#include "store/tests/test_store.h"

namespace brenvik::skills::testing {

namespace fs = std::filesystem;

// Runs a command and gives its standard output.
inline std::string output_of(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe)
    return out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
    out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

class SkillsTest : public brenvik::testing::StoreFilesTest {
 protected:
  void SetUp() override {
    StoreFilesTest::SetUp();
    m_home = fs::canonical(m_dir.path()) / "home";
    fs::create_directories(m_home);
  }

  // A skill of `chapters` chapters whose files hold "chapter k" and whose index is "index".
  Skill make_skill(std::string_view name, size_t chapters, bool active = true) {
    Skill skill;
    skill.name = std::string(name);
    skill.title = "Title of " + skill.name;
    skill.source = skill.name + ".md";
    skill.source_sha256 = std::string(64, 'a');
    skill.mode = "study";
    skill.kind = "technical";
    skill.created_at = 1700000000000;
    skill.active = active;
    fs::path folder = skill_folder(m_home, name);
    for (size_t k = 1; k <= chapters; ++k) {
      char file[64];
      std::snprintf(file, sizeof file, "chapters/%02zu-part-%zu.md", k, k);
      skill.chapters.push_back({"Part " + std::to_string(k), file});
      write(folder / file, "chapter " + std::to_string(k) + "\n");
    }
    write(folder / "SKILL.md", "index of " + skill.name + "\n");
    auto written = write_skill_json(folder, skill);
    EXPECT_TRUE(written) << written.error().message();
    return skill;
  }

  size_t events_of_kind(std::string_view kind) {
    auto events = events_since(store(), std::nullopt, 0);
    EXPECT_TRUE(events);
    size_t count = 0;
    for (const auto& event : *events)
      count += event.kind == kind;
    return count;
  }

  fs::path m_home;
};

}  // namespace brenvik::skills::testing
