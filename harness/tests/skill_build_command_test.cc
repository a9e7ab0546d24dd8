// skill-build and skill-export through the harness: the reports it prints, a build stopped after
// a number of answers, and builds killed at random moments.

#include <signal.h>
#include <sys/stat.h>

#include <random>
#include <thread>

#include "harness/tests/agent_run_support.h"

namespace brenvik::harness_test {
namespace {

namespace fs = std::filesystem;

// The notes are the same for every chapter. The kill test compares each cached notes file against
// this whole text, so a partly written file shows up as a mismatch.
const std::string kNotes = "SUMMARY: The same notes for every chapter.\n## Key ideas\n\n" + [] {
  std::string words;
  for (int k = 0; k < 120; ++k)
    words += "idea" + std::to_string(k) + (k % 12 == 11 ? "\n" : " ");
  return words;
}();

class SkillBuildCommand : public AgentRun {
 protected:
  void SetUp() override {
    AgentRun::SetUp();
    // Ten scripted answers, one for each chapter of the ten-chapter book, each with the same
    // usage.
    json script = json::array();
    for (int k = 0; k < 10; ++k)
      script.push_back({{"text", kNotes}, {"usage", {{"input", 100}, {"output", 20}}}});
    std::ofstream(path("script.json")) << script.dump();
    std::string book = "# Book\n";
    // 1300 words in each chapter, the same length SkillBookTest uses so that no chapter is merged
    // into the one before.
    for (int k = 1; k <= 10; ++k) {
      book += "\n## Chapter " + std::to_string(k) + "\n\n";
      for (int w = 0; w < 1300; ++w)
        book += "w" + std::to_string(w % 89) + " ";
      book += "\n";
    }
    std::ofstream(path("ten.md")) << book;
  }

  // Builder arguments for a skill named `name` from ten.md; `extra` flags go after them.
  std::vector<std::string> words(const std::string& name, std::vector<std::string> extra = {}) {
    std::vector<std::string> out = {
        "skill-build", "--data",       path("data"), "--script", path("script.json"),
        "--document",  path("ten.md"), "--name",     name,       "--mode",
        "study",       "--kind",       "technical"};
    out.insert(out.end(), extra.begin(), extra.end());
    return out;
  }

  // The whole file as bytes; a file that is missing reads as empty.
  static std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(SkillBuildCommand, ReportsThenTheSkillOrTheError) {
  // Stopped after three answers with status 1: one reading line, three chapter reports and the
  // error, five lines in all.
  Output stopped = harness(words("ten", {"--stop-after-calls", "3"}));
  EXPECT_EQ(stopped.status, 1);
  ASSERT_EQ(stopped.lines.size(), 5u);
  EXPECT_EQ(stopped.lines[0],
            (json{{"session", ""}, {"phase", "reading"}, {"chapter", 0}, {"chapters", 0}}));
  // The last report is for chapter 3, so chapter 4 is never started.
  EXPECT_EQ(stopped.lines[3]["chapter"], 3);
  EXPECT_EQ(stopped.lines[4],
            (json{{"error",
                   "stopped before chapter 4 of 10; the notes written so far are kept for another "
                   "try"}}));

  // The full run prints the reading line, ten chapter reports, saving and then the skill's record:
  // 1 + 10 + 1 + 1 = 13 lines.
  Output built = harness(words("ten"));
  EXPECT_EQ(built.status, 0);
  ASSERT_EQ(built.lines.size(), 13u);
  EXPECT_EQ(built.lines[11]["phase"], "saving");
  EXPECT_EQ(built.lines[12]["name"], "ten");
  EXPECT_EQ(built.lines[12]["chapters"].size(), 10u);

  Output exported = harness({"skill-export", "--data", path("data"), "ten", path("ten.zip")});
  EXPECT_EQ(exported.status, 0);
  EXPECT_TRUE(fs::exists(path("ten.zip")));
  // Exporting an unknown skill ends with the error as its last line.
  Output missing = harness({"skill-export", "--data", path("data"), "none", path("none.zip")});
  EXPECT_EQ(missing.lines.back(), (json{{"error", "there is no skill named `none`"}}));
}

TEST_F(SkillBuildCommand, PathsThatAreNotFilesAreRefusedAndExportsReplaceNothing) {
  ASSERT_EQ(harness(words("ten")).status, 0);

  // Never written through a link or over a file that is there.
  std::ofstream(path("victim.txt")) << "system file";
  fs::create_symlink(path("victim.txt"), path("link.zip"));
  // Export refuses link.zip as an existing name, so the link stays in place and victim.txt keeps
  // its text.
  Output through = harness({"skill-export", "--data", path("data"), "ten", path("link.zip")});
  EXPECT_EQ(through.status, 1);
  EXPECT_EQ(through.lines.back(),
            (json{{"error", path("link.zip") + " already exists; choose another name"}}));
  EXPECT_EQ(read(path("victim.txt")), "system file");
  EXPECT_TRUE(fs::is_symlink(path("link.zip")));

  // A FIFO or a device is refused at once, never waited on or read without end.
  ASSERT_EQ(::mkfifo(path("fifo.md").c_str(), 0600), 0);
  struct Case {
    std::vector<std::string> words;
    std::string error;
  };
  // A FIFO or /dev/zero given as the document, script or config fails at once with "not a regular
  // file". Given as an export target, the FIFO is simply a name that already exists.
  const Case cases[] = {
      {{"skill-build", "--data", path("data"), "--script", path("script.json"), "--document",
        path("fifo.md"), "--name", "fifo", "--mode", "study", "--kind", "technical"},
       "cannot read " + path("fifo.md") + ": not a regular file"},
      {{"skill-export", "--data", path("data"), "ten", path("fifo.md")},
       path("fifo.md") + " already exists; choose another name"},
      {{"skill-build", "--data", path("data"), "--script", "/dev/zero", "--document",
        path("ten.md"), "--name", "zero", "--mode", "study", "--kind", "technical"},
       "cannot read /dev/zero: not a regular file"},
      {{"agent-run", "--data", path("data"), "--script", "/dev/zero", "--workspace", path("work"),
        "--message", "go"},
       "cannot read /dev/zero: not a regular file"},
      {{"mcp-list", "--config", "/dev/zero"}, "cannot read /dev/zero: not a regular file"},
  };
  for (const Case& c : cases) {
    Output out = harness(c.words);
    EXPECT_EQ(out.status, 1) << c.words[0];
    ASSERT_FALSE(out.lines.empty()) << c.words[0];
    EXPECT_EQ(out.lines.back(), (json{{"error", c.error}})) << c.words[0];
  }

  // A FIFO in place of prices.json in the data home makes even a normal build fail.
  ASSERT_EQ(::mkfifo(path("data/prices.json").c_str(), 0600), 0);
  Output prices = harness(words("priced"));
  EXPECT_EQ(prices.status, 1);
  EXPECT_EQ(prices.lines.back(), (json{{"error", "cannot read prices.json: not a regular file"}}));
}

TEST_F(SkillBuildCommand, BuildsKilledAtRandomLeaveOnlyWholeNotes) {
  // A fresh seed on every run, shown with any failure so that the same kill moments can be
  // replayed.
  std::random_device device;
  const unsigned seed = device();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  // Each kill comes 50 to 1500 ms after the start, so the build is stopped at different points
  // from round to round.
  std::uniform_int_distribution<int> moment(50, 1500);
  const fs::path cache = fs::path(path("data")) / "skills" / ".cache";
  for (int round = 0; round < 6; ++round) {
    std::vector<std::string> argv_words = words("killed", {"--word-delay-ms", "1"});
    // execv needs the program's path as argv[0] and a null-terminated array of pointers into
    // argv_words, which must still exist when the call is made.
    argv_words.insert(argv_words.begin(), BRENVIK_HARNESS);
    std::vector<char*> argv;
    for (auto& word : argv_words)
      argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child sends its output to /dev/null; _exit(127) is reached only if execv fails, and it
    // skips the test process's exit handlers.
    if (pid == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(moment(random)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::error_code ec;
    // The error code keeps a missing cache folder, from a kill before any notes were written, from
    // throwing. Every .md file that is there must hold the whole notes.
    for (const auto& entry : fs::directory_iterator(cache, ec)) {
      if (entry.path().extension() == ".md") {
        EXPECT_EQ(read(entry.path()), kNotes) << entry.path();
      }
    }
    // A build that finished before its kill leaves a skill named killed; removing it lets the next
    // round build under the same name.
    fs::remove_all(fs::path(path("data")) / "skills" / "killed", ec);  // a build that finished
  }
  // After all the killed rounds, a build on the same data home must still succeed.
  Output built = harness(words("whole"));
  ASSERT_EQ(built.status, 0) << built.lines.back();
  const fs::path folder = fs::path(path("data")) / "skills" / "whole";
  for (int k = 1; k <= 10; ++k) {
    char file[64];
    // Chapter files are numbered with two digits, as in chapters/01-chapter-1.md through
    // chapters/10-chapter-10.md.
    std::snprintf(file, sizeof file, "chapters/%02d-chapter-%d.md", k, k);
    // Each file is the chapter's heading followed by the notes from "## Key" on; the SUMMARY line
    // is not part of it.
    EXPECT_EQ(read(folder / file),
              "# Chapter " + std::to_string(k) + "\n\n" + kNotes.substr(kNotes.find("## Key")));
  }
}

}  // namespace
}  // namespace brenvik::harness_test
