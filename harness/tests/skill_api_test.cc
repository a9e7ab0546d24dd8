// The skill methods through `brenvik-harness api` on temporary data homes, with skills built from
// a real Markdown document and a DOCX that pandoc makes from it.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "harness/tests/agent_run_support.h"
#include "harness/tests/api_process.h"
#include "harness/tests/skill_book.h"

namespace brenvik::harness_test {
namespace {

namespace fs = std::filesystem;

// Every file under the folder with its bytes, links as their targets.
std::vector<std::pair<std::string, std::string>> snapshot(const fs::path& folder) {
  // The snapshot is a list of (path, content) pairs, so two snapshots are equal only when the same
  // paths exist with the same bytes; directories and other entries that are not regular files are
  // listed with empty content, so whether they are there still counts.
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    // This is checked before is_regular_file, which follows links: otherwise link.zip would be
    // read as the bytes of victim.txt, and dangling.zip would fall into the empty branch and look
    // like a folder.
    if (entry.is_symlink())
      out.emplace_back(entry.path().string(), "-> " + fs::read_symlink(entry.path()).string());
    else if (entry.is_regular_file() && entry.path().filename() != "brenvik.db-shm")
      out.emplace_back(entry.path().string(),
                       entry.path().filename().string().starts_with("brenvik.db")
                           ? std::string()
                           : read_text(entry.path()));
    else
      out.emplace_back(entry.path().string(), "");
  }
  // The order of directory iteration is not fixed, so sorting is what lets two snapshots of the
  // same tree compare equal.
  std::sort(out.begin(), out.end());
  return out;
}

// A data home whose model is the mock, a three-chapter book in Markdown and as DOCX, with one
// accented word.
class SkillApi : public SkillBookTest {
 protected:
  // The accented word puts a two-byte UTF-8 character into the document that every skill here is
  // built from.
  SkillApi() : SkillBookTest("café") {}

  std::string db() const { return (home() / "brenvik.db").string(); }

  // A skill built from the book by the harness's own builder command.
  void build(const std::string& name) {
    // The `--script` file is the mock's answer list written by SkillBookTest, so each chapter's
    // notes come from book_notes and no real model is reached; study mode and the technical kind
    // are what the listing test expects back.
    Output out = harness({"skill-build", "--data", home().string(), "--script",
                          script_path().string(), "--document", book_md().string(), "--name", name,
                          "--mode", "study", "--kind", "technical"});
    // A failed ASSERT here returns from this helper only, and the calling test goes on to its own
    // checks.
    ASSERT_EQ(out.status, 0) << out.text;
  }

  // Writes the event straight into the ledger through a separate harness run, before an api
  // process is started on the same home.
  void append_event(const std::string& kind, const json& data) {
    Output out = harness({"append-event", "--data", home().string(), kind, data.dump()});
    ASSERT_EQ(out.status, 0) << out.text;
  }

  // The builder's own record is the expected value for things the test cannot predict, such as
  // created_at and the chapter file names.
  json skill_json(const std::string& name) {
    return json::parse(read_text(home() / "skills" / name / "skill.json"));
  }
};

TEST_F(SkillApi, SkillsAreListedByNameAndBrokenFoldersLeftOut) {
  {
    // This process ends before the builds run, so its empty listing cannot have seen them.
    ApiProcess api(home().string());
    EXPECT_EQ(api.result("skills"), json::array());
    EXPECT_EQ(api.finish(), 0);
  }
  build("guide");
  build("atlas");
  // Bad_Name holds a valid record copied from guide, so it is left out only because of its folder
  // name; broken holds text that is not JSON. The listing must skip both and still succeed.
  fs::create_directories(home() / "skills" / "Bad_Name");
  fs::copy_file(home() / "skills" / "guide" / "skill.json",
                home() / "skills" / "Bad_Name" / "skill.json");
  fs::create_directories(home() / "skills" / "broken");
  write_text(home() / "skills" / "broken" / "skill.json", "{");

  ApiProcess api(home().string());
  json listed = api.result("skills");
  // Only atlas and guide remain, and they come back sorted by name even though atlas was built
  // second.
  ASSERT_EQ(listed.size(), 2u) << listed.dump();
  const char* names[] = {"atlas", "guide"};
  for (size_t i = 0; i < 2; ++i) {
    json record = skill_json(names[i]);
    // A fresh build is active and marked untrusted; description and source come from the
    // document's file name, book.md.
    EXPECT_EQ(listed[i], (json{{"active", true},
                               {"chapters", kChapters},
                               {"created_at", record["created_at"]},
                               {"description", "Notes from book.md"},
                               {"kind", "technical"},
                               {"mode", "study"},
                               {"name", names[i]},
                               {"source", "book.md"},
                               {"untrusted", true}}));
  }
  EXPECT_EQ(api.finish(), 0);
}

TEST_F(SkillApi, ShowAndReadGiveOnlyTheListedFiles) {
  build("guide");
  const fs::path folder = home() / "skills" / "guide";
  json record = skill_json("guide");
  ASSERT_EQ(record["chapters"].size(), static_cast<size_t>(kChapters));

  ApiProcess api(home().string());
  // show answers the chapter list from skill.json together with the text of SKILL.md as `index`.
  json shown = api.result("skill.show", {{"name", "guide"}});
  EXPECT_EQ(shown,
            (json{{"chapters", record["chapters"]}, {"index", read_text(folder / "SKILL.md")}}));
  for (const json& chapter : record["chapters"]) {
    std::string file = chapter["file"];
    EXPECT_EQ(api.result("skill.read", {{"name", "guide"}, {"file", file}}),
              (json{{"text", read_text(folder / file)}}));
  }
  // Files of the folder that are not chapters, and other spellings of a chapter's file.
  std::string first = record["chapters"][0]["file"];
  // SKILL.md and skill.json really exist in the folder, and the dotted spellings lead to the first
  // chapter's real file. The test expects all of them, along with the empty name and the one with
  // a trailing space, to be refused, so only a name exactly as listed in the record is served.
  for (const std::string& file : {std::string("SKILL.md"), std::string("skill.json"), "./" + first,
                                  "chapters/../" + first, first + " ", std::string()})
    EXPECT_EQ(api.error("skill.read", {{"name", "guide"}, {"file", file}}), "Unknown chapter")
        << file;
  EXPECT_EQ(api.finish(), 0);
}

TEST_F(SkillApi, SwitchingAndRemovingAreRecordedOnce) {
  build("guide");
  ApiProcess api(home().string());
  // The event count before any change is the base that each later call is counted against.
  const uint64_t events = api.result("verify")["events"];
  EXPECT_EQ(api.result("skill.active", {{"name", "guide"}, {"active", false}}),
            (json{{"ok", true}}));
  EXPECT_EQ(api.result("skills")[0]["active"], false);
  // Setting the state it already has answers ok but records nothing, so after it the count is
  // events + 1, not + 2.
  EXPECT_EQ(api.result("skill.active", {{"name", "guide"}, {"active", false}}),
            (json{{"ok", true}}));
  EXPECT_EQ(api.result("verify")["events"], events + 1);
  EXPECT_EQ(api.result("skill.active", {{"name", "guide"}, {"active", true}}),
            (json{{"ok", true}}));
  EXPECT_EQ(api.result("skills")[0]["active"], true);

  // The remove deletes the folder and records the third event; the second remove below fails and
  // records nothing, so the total ends at events + 3.
  EXPECT_EQ(api.result("skill.remove", {{"name", "guide"}}), (json{{"ok", true}}));
  EXPECT_FALSE(fs::exists(home() / "skills" / "guide"));
  EXPECT_EQ(api.result("skills"), json::array());
  EXPECT_EQ(api.error("skill.remove", {{"name", "guide"}}), "there is no skill named `guide`");
  json report = api.result("verify");
  EXPECT_EQ(report["ok"], true);
  EXPECT_EQ(report["events"], events + 3);
  EXPECT_EQ(api.finish(), 0);
}

// Every refused request answers its exact text and leaves the files and the ledger as they were.
TEST_F(SkillApi, MalformedParametersChangeNothing) {
  build("guide");
  const std::string book = book_md().string();
  const std::string folder = dir().string();
  // taken.zip is an existing file, link.zip a link to victim.txt, and dangling.zip a link to
  // nothing. Export must refuse all three as existing names and leave victim.txt with its text.
  write_text(dir() / "taken.zip", "kept");
  write_text(dir() / "victim.txt", "system file");
  fs::create_symlink(dir() / "victim.txt", dir() / "link.zip");
  fs::create_symlink(dir() / "nowhere", dir() / "dangling.zip");
  // Prefix of the name error; each case appends the rejected name and "`)".
  const std::string bad_name =
      "a skill's name is 1 to 40 lowercase letters, digits or hyphens, such as `ddia` (got `";
  const std::string no_skill = "there is no skill named `nope`";
  const std::string full_path =
      "the document must be given as a full path, such as "
      "/home/me/book.pdf";
  const std::string export_full = "the file to write must be given as a full path";
  const std::string no_folder = "the folder to write to does not exist";
  struct Case {
    const char* method;
    json args;
    std::string error;
  };
  // The order of the cases shows the order of the checks. For export that is: name, then the
  // skill's existence, then a full path, then an existing folder, then a file name, then a target
  // that must not exist yet. A value of the wrong type, such as a number for `name` or the string
  // "false" for `active`, counts as missing.
  const Case cases[] = {
      {"skill.show", json(), "missing `name`"},
      {"skill.show", {{"name", 5}}, "missing `name`"},
      {"skill.show", {{"name", "nope"}}, no_skill},
      {"skill.show", {{"name", "../guide"}}, bad_name + "../guide`)"},
      {"skill.read", {{"name", "guide"}}, "missing `file`"},
      {"skill.read", {{"file", "SKILL.md"}}, "missing `name`"},
      {"skill.read", {{"name", "nope"}, {"file", "x"}}, no_skill},
      {"skill.active", {{"name", "guide"}}, "missing `active`"},
      {"skill.active", {{"name", "guide"}, {"active", "false"}}, "missing `active`"},
      {"skill.active", {{"name", "guide"}, {"active", 0}}, "missing `active`"},
      {"skill.active", {{"active", false}}, "missing `name`"},
      {"skill.active", {{"name", "nope"}, {"active", false}}, no_skill},
      {"skill.remove", {{"name", ""}}, bad_name + "`)"},
      {"skill.remove", {{"name", "nope"}}, no_skill},
      {"skill.export", {{"name", "guide"}}, "missing `path`"},
      {"skill.export", {{"path", folder + "/a.zip"}}, "missing `name`"},
      // An unknown skill fails first, whatever the path.
      {"skill.export", {{"name", "nope"}, {"path", "relative.zip"}}, no_skill},
      {"skill.export", {{"name", "nope"}, {"path", "/"}}, no_skill},
      {"skill.export", {{"name", "nope"}, {"path", folder + "/taken.zip"}}, no_skill},
      {"skill.export", {{"name", "guide"}, {"path", ""}}, export_full},
      {"skill.export", {{"name", "guide"}, {"path", "guide.zip"}}, export_full},
      {"skill.export", {{"name", "guide"}, {"path", "/"}}, no_folder},
      {"skill.export", {{"name", "guide"}, {"path", "//./"}}, no_folder},
      {"skill.export", {{"name", "guide"}, {"path", folder + "/none/a.zip"}}, no_folder},
      {"skill.export", {{"name", "guide"}, {"path", book + "/a.zip"}}, no_folder},
      {"skill.export", {{"name", "guide"}, {"path", folder + "/.."}}, "choose a name for the file"},
      {"skill.export", {{"name", "guide"}, {"path", "/.."}}, "choose a name for the file"},
      {"skill.export",
       {{"name", "guide"}, {"path", folder + "/taken.zip"}},
       folder + "/taken.zip already exists; choose another name"},
      {"skill.export",
       {{"name", "guide"}, {"path", folder + "/link.zip"}},
       folder + "/link.zip already exists; choose another name"},
      {"skill.export",
       {{"name", "guide"}, {"path", folder + "/dangling.zip"}},
       folder + "/dangling.zip already exists; choose another name"},
      {"skill.export",
       {{"name", "guide"}, {"path", folder}},
       folder + " already exists; choose another name"},
      {"skill.estimate", json(), "missing `path`"},
      // Both parameters are read before either is checked.
      {"skill.estimate", {{"path", "book.md"}}, "missing `kind`"},
      {"skill.estimate", {{"path", "book.md"}, {"kind", "technical"}}, full_path},
      {"skill.estimate", {{"path", ""}, {"kind", "technical"}}, full_path},
      {"skill.estimate", {{"path", " " + book}, {"kind", "technical"}}, full_path},
      {"skill.estimate",
       {{"path", folder + "/none.md"}, {"kind", "technical"}},
       "there is no file at " + folder + "/none.md"},
      {"skill.estimate",
       {{"path", folder}, {"kind", "technical"}},
       folder + " is not a file; choose a document"},
      {"skill.estimate",
       {{"path", "/dev/null"}, {"kind", "technical"}},
       "/dev/null is not a file; choose a document"},
      {"skill.estimate",
       {{"path", book}, {"kind", " prose"}},
       "the kind of document is `technical` or `prose` (got ` prose`)"},
      {"skill.estimate",
       {{"path", book}, {"kind", "Prose"}},
       "the kind of document is `technical` or `prose` (got `Prose`)"},
  };

  // A single process serves every case, so the ledger, the listing and the files are compared
  // before and after within the same run.
  ApiProcess api(home().string());
  const json ledger = api.result("verify");
  const json listed = api.result("skills");
  // The snapshot covers the whole temporary folder, the data home included, so any file written or
  // removed by a refused call shows up.
  const auto files = snapshot(dir());
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.args.dump());
    EXPECT_EQ(api.error(c.method, c.args), c.error);
  }
  // The verify report includes the event count, so equality means that no refused call added an
  // event.
  EXPECT_EQ(api.result("verify"), ledger);
  EXPECT_EQ(api.result("skills"), listed);
  EXPECT_EQ(snapshot(dir()), files);
  // The file behind link.zip is read once more, directly.
  EXPECT_EQ(read_text(dir() / "victim.txt"), "system file");
  EXPECT_EQ(api.finish(), 0);
}

TEST_F(SkillApi, ExportWritesTheChaptersInOrderIntoANewFile) {
  build("guide");
  json record = skill_json("guide");
  // The out folder is made first because export refuses a folder that does not exist.
  const fs::path archive = dir() / "out" / "guide.zip";
  fs::create_directories(archive.parent_path());
  ApiProcess api(home().string());
  // The file name is the person's choice: no extension is imposed.
  for (const fs::path& target : {archive, dir() / "out" / "plain"}) {
    EXPECT_EQ(api.result("skill.export", {{"name", "guide"}, {"path", target.string()}}),
              (json{{"ok", true}}));
    // lstat does not follow links, so S_ISREG shows that export made a plain file and not a link.
    struct stat st {};
    ASSERT_EQ(::lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
  }
  // The same skill gives the same bytes whatever the file is named.
  EXPECT_EQ(read_text(archive), read_text(dir() / "out" / "plain"));

  // Kept so the test can show that a refused second export leaves the archive unchanged byte for
  // byte.
  const std::string bytes = read_text(archive);
  EXPECT_EQ(api.error("skill.export", {{"name", "guide"}, {"path", archive.string()}}),
            archive.string() + " already exists; choose another name");
  EXPECT_EQ(read_text(archive), bytes);
  // The api process ends before unzip reads the archive.
  EXPECT_EQ(api.finish(), 0);

  Output listing;
  {
    // unzip -Z1 prints one entry name per line, with no sizes or dates, so the listing can be
    // compared as plain text.
    std::string command = "unzip -Z1 '" + archive.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[4096];
    size_t n;
    // Reads the pipe to its end in 4096-byte blocks; fread returns 0 at the end of the stream.
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
      listing.text.append(buffer, n);
    // pclose gives the command's wait status, and 0 means unzip exited normally with code 0.
    listing.status = ::pclose(pipe);
  }
  ASSERT_EQ(listing.status, 0);
  // Entries sit under a folder named after the skill: SKILL.md first, then the chapters in the
  // record's order.
  std::string expected = "guide/SKILL.md\n";
  for (const json& chapter : record["chapters"])
    expected += "guide/" + chapter["file"].get<std::string>() + "\n";
  EXPECT_EQ(listing.text, expected);
}

TEST_F(SkillApi, EstimateCountsChaptersAndTheSmallestStoppingDayLimit) {
  const std::string book = book_md().string();
  const json ask = {{"path", book}, {"kind", "technical"}};
  {
    // An empty config has no model, so estimate fails only after it has checked the document and
    // the kind.
    configure(json::object());
    ApiProcess api(home().string());
    // The document and the kind are checked before the model.
    EXPECT_EQ(api.error("skill.estimate", {{"path", book}, {"kind", "prose "}}),
              "the kind of document is `technical` or `prose` (got `prose `)");
    EXPECT_EQ(api.error("skill.estimate", ask), "connect a model first");
    // config.json is rewritten while the process runs, and the next call already uses the mock.
    configure({{"provider", "mock"}, {"model", "mock"}});
    // The shipped price table has no price for the mock.
    EXPECT_EQ(api.result("skill.estimate", ask), (json{{"calls", kChapters},
                                                       {"chapters", kChapters},
                                                       {"cost", nullptr},
                                                       {"currency", "USD"},
                                                       {"limit", nullptr}}));
    // The DOCX that pandoc makes from the same Markdown splits into the same three chapters, with
    // one call each.
    json docx = api.result("skill.estimate", {{"path", book_docx().string()}, {"kind", "prose"}});
    EXPECT_EQ(docx["chapters"], kChapters);
    EXPECT_EQ(docx["calls"], kChapters);
    // An invalid prices.json in the data home makes estimate fail, with more text after the fixed
    // prefix.
    write_text(home() / "prices.json", "{ broken");
    EXPECT_TRUE(api.error("skill.estimate", ask).starts_with("the price file is not valid: "));
    EXPECT_EQ(api.finish(), 0);
  }

  // Gives the mock a price in EUR, so every case below expects a positive float cost in that
  // currency.
  write_text(home() / "prices.json",
             R"({"version":"t","currency":"EUR","models":[)"
             R"({"model":"mock","from":"2026-01-01","input":3.00,"output":15.00}]})");
  struct Case {
    const char* name;
    std::vector<json> limits;  // recorded in this order
    json limit;
  };
  // Only a day-scoped stop limit with a max_cost counts. A warning, a session's limit and a
  // calls-only limit all give null, and of two day limits the smaller wins: the 2000000 recorded
  // comes back as 2.0.
  const Case cases[] = {
      {"no limit", {}, nullptr},
      {"warning only", {{{"scope", "day"}, {"action", "warn"}, {"max_cost", 1000000}}}, nullptr},
      {"a session's",
       {{{"scope", "session:s_0000000000000000"}, {"action", "stop"}, {"max_cost", 1000000}}},
       nullptr},
      {"calls only", {{{"scope", "day"}, {"action", "stop"}, {"max_calls", 3}}}, nullptr},
      {"the day's",
       {{{"scope", "day"}, {"action", "stop"}, {"max_cost", 5000000}},
        {{"scope", "day"}, {"action", "stop"}, {"max_cost", 2000000}}},
       2.0},
  };
  // Every case shares the data home, so the limits of earlier cases stay recorded. The last case
  // therefore also holds the warning, the session limit and the calls-only limit, and still gives
  // 2.0.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const json& limit : c.limits)
      append_event("limit.set", limit);
    // A new process for each case, started after that case's limits are recorded.
    ApiProcess api(home().string());
    json estimate = api.result("skill.estimate", ask);
    EXPECT_EQ(estimate["limit"], c.limit);
    EXPECT_EQ(estimate["currency"], "EUR");
    // With a price the cost is a float, where the unpriced mock gave null.
    ASSERT_TRUE(estimate["cost"].is_number_float()) << estimate.dump();
    EXPECT_GT(estimate["cost"].get<double>(), 0.0);
    EXPECT_EQ(api.finish(), 0);
  }
}

}  // namespace
}  // namespace brenvik::harness_test
