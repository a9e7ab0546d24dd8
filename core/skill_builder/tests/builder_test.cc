/*
 * Tests the builder end to end against a real store and on-disk documents, using the scripted mock
 * provider, sometimes behind a counter that can request a stop at a chosen call. They check
 * chapter merging, the exact files and events of a build, resuming from the chapter cache after a
 * stop, failures and what they leave behind, how notes are split, and spending limits. Each build
 * goes through the fixture's build(), which clears and collects the progress reports.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/json_reader.h"
#include "core/skill_builder/tests/builder_fixture.h"
#include "core/skills/skill_store.h"
#include "store/append.h"
#include "store/ledger_reads.h"
#include "store/sessions.h"

namespace brenvik::skills {
namespace {

using testing::BuilderTest;
using testing::CountingProvider;
using testing::FixedProvider;
using testing::output_of;
namespace fs = std::filesystem;

// Golden files and sample documents are read from the source tree, not the build directory.
const fs::path kTestData = fs::path(BRENVIK_SOURCE_DIR) / "core/skill_builder/tests";

// Compares with a golden file; BRENVIK_WRITE_GOLDEN=1 writes it instead.
void expect_golden(const std::string& actual, const fs::path& golden) {
  // When the variable is set, the actual text becomes the new golden file and nothing is compared.
  if (std::getenv("BRENVIK_WRITE_GOLDEN")) {
    fs::create_directories(golden.parent_path());
    std::ofstream(golden, std::ios::binary) << actual;
    return;
  }
  std::ifstream in(golden, std::ios::binary);
  EXPECT_EQ(actual, std::string(std::istreambuf_iterator<char>(in), {})) << golden;
}

// Each case is traced through the merge rule. {1000, 2000, 9500} gives "A to B" and "C", because
// about 3000 + 9500 exceeds 12000. {5000, 3000, 5000} gives "A" and "B to C", because A is not
// under 4000 while B is, and B+C is about 8000.
TEST_F(BuilderTest, MergingShortChapters) {
  struct Case {
    std::vector<std::pair<std::string, size_t>> sections;
    std::vector<std::string> titles;
  };
  const std::vector<Case> cases = {
      {{{"A", 3000}, {"B", 3000}, {"C", 3000}, {"D", 5000}}, {"A to B", "C to D"}},
      {{{"A", 1000}, {"B", 1000}, {"C", 1000}}, {"A to C"}},
      {{{"A", 1000}, {"B", 2000}, {"C", 9500}}, {"A to B", "C"}},
      {{{"A", 5000}, {"B", 3000}, {"C", 5000}}, {"A", "B to C"}},
  };
  for (const Case& c : cases) {
    auto document = read_document_chapters(make_book("merge.md", c.sections).string());
    ASSERT_TRUE(document) << document.error().message();
    std::vector<std::string> titles;
    for (const auto& chapter : document->chapters)
      titles.push_back(chapter.title);
    EXPECT_EQ(titles, c.titles);
    EXPECT_EQ(document->title, "Book");
  }
  auto abc =
      read_document_chapters(make_book("abc.md", {{"A", 1000}, {"B", 1000}, {"C", 1000}}).string());
  ASSERT_TRUE(abc);
  const std::string& text = abc->chapters[0].text;
  // The joined chapters appear inside the first chapter's text under their own "## " headings,
  // each followed by its body.
  EXPECT_NE(text.find("\n\n## B\n\nw0 w1"), std::string::npos);
  EXPECT_NE(text.find("\n\n## C\n\nw0 w1"), std::string::npos);
}

TEST_F(BuilderTest, RealDocumentsGiveTheGoldenSkill) {
  const fs::path md = m_dir.path() / "guide.md";
  fs::copy_file(kTestData / "testdata/guide.md", md);
  const fs::path docx = m_dir.path() / "guide.docx";
  // Builds a .docx from the same Markdown with pandoc, which must be installed, so both readers
  // are checked against golden files.
  ASSERT_EQ(std::system(("pandoc '" + md.string() + "' --metadata title='Field Guide' -o '" +
                         docx.string() + "'")
                            .c_str()),
            0);
  for (const auto& [document, name] :
       {std::pair{md, std::string("guide-md")}, std::pair{docx, std::string("guide-docx")}}) {
    SCOPED_TRACE(name);
    providers::ScriptStep step;
    // The leading spaces and line feed before "SUMMARY:" and the trailing white space test how
    // notes are split into summary and body.
    step.text =
        "\n  SUMMARY:  A walk past a river, a mountain and a little program.\n\n## Key ideas\n\n"
        "- The Ebro is 910 long.\n- Steps are counted.\n\n## Terms\n\n| Río | Largo |\n"
        "|---|---|\n| Tajo | 1007 |\n  \n";
    step.usage = JsonValue::parse(R"({"input": 1200, "output": 80})");
    providers::MockProvider mock({step}, 0);
    CountingProvider provider(mock);
    auto skill =
        build(provider, document, {name, "reference", "prose", "the rivers\tand their lengths"});
    ASSERT_TRUE(skill) << skill.error().message();
    ASSERT_EQ(provider.calls, 1);
    const providers::ChatRequest& asked = provider.requests[0];
    EXPECT_EQ(asked.model, "mock-model");
    EXPECT_EQ(asked.system,
              chapter_instructions({"", "reference", "prose", "the rivers\tand their lengths"}));
    EXPECT_EQ(asked.max_tokens, 4000u);
    EXPECT_TRUE(asked.tools.empty());

    const fs::path folder = skill_folder(m_home, name);
    const std::string golden = document.extension() == ".md" ? "md" : "docx";
    expect_golden(read(folder / "SKILL.md"), kTestData / "golden" / golden / "SKILL.md");
    ASSERT_EQ(skill->chapters.size(), 1u);
    expect_golden(read(folder / skill->chapters[0].file), kTestData / "golden" / "chapter.md");
    Skill normal = *skill;
    // The time and hash vary between runs and copies, so they are cleared before the record is
    // compared with the golden skill.json.
    normal.created_at = 0;
    normal.source_sha256 = "";
    expect_golden(skill_json_text(normal), kTestData / "golden" / golden / "skill.json");
    EXPECT_EQ(load_skill(m_home, name), *skill);
    EXPECT_FALSE(fs::exists(skills_root(m_home) / (".building-" + name)));
    // The recorded hash is that of the file's bytes as sha256sum sees them, for the .docx as well
    // as the Markdown.
    EXPECT_EQ(skill->source_sha256,
              output_of("sha256sum '" + document.string() + "'").substr(0, 64));

    ASSERT_EQ(reports.size(), 3u);
    const std::string session = reports[1].session;
    EXPECT_EQ(reports[0], (SkillProgress{"", "reading", 0, 0}));
    EXPECT_EQ(reports[1], (SkillProgress{session, "distilling", 1, 1}));
    EXPECT_EQ(reports[2], (SkillProgress{session, "saving", 1, 1}));

    auto row = get_session(store(), session);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->title, "Skill " + name + " from " + document.filename().string());
    EXPECT_EQ(row->workspace, skills_root(m_home).string());
    EXPECT_EQ(row->mode, "read_only");
    EXPECT_EQ(row->provider, "mock");
    EXPECT_EQ(row->model, "mock-model");

    auto events = events_since(store(), session, 0);
    ASSERT_TRUE(events);
    std::vector<std::string> kinds;
    for (const auto& event : *events)
      kinds.push_back(event.kind);
    // One cached-nothing build leaves exactly these four events, in this order.
    EXPECT_EQ(kinds, (std::vector<std::string>{"session.started", "msg.user", "model.response",
                                               "skill.added"}));
    const auto& user = (*events)[1];
    EXPECT_EQ(user.actor, "human");
    EXPECT_EQ(get_blob(store(), user.data["content"].get<std::string>()),
              "Distil " + document.filename().string() + " into the skill `" + name +
                  "` (reference, prose).");
    const auto& response = (*events)[2];
    EXPECT_EQ(response.actor, "agent");
    EXPECT_EQ(response.data["input_tokens"], 1200);
    EXPECT_EQ(response.data["output_tokens"], 80);
    EXPECT_EQ(response.data["cost"]["source"], "calculated");
    // 1200 input tokens at 3.00 and 80 output tokens at 15.00 give 3600 + 1200 in millionths of
    // the currency.
    EXPECT_EQ(response.data["cost"]["total"], 3600 + 1200);
    const auto& added = (*events)[3];
    EXPECT_EQ(added.actor, "human");
    EXPECT_EQ(
        added.data,
        (JsonValue{
            {"name", name},
            {"source", document.filename().string()},
            {"source_sha256", skill->source_sha256},
            {"chapters", 1},
            {"mode", "reference"},
            {"kind", "prose"},
            {"index_sha256",
             output_of("sha256sum '" + (folder / "SKILL.md").string() + "'").substr(0, 64)}}));
  }
  // Every event appended by both builds must still verify as a ledger.
  EXPECT_TRUE(verify_ledger(store()));
}

// Ten chapters of about 4,500 bytes: none merges.
std::vector<std::pair<std::string, size_t>> ten_chapters() {
  std::vector<std::pair<std::string, size_t>> sections;
  // At 4500 bytes each chapter is never under 4000, so none merges and each needs its own call.
  for (int k = 1; k <= 10; ++k)
    sections.push_back({"Chapter " + std::to_string(k), 4500});
  return sections;
}

std::vector<uint64_t> distilled(const std::vector<SkillProgress>& reports) {
  std::vector<uint64_t> chapters;
  for (const SkillProgress& report : reports)
    if (report.phase == "distilling")
      chapters.push_back(report.chapter);
  return chapters;
}

size_t cache_files(const fs::path& home) {
  size_t count = 0;
  std::error_code ec;
  // A missing cache directory sets ec and counts as zero files; anything that is not .md fails the
  // check.
  for (const auto& entry : fs::directory_iterator(home / "skills" / ".cache", ec)) {
    EXPECT_TRUE(entry.path().extension() == ".md") << entry.path();
    ++count;
  }
  return count;
}

// In "before", the stop is requested once the third answer is in, so chapter 3 is cached and the
// loop stops before chapter 4. In "during", the stop is requested as the fourth call starts; the
// mock's word delay keeps that call running, so the race ends it as cancelled and chapter 4 is
// never cached. Either way three cache files stay and no folder is written.
TEST_F(BuilderTest, AStoppedBuildIsFinishedFromTheCache) {
  const fs::path book = make_book("ten.md", ten_chapters());
  const std::vector<uint64_t> all = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  struct Case {
    std::string what;
    uint64_t word_delay;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"before", 0,
       "stopped before chapter 4 of 10; the notes written so far are kept for another try"},
      {"during", 5,
       "stopped during chapter 4 of 10; the notes written so far are kept for another try"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    // The whole skills tree, cache included, is removed so each case starts cold.
    fs::remove_all(m_home / "skills", ec);
    providers::MockProvider mock(notes_steps(10), c.word_delay);
    CountingProvider provider(mock);
    std::stop_source stop;
    // Before: the stop comes with the third answer. During: as the fourth call starts.
    (c.word_delay == 0 ? provider.after : provider.before) = [&](int call) {
      if (call == (c.word_delay == 0 ? 3 : 4))
        stop.request_stop();
    };
    auto stopped = build(provider, book, {"first", "study", "technical", ""}, stop.get_token());
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message(), c.message);
    EXPECT_EQ(cache_files(m_home), 3u);
    EXPECT_FALSE(fs::exists(skill_folder(m_home, "first")));
    const std::vector<uint64_t> reached =
        c.word_delay == 0 ? std::vector<uint64_t>{1, 2, 3} : std::vector<uint64_t>{1, 2, 3, 4};
    EXPECT_EQ(distilled(reports), reached);

    providers::MockProvider again_mock(notes_steps(10, "Again"), 0);
    CountingProvider again(again_mock);
    // Same mode, kind, focus, model and text give the same keys, so chapters 1 to 3 come from the
    // cache. The new mock numbers its answers from 1, which is why chapter 4 reads "Again 1" and
    // "idea 1".
    auto skill = build(again, book, {"second", "study", "technical", ""});
    ASSERT_TRUE(skill) << skill.error().message();
    EXPECT_EQ(again.calls, 7);  // chapters 4 to 10
    EXPECT_EQ(distilled(reports), all);
    EXPECT_EQ(cache_files(m_home), 10u);
    // The cached chapters keep the notes of the first build.
    EXPECT_EQ(read(skill_folder(m_home, "second") / skill->chapters[2].file),
              "# Chapter 3\n\n## Key ideas\n\n- idea 3\n");
    EXPECT_EQ(read(skill_folder(m_home, "second") / skill->chapters[3].file),
              "# Chapter 4\n\n## Key ideas\n\n- idea 1\n");
    EXPECT_NE(read(skill_folder(m_home, "second") / "SKILL.md")
                  .find("3. **Chapter 3**: Notes 3.\n4. **Chapter 4**: Again 1.\n"),
              std::string::npos);
  }

  // Another focus changes every key: all ten are asked again.
  providers::MockProvider mock(notes_steps(10), 0);
  CountingProvider provider(mock);
  // Focus "joins" changes every key, so all ten chapters go to the model again.
  ASSERT_TRUE(build(provider, book, {"third", "study", "technical", "joins"}));
  EXPECT_EQ(provider.calls, 10);
  // The same settings under a third name: nothing is asked.
  providers::MockProvider none_mock({}, 0);
  CountingProvider none(none_mock);
  // The fourth build matches an earlier build's settings, so all ten are cached. A mock with no
  // steps would fail if it were asked, yet progress still lists every chapter.
  ASSERT_TRUE(build(none, book, {"fourth", "study", "technical", ""}));
  EXPECT_EQ(none.calls, 0);
  EXPECT_EQ(distilled(reports), all);
}

TEST_F(BuilderTest, FailuresAndWhatStays) {
  const fs::path two = make_book("two.md", {{"One", 4500}, {"Two", 4500}});
  std::vector<std::pair<std::string, size_t>> many;
  // At 4100 bytes no chapter merges, so 301 sections give 301 chapters, and dropping one gives
  // exactly 300.
  for (int k = 1; k <= 301; ++k)
    many.push_back({"C" + std::to_string(k), 4100});
  const fs::path too_many = make_book("many.md", many);
  many.pop_back();
  const fs::path enough = make_book("enough.md", many);
  make_skill("taken", 1);
  write(m_dir.path() / "bad.pdf", "not a pdf at all");

  providers::ScriptStep failing;
  failing.fail = std::string(500, 'e');
  providers::ScriptStep blank;
  blank.text = " \n\t ";

  struct Case {
    std::string what;
    SkillRequest request;
    fs::path document;
    std::vector<providers::ScriptStep> steps;  // for the mock, unless `provider` is set
    std::string message;
    std::vector<std::string> kinds;  // the build session's events; none: no session made
    size_t reports;
  };
  auto steps_then = [](std::vector<providers::ScriptStep> first, providers::ScriptStep last) {
    first.push_back(std::move(last));
    return first;
  };
  const std::vector<Case> cases = {
      {"bad name",
       {"Bad", "study", "prose", ""},
       two,
       {},
       "a skill's name is 1 to 40 lowercase letters, digits or hyphens, such as `ddia` (got `Bad`)",
       {},
       0},
      {"mode",
       {"x", "learn", "prose", ""},
       two,
       {},
       "the mode is one of: study, reference (got `learn`)",
       {},
       0},
      {"kind",
       {"x", "study", "poetry", ""},
       two,
       {},
       "the kind of document is one of: technical, prose (got `poetry`)",
       {},
       0},
      {"taken",
       {"taken", "study", "prose", ""},
       two,
       {},
       "there is already a skill named `taken`; remove it first or choose another name",
       {},
       0},
      {"missing",
       {"x", "study", "prose", ""},
       m_dir.path() / "nope.md",
       {},
       "cannot read " + (m_dir.path() / "nope.md").string() + ": No such file or directory",
       {},
       1},
      {"reader",
       {"x", "study", "prose", ""},
       m_dir.path() / "bad.pdf",
       {},
       "The file is not a PDF, or it is damaged and cannot be read.",
       {},
       1},
      {"301 chapters",
       {"x", "study", "prose", ""},
       too_many,
       {},
       "the document splits into 301 chapters, more than the 300 a skill may have; split the "
       "file and make one skill of each part",
       {},
       1},
      {"model failed",
       {"x", "study", "prose", ""},
       two,
       steps_then(notes_steps(1), failing),
       "the model failed on chapter 2 of 2; the notes written so far are kept for another try: " +
           std::string(500, 'e'),
       {"session.started", "msg.user", "model.response", "model.failed"},
       3},
      {"empty notes",
       {"x", "study", "prose", ""},
       two,
       {blank},
       "the model gave no notes for chapter 1 of 2 (One)",
       {"session.started", "msg.user", "model.response"},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    // Only the cache is cleared, so earlier sessions stay; the number of sessions before and after
    // shows whether this case opened one.
    fs::remove_all(m_home / "skills" / ".cache", ec);
    const size_t sessions_before = list_sessions(store())->size();
    providers::MockProvider mock(c.steps, 0);
    auto out = build(mock, c.document, c.request);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), c.message);
    // Checks on the request fail before "reading" (0 reports); read and size failures fail after
    // it (1); "model failed" adds chapters 1 and 2 (3); "empty notes" adds only chapter 1 (2).
    EXPECT_EQ(reports.size(), c.reports);
    auto sessions = list_sessions(store());
    ASSERT_TRUE(sessions);
    if (c.kinds.empty()) {
      EXPECT_EQ(sessions->size(), sessions_before);
      continue;
    }
    ASSERT_EQ(sessions->size(), sessions_before + 1);
    auto events = events_since(store(), sessions->front().id, 0);
    std::vector<std::string> kinds;
    for (const auto& event : *events)
      kinds.push_back(event.kind);
    EXPECT_EQ(kinds, c.kinds);
    if (c.what == "model failed") {
      // The returned message keeps all 500 characters of the error, while the recorded event keeps
      // 300.
      EXPECT_EQ(events->back().data, (JsonValue{{"model", "mock-model"},
                                                {"ms", events->back().data["ms"]},
                                                {"error", std::string(300, 'e')},
                                                {"input_tokens", 0},
                                                {"output_tokens", 0},
                                                {"retry", false}}));
      // Chapter 1 succeeded before chapter 2 failed, so its notes are cached.
      EXPECT_EQ(cache_files(m_home), 1u);
    } else {
      EXPECT_EQ(cache_files(m_home), 0u);  // empty notes are not kept
    }
  }

  // A refusal, which the scripted mock cannot give.
  FixedProvider refusing("I will not summarise this.", "refusal");
  auto refused = build(refusing, two, {"x", "study", "prose", ""});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the model gave no notes for chapter 1 of 2 (One)");
  EXPECT_EQ(cache_files(m_home), 0u);

  // Exactly 300 chapters build.
  FixedProvider answering("SUMMARY: s\nbody", "end");
  auto built = build(answering, enough, {"three-hundred", "reference", "technical", ""});
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_EQ(built->chapters.size(), 300u);
  // Three-digit numbers need no padding, while single digits are padded, as in "09-c9".
  EXPECT_EQ(built->chapters[99].file, "chapters/100-c100.md");
  EXPECT_EQ(built->chapters[8].file, "chapters/09-c9.md");
  EXPECT_TRUE(verify_ledger(store()));
}

TEST_F(BuilderTest, SummaryAndBodyOfTheNotes) {
  const fs::path book = make_book("one.md", {{"***", 4500}, {"Two", 4500}});
  providers::ScriptStep titled;
  titled.text = "SUMMARY:no line feed at all";
  providers::ScriptStep plain;
  plain.text = "  Just notes\n\nwithout a summary.  \n";
  providers::MockProvider mock({titled, plain}, 0);
  auto skill = build(mock, book, {"notes", "study", "prose", ""});
  ASSERT_TRUE(skill) << skill.error().message();
  EXPECT_EQ(skill->chapters[0].file, "chapters/01-chapter.md");
  // "***" slugifies to nothing, so the file is "01-chapter.md". The notes were all summary, so the
  // file holds only the heading, a blank line and the closing line feed.
  EXPECT_EQ(read(skill_folder(m_home, "notes") / skill->chapters[0].file), "# ***\n\n\n");
  EXPECT_EQ(read(skill_folder(m_home, "notes") / skill->chapters[1].file),
            "# Two\n\n  Just notes\n\nwithout a summary.\n");
  EXPECT_NE(read(skill_folder(m_home, "notes") / "SKILL.md")
                .find("1. *******: no line feed at all\n2. **Two**\n"),
            std::string::npos)
      << read(skill_folder(m_home, "notes") / "SKILL.md");
}

TEST_F(BuilderTest, SpendingLimits) {
  const fs::path book = make_book("ten.md", ten_chapters());
  // A warning limit of one call: noted nowhere, the build goes on.
  ASSERT_TRUE(append_event(store(), std::nullopt, "limit.set", "human",
                           JsonValue{{"scope", "day"}, {"max_calls", 1}, {"action", "warn"}}));
  // Under the warning limit the two-chapter build still succeeds, which also leaves two calls made
  // today and two chapters cached.
  providers::MockProvider first_mock(notes_steps(2), 0);
  ASSERT_TRUE(build(first_mock, make_book("two.md", {{"One", 4500}, {"Two", 4500}}),
                    {"warned", "study", "prose", ""}));

  // A stopping limit of four calls today: two were made, two more, then the stop.
  ASSERT_TRUE(append_event(store(), std::nullopt, "limit.set", "human",
                           JsonValue{{"scope", "day"}, {"max_calls", 4}, {"action", "stop"}}));
  providers::MockProvider mock(notes_steps(10), 0);
  CountingProvider provider(mock);
  auto stopped = build(provider, book, {"limited", "study", "prose", ""});
  ASSERT_FALSE(stopped);
  // With two calls already made today, the checks before chapters 1 and 2 pass and allow calls
  // three and four; the check before chapter 3 reaches the limit of four and stops.
  EXPECT_EQ(provider.calls, 2);
  auto sessions = list_sessions(store());
  auto events = events_since(store(), sessions->front().id, 0);
  ASSERT_TRUE(events);
  size_t reached = 0;
  for (const auto& event : *events)
    reached += event.kind == "limit.reached";
  // The stop is recorded once, as the session's last event, before the error is returned.
  EXPECT_EQ(reached, 1u);
  const auto& last = events->back();
  EXPECT_EQ(last.kind, "limit.reached");
  EXPECT_EQ(last.actor, "system");
  const std::string why = last.data["why"].get<std::string>();
  EXPECT_FALSE(why.empty());
  EXPECT_EQ(last.data, (JsonValue{{"scope", "day"}, {"why", why}, {"action", "stop"}}));
  EXPECT_EQ(stopped.error().message(),
            "stopped at a spending limit before chapter 3 of 10: " + why +
                ". The notes written so far are kept for another try");
  // The two books' chapters differ in text, so each build's notes have keys of their own.
  EXPECT_EQ(cache_files(m_home), 4u);  // two of the first build, two of this one
}

}  // namespace
}  // namespace brenvik::skills
