/*
 * Tests the demo layout. They check the exact script bytes and that both the JSON reader and the
 * mock provider accept them. They also check that a second run restores edited or deleted files
 * and replaces a link instead of writing through it, and that failures carry the system's text.
 * Each test works in its own fresh temporary folder.
 */
#include "core/onboarding/demo.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/json_reader.h"
#include "core/providers/mock.h"

namespace brenvik::onboarding {
namespace {

namespace fs = std::filesystem;

// Reads the whole file in binary, so line feeds are compared byte for byte.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

class Demo : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place and creates the folder. It returns null on failure.
    std::string pattern = (fs::temp_directory_path() / "brenvik-demo-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    m_root = pattern;
  }
  void TearDown() override {
    // Restores write and search permission first, so remove_all can enter a folder that a test
    // locked.
    chmod(m_root.c_str(), 0700);
    fs::remove_all(m_root);
  }
  fs::path m_root;
};

TEST_F(Demo, ScriptBytes) {
  EXPECT_EQ(
      kDemoScript,
      "[\n"
      " {\"text\": \"I'll look at the note first.\", \"tools\": [{\"name\": \"read_file\", "
      "\"input\": {\"path\": \"shopping.txt\"}}]},\n"
      " {\"text\": \"I'll add bread to the list. You will be asked to approve, because this "
      "changes a file.\",\n"
      "  \"tools\": [{\"name\": \"write_file\", \"input\": {\"path\": \"shopping.txt\", "
      "\"content\": \"milk\\neggs\\nbread\\n\"}}]},\n"
      " {\"text\": \"Now I'd like to delete the old backup. Deleting cannot be undone, so you "
      "decide.\",\n"
      "  \"tools\": [{\"name\": \"run_command\", \"input\": {\"program\": \"rm\", \"args\": "
      "[\"backup.txt\"]}}]},\n"
      " {\"text\": \"Finished. Everything I did, and everything you decided, is in the ledger.\"}\n"
      "]");
  auto script = parse_json(kDemoScript);
  ASSERT_TRUE(script) << script.error().message();
  ASSERT_EQ(script->size(), 4u);
  EXPECT_EQ((*script)[1]["tools"][0]["input"]["content"], "milk\neggs\nbread\n");
  EXPECT_EQ((*script)[2]["tools"][0]["input"]["args"][0], "backup.txt");
  EXPECT_FALSE((*script)[3].contains("tools"));

  // The mock provider replays it: read, write, delete, finish.
  auto steps = providers::parse_script(kDemoScript);
  ASSERT_TRUE(steps) << steps.error().message();
  ASSERT_EQ(steps->size(), 4u);
  EXPECT_EQ((*steps)[0].tools.at(0).name, "read_file");
  EXPECT_EQ((*steps)[1].tools.at(0).name, "write_file");
  EXPECT_EQ((*steps)[2].tools.at(0).name, "run_command");
  EXPECT_TRUE((*steps)[3].tools.empty());
  EXPECT_EQ((*steps)[3].text,
            "Finished. Everything I did, and everything you decided, is in the ledger.");
}

TEST_F(Demo, WritingTwiceStartsFromTheSameFiles) {
  fs::path home = m_root / "nested" / "home";
  auto demo = write_demo_workspace(home);
  ASSERT_TRUE(demo) << demo.error().message();
  EXPECT_EQ(demo->folder, fs::canonical(home / "demo"));
  EXPECT_TRUE(demo->folder.is_absolute());
  EXPECT_EQ(demo->script, home / "demo-script.json");
  EXPECT_EQ(read_file(demo->script), kDemoScript);

  // These edits simulate a finished demo. The second run has to undo them.
  std::ofstream(demo->folder / "shopping.txt") << "milk\neggs\nbread\n";
  fs::remove(demo->folder / "backup.txt");
  // A link put where a demo file goes is replaced, not written through.
  std::ofstream(m_root / "outside.txt") << "keep";
  fs::remove(home / "demo-script.json");
  // Makes the script's path a link to a file outside the data home.
  fs::create_symlink(m_root / "outside.txt", home / "demo-script.json");

  auto again = write_demo_workspace(home);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(read_file(demo->folder / "shopping.txt"), "milk\neggs\n");
  EXPECT_EQ(read_file(demo->folder / "backup.txt"), "old list\n");
  EXPECT_FALSE(fs::is_symlink(home / "demo-script.json"));
  EXPECT_EQ(read_file(home / "demo-script.json"), kDemoScript);
  EXPECT_EQ(read_file(m_root / "outside.txt"), "keep");
  // Only shopping.txt and backup.txt are in the folder. The atomic writes leave no temporary files
  // behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(demo->folder), fs::directory_iterator()), 2);
}

TEST_F(Demo, FailureCarriesTheSystemText) {
  // A plain file named demo blocks the folder, so creating it fails.
  std::ofstream(m_root / "demo") << "a file where the folder goes";
  auto blocked = write_demo_workspace(m_root);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "Not a directory");
  // The permission check would pass for root, so it is skipped there.
  if (geteuid() == 0)
    return;  // root writes anywhere
  fs::create_directories(m_root / "locked");
  // Read and search only: the locked folder can be entered, but nothing can be created in it.
  chmod((m_root / "locked").c_str(), 0500);
  auto denied = write_demo_workspace(m_root / "locked");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(), "Permission denied");
}

}  // namespace
}  // namespace brenvik::onboarding
