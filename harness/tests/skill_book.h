#pragma once

// What the skill tests share: a data home whose model is the mock, and a three-chapter book in
// Markdown (and as DOCX, made by pandoc on first use) with the mock's notes for each chapter.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "harness/tests/api_process.h"
#include "harness/tests/files.h"

namespace brenvik::harness_test {

constexpr int kChapters = 3;

// Notes for one chapter, as the model would write them.
inline json notes_step(int chapter) {
  return {{"text", "SUMMARY: What chapter " + std::to_string(chapter) +
                       " teaches.\n## Key ideas\n\nThe notes of chapter " +
                       std::to_string(chapter) + "."},
          {"usage", {{"input", 1000}, {"output", 200}}}};
}

// The mock's notes for every chapter of the book, in order.
inline json book_notes() {
  json steps = json::array();
  for (int k = 1; k <= kChapters; ++k)
    steps.push_back(notes_step(k));
  return steps;
}

class SkillBookTest : public ::testing::Test {
 protected:
  // `word` (if any) stands in chapter 2 after its eighth word.
  explicit SkillBookTest(const std::string& word = "") {
    std::filesystem::create_directories(home());
    for (const char* name :
         {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "BRENVIK_OPENAI_API_KEY", "BRENVIK_GRAPHIFY"})
      ::unsetenv(name);
    configure({{"provider", "mock"}, {"model", "mock"}});
    std::string book = "# Field Guide\n";
    for (int k = 1; k <= kChapters; ++k) {
      book += "\n## Chapter " + std::to_string(k) + "\n\n";
      // Long enough that no chapter is merged into the one before.
      for (int w = 0; w < 1300; ++w)
        book += "w" + std::to_string(w % 89) +
                (k == 2 && w == 7 && !word.empty() ? " " + word + " " : " ");
      book += "\n";
    }
    write_text(book_md(), book);
    write_text(script_path(), book_notes().dump());
  }

  std::filesystem::path dir() const { return m_tmp.path(); }
  std::filesystem::path home() const { return dir() / "home"; }
  std::filesystem::path book_md() const { return dir() / "book.md"; }
  std::filesystem::path script_path() const { return dir() / "mock.json"; }

  void configure(const json& config) { write_text(home() / "config.json", config.dump()); }

  std::filesystem::path book_docx() {
    std::filesystem::path docx = dir() / "book.docx";
    if (!std::filesystem::exists(docx)) {
      std::string command = "pandoc '" + book_md().string() + "' -o '" + docx.string() + "'";
      EXPECT_EQ(std::system(command.c_str()), 0) << command;
    }
    return docx;
  }

  TempFolder m_tmp;
};

}  // namespace brenvik::harness_test
