/*
 * Runs the harness's `read-document` command on files in a fresh folder and checks the JSON it
 * prints. A Markdown file comes back as one chapter, a missing file as a message with status 1,
 * and a PDF made from a text file by headless LibreOffice as text titled by the file's stem. Each
 * test gets its own folder from mkdtemp, removed with all it holds in TearDown.
 */
#include <stdlib.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "harness/tests/harness_run.h"

namespace {

struct Run {
  int status;
  nlohmann::json out;
};

Run read_document(const std::string& file) {
  // The path goes in single quotes so the shell passes it as one word. Success and refusal both
  // print JSON, so parse throws on any other output.
  auto run = brenvik::harness_test::run_in_shell("read-document '" + file + "'");
  return {run.status, nlohmann::json::parse(run.out)};
}

class ReadDocumentCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "brenvik-read-XXXXXX").string();
    // mkdtemp fills in the XXXXXX inside the string itself, so pattern then names the folder it
    // made.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    m_dir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(m_dir); }

  std::string write(const std::string& name, const std::string& text) {
    std::ofstream(m_dir / name) << text;
    return (m_dir / name).string();
  }

  std::filesystem::path m_dir;
};

TEST_F(ReadDocumentCommand, PrintsTheDocumentOrTheMessage) {
  auto md = read_document(write("notes.md", "# Notes\n\nSome words."));
  EXPECT_EQ(md.status, 0);
  EXPECT_EQ(md.out, nlohmann::json::parse(R"({"kind": "markdown", "title": "Notes", "notes": [],
      "chapters": [{"title": "Notes", "text": "# Notes\n\nSome words."}]})"));

  auto missing = read_document((m_dir / "gone.txt").string());
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out["error"],
            "The file " + (m_dir / "gone.txt").string() + " could not be found or opened.");
}

// The harness is its own PDF child, confined by its own sandbox helper where the kernel allows.
TEST_F(ReadDocumentCommand, ReadsAPdfThroughItsChild) {
  std::string words;
  for (int i = 0; i < 40; ++i)
    words += "Line " + std::to_string(i) + " of the report about rivers.\n";
  write("report.txt", words);
  // A profile inside the test folder keeps soffice off the user's own profile and is removed with
  // the folder.
  std::string profile = "file://" + (m_dir / "profile").string();
  std::string convert = "cd '" + m_dir.string() + "' && soffice -env:UserInstallation=" + profile +
                        " --headless --convert-to pdf report.txt >/dev/null 2>&1";
  ASSERT_EQ(std::system(convert.c_str()), 0);
  auto pdf = read_document((m_dir / "report.pdf").string());
  ASSERT_EQ(pdf.status, 0) << pdf.out.dump();
  EXPECT_EQ(pdf.out["kind"], "pdf");
  EXPECT_EQ(pdf.out["title"], "report");
  EXPECT_NE(pdf.out["chapters"][0]["text"].get<std::string>().find("Line 39 of the report"),
            std::string::npos);
}

}  // namespace
