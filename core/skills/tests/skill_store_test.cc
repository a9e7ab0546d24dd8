/*
 * Tests the skill_store operations against a data home set up by SkillsTest: listing and loading
 * with their error messages and kinds, reading the index and chapters, refusing recorded files
 * that leave the folder, switching, removal, the start-up sweep record_unrecorded_skills, and
 * export to a ZIP file or an open descriptor. What each operation records is read back from the
 * store's events. make_skill writes SKILL.md as "index of <name>\n" and chapters as
 * chapters/NN-part-N.md holding "chapter N\n"; archives are checked with the unzip command.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/id.h"
#include "base/unique_fd.h"
#include "core/skills/skill_store.h"
#include "core/skills/tests/skills_fixture.h"
#include "store/append.h"
#include "store/sessions.h"

namespace brenvik::skills {
namespace {

using testing::output_of;
using testing::SkillsTest;
namespace fs = std::filesystem;

TEST_F(SkillsTest, ListLeavesOutWhatIsNoSkill) {
  EXPECT_TRUE(list_skills(m_home).empty());  // no skills folder yet
  make_skill("sql", 1);
  make_skill("ddia", 2);
  make_skill("ddia-2", 1);
  // "Notes" holds a record that would load, but its name has an uppercase letter, so the name rule
  // drops it.
  write(skill_folder(m_home, "Notes") / "skill.json",
        read(skill_folder(m_home, "sql") / "skill.json"));
  write(skills_root(m_home) / ".cache" / "skill.json", "{}");
  // A record with only a name fails to load, so "broken" is left out; so are the file "plain", the
  // empty folder and ".cache".
  write(skill_folder(m_home, "broken") / "skill.json", "{\"name\": \"broken\"}");
  write(skills_root(m_home) / "plain", "a file");
  fs::create_directories(skill_folder(m_home, "empty"));
  std::vector<std::string> names;
  for (const Skill& skill : list_skills(m_home))
    names.push_back(skill.name);
  // Sorted by bytes, "ddia" comes before "ddia-2".
  EXPECT_EQ(names, (std::vector<std::string>{"ddia", "ddia-2", "sql"}));
}

TEST_F(SkillsTest, LoadErrors) {
  write(skill_folder(m_home, "broken") / "skill.json", "{\"name\": \"broken\"}");
  struct Case {
    std::string name;
    std::string message;
    ErrorKind kind;
  };
  const fs::path record = skill_folder(m_home, "broken") / "skill.json";
  // Each case fails in a different step: "Bad" on the name rule, "ghost" on a missing skill.json,
  // "broken" on parsing.
  const std::vector<Case> cases = {
      {"ghost", "there is no skill named `ghost`", ErrorKind::NotFound},
      {"Bad",
       "a skill's name is 1 to 40 lowercase letters, digits or hyphens, such as `ddia` "
       "(got `Bad`)",
       ErrorKind::InvalidInput},
      {"broken",
       "the skill `broken` is damaged: " + record.string() +
           " cannot be read: missing field `title` at line 1 column 18",
       ErrorKind::Other},
  };
  for (const Case& c : cases) {
    auto loaded = load_skill(m_home, c.name);
    ASSERT_FALSE(loaded) << c.name;
    EXPECT_EQ(loaded.error().message(), c.message);
    EXPECT_EQ(loaded.error().kind(), c.kind) << c.name;
  }
}

TEST_F(SkillsTest, ReadIndexAndChapters) {
  make_skill("ddia", 12);
  EXPECT_EQ(read_skill_file(m_home, "ddia", std::nullopt), "index of ddia\n");
  EXPECT_EQ(read_skill_file(m_home, "ddia", 12), "chapter 12\n");
  EXPECT_EQ(read_skill_file(m_home, "ddia", 1), "chapter 1\n");
  // Chapters count from 1, so 0 and 13 both fall outside 1 to 12.
  for (uint64_t n : {0ull, 13ull}) {
    auto out = read_skill_file(m_home, "ddia", n);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(),
              "the skill `ddia` has chapters 1 to 12, not " + std::to_string(n));
  }
  fs::remove(skill_folder(m_home, "ddia") / "chapters/03-part-3.md");
  auto gone = read_skill_file(m_home, "ddia", 3);
  ASSERT_FALSE(gone);
  // A chapter whose file is gone is damage, not a bad number: the message names the recorded
  // relative path and ends with the system's reason.
  EXPECT_EQ(gone.error().message(),
            "the skill `ddia` is damaged: chapters/03-part-3.md cannot be read: No such file or "
            "directory");
}

TEST_F(SkillsTest, RecordedFilesOutsideTheFolderAreRefused) {
  write(m_home / "x", "secret beside the skills");
  // Each name is written into chapter 1's record; both read_skill_file and export_skill refuse it
  // with the same message, without the ": why" part that a missing file gets.
  for (std::string file : {"../x", "/etc/passwd", "", "chapters/../../../x", ".."}) {
    Skill skill = make_skill("evil", 1);
    skill.chapters[0].file = file;
    ASSERT_TRUE(write_skill_json(skill_folder(m_home, "evil"), skill));
    const std::string message = "the skill `evil` is damaged: " + file + " cannot be read";
    auto out = read_skill_file(m_home, "evil", 1);
    ASSERT_FALSE(out) << file;
    EXPECT_EQ(out.error().message(), message);
    const fs::path archive = m_home / "evil.zip";
    auto exported = export_skill(m_home, "evil", archive);
    ASSERT_FALSE(exported) << file;
    EXPECT_EQ(exported.error().message(), message);
  }
  EXPECT_TRUE(is_inside_skill("chapters/01-a.md"));
  // Only a whole ".." component is refused, so a file name that merely starts with two dots stays
  // inside.
  EXPECT_TRUE(is_inside_skill("chapters/..a.md"));
}

TEST_F(SkillsTest, SwitchRecordsOnlyAChange) {
  make_skill("ddia", 1);
  const fs::path record = skill_folder(m_home, "ddia") / "skill.json";
  const auto written = fs::last_write_time(record);
  auto same = set_skill_active(store(), m_home, "ddia", true);
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->active);
  // Switching to the state already held must not rewrite skill.json, so its write time is
  // unchanged.
  EXPECT_EQ(fs::last_write_time(record), written);
  EXPECT_EQ(events_of_kind("skill.switched"), 0u);

  auto off = set_skill_active(store(), m_home, "ddia", false);
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->active);
  EXPECT_FALSE(load_skill(m_home, "ddia")->active);
  auto events = events_since(store(), std::nullopt, 0);
  ASSERT_TRUE(events);
  EXPECT_EQ(events->back().kind, "skill.switched");
  // A switch is recorded with actor "human" and no session.
  EXPECT_EQ(events->back().actor, "human");
  EXPECT_FALSE(events->back().session);
  EXPECT_EQ(events->back().data, (JsonValue{{"name", "ddia"}, {"active", false}}));
  // Switched off, it stays listed and readable.
  EXPECT_EQ(list_skills(m_home).size(), 1u);
  EXPECT_TRUE(read_skill_file(m_home, "ddia", 1));
}

TEST_F(SkillsTest, RemoveKeepsTheCacheAndRecordsTheDigest) {
  make_skill("ddia", 2);
  write(skills_root(m_home) / ".cache" / (std::string(64, 'b') + ".md"), "notes");
  ASSERT_TRUE(remove_skill(store(), m_home, "ddia"));
  EXPECT_FALSE(fs::exists(skill_folder(m_home, "ddia")));
  EXPECT_TRUE(fs::exists(skills_root(m_home) / ".cache" / (std::string(64, 'b') + ".md")));
  auto events = events_since(store(), std::nullopt, 0);
  ASSERT_TRUE(events);
  EXPECT_EQ(events->back().kind, "skill.removed");
  // The digest comes from the skill's record, 64 a from make_skill, while the cache file of 64 b
  // stays in place.
  EXPECT_EQ(events->back().data,
            (JsonValue{{"name", "ddia"}, {"source_sha256", std::string(64, 'a')}}));

  EXPECT_EQ(remove_skill(store(), m_home, "ddia").error().message(),
            "there is no skill named `ddia`");
  // A skill.json of "[]" does not load, so removal fails before deleting anything and adds no
  // second event.
  write(skill_folder(m_home, "broken") / "skill.json", "[]");
  EXPECT_FALSE(remove_skill(store(), m_home, "broken"));
  EXPECT_TRUE(fs::exists(skill_folder(m_home, "broken")));
  EXPECT_EQ(events_of_kind("skill.removed"), 1u);
}

// The start-up record of skills whose build was cut off before it recorded them: each listed
// skill ends with a "skill.added" made after its folder was dated, from the folder, in its
// build's session when one of its title exists; a second sweep adds nothing.
TEST_F(SkillsTest, EverySkillListedEndsWithItsRecord) {
  struct Case {
    const char* name;
    std::vector<std::string> before;  // the kinds of its events before its folder is dated
    bool after;                       // recorded after its folder was dated, as a build does
    bool recorded;                    // whether the sweep records it
    bool build_session = false;       // a session of its build's title exists
    bool index = true;                // SKILL.md is there
    // Milliseconds added to created_at, putting the folder's date past the events written for it.
    int64_t ahead_ms = 0;             // how far ahead of this clock its folder is dated
    bool other_source = false;        // its record names another source than its folder
  };
  // Four cases expect a record (never-recorded, older-record, removed-and-made-again,
  // in-its-session), which is the 4 the first sweep must add.
  const Case cases[] = {
      {"never-recorded", {}, false, true},
      {"recorded", {}, true, false},
      {"older-record", {"skill.added"}, false, true},
      {"removed-and-made-again", {"skill.added", "skill.removed"}, false, true},
      {"in-its-session", {}, false, true, true},
      {"without-index", {}, false, false, false, false},
      // Restored from a computer whose clock ran ahead: its record is older than its date.
      {"dated-ahead", {}, true, false, false, true, 3'600'000},
      // Of another source but dated after the folder, as a rebuild that replaced it records.
      {"rebuilt-from-another-source", {}, true, false, false, true, 0, true},
  };
  std::map<std::string, Skill> skills;
  std::map<std::string, std::string> sessions;
  for (const Case& c : cases) {
    // The session is started under the title a build of this name would use, so the sweep can find
    // it.
    if (c.build_session) {
      auto started =
          start_session(store(), build_session_title(c.name, std::string(c.name) + ".md"),
                        skills_root(m_home).string(), "read_only", "mock", "mock");
      ASSERT_TRUE(started);
      sessions[c.name] = started->id;
    }
    Skill skill = make_skill(c.name, 2);
    for (const std::string& kind : c.before)
      ASSERT_TRUE(append_event(store(), std::nullopt, kind, "human", {{"name", c.name}}));
    if (!c.index)
      fs::remove(skill_folder(m_home, c.name) / "SKILL.md");
    // The pause puts created_at strictly after the events just appended, whose times are in
    // milliseconds, so those events count as older than the folder.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    skill.created_at = now_ms() + c.ahead_ms;
    ASSERT_TRUE(write_skill_json(skill_folder(m_home, c.name), skill));
    // Appended after created_at is set, as a finished build does, so the sweep must treat the
    // skill as recorded.
    if (c.after) {
      JsonValue data = skill_added_data(skill, "index of " + std::string(c.name) + "\n");
      if (c.other_source)
        data["source_sha256"] = std::string(64, 'b');
      ASSERT_TRUE(append_event(store(), std::nullopt, "skill.added", "human", data));
    }
    skills[c.name] = skill;
  }

  // The second sweep must add nothing: the first sweep's events are newer than every folder date.
  for (int sweep = 0; sweep < 2; ++sweep) {
    SCOPED_TRACE(sweep);
    const size_t before = events_of_kind("skill.added");
    record_unrecorded_skills(store(), m_home);
    EXPECT_EQ(events_of_kind("skill.added"), before + (sweep == 0 ? 4u : 0u));
  }
  auto added = brenvik::events_of_kind(store(), "skill.added");
  ASSERT_TRUE(added);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<StoredEvent> last;
    for (const StoredEvent& event : *added)
      if (event.data.value("name", "") == c.name)
        last = event;
    // A skill the sweep skips has a "skill.added" only where the case appended one itself.
    if (!c.recorded) {
      EXPECT_EQ(last.has_value(), c.after);
      continue;
    }
    ASSERT_TRUE(last);
    // The swept event carries the same data a build would write, rebuilt from the folder's record
    // and SKILL.md.
    EXPECT_EQ(last->data,
              skill_added_data(skills[c.name], "index of " + std::string(c.name) + "\n"));
    EXPECT_EQ(last->data["chapters"], 2);
    EXPECT_EQ(last->actor, "human");
    if (c.build_session)
      EXPECT_EQ(last->session, sessions[c.name]);
    else
      EXPECT_EQ(last->session, std::nullopt);
  }
}

TEST_F(SkillsTest, ExportListsIndexThenChaptersDeflatedAndDated1980) {
  Skill skill = make_skill("ddia", 3);
  // 5001 bytes of one character, so Deflate shows in the listing.
  write(skill_folder(m_home, "ddia") / "chapters/02-part-2.md",
        std::string(5000, 'x') + "\n");  // compressible, so Deflate shows
  const fs::path archive = m_home / "out.zip";
  auto exported = export_skill(m_home, "ddia", archive);
  ASSERT_TRUE(exported) << exported.error().message();

  const std::string listing = output_of("unzip -l '" + archive.string() + "'");
  std::vector<std::string> names;
  size_t dated = 0;
  for (size_t at = 0; at < listing.size();) {
    size_t end = listing.find('\n', at);
    std::string line = listing.substr(at, end - at);
    at = end == std::string::npos ? listing.size() : end + 1;
    size_t name_at = line.find("ddia/");
    if (name_at == std::string::npos)
      continue;
    names.push_back(line.substr(name_at));
    // unzip prints dates in either order depending on how it was built; each matching line adds 1.
    dated += line.find("1980-01-01 00:00") != std::string::npos ||
             line.find("01-01-1980 00:00") != std::string::npos;
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"ddia/SKILL.md", "ddia/chapters/01-part-1.md",
                                      "ddia/chapters/02-part-2.md", "ddia/chapters/03-part-3.md"}))
      << listing;
  EXPECT_EQ(dated, 4u) << listing;

  const std::string verbose = output_of("unzip -v '" + archive.string() + "'");
  size_t deflated = 0;
  for (size_t at = verbose.find("Defl:"); at != std::string::npos;
       at = verbose.find("Defl:", at + 1))
    ++deflated;
  EXPECT_EQ(deflated, 4u) << verbose;
  EXPECT_EQ(verbose.find("skill.json"), std::string::npos);

  for (const std::string file : {"SKILL.md", "chapters/02-part-2.md"})
    EXPECT_EQ(output_of("unzip -p '" + archive.string() + "' 'ddia/" + file + "'"),
              read(skill_folder(m_home, "ddia") / file));
}

TEST_F(SkillsTest, ExportErrors) {
  make_skill("ddia", 2);
  // A missing parent folder fails when the file is made, with the system's reason after the path.
  auto unwritable = export_skill(m_home, "ddia", m_home / "no-such-folder" / "out.zip");
  ASSERT_FALSE(unwritable);
  EXPECT_EQ(unwritable.error().message(), "cannot write " +
                                              (m_home / "no-such-folder" / "out.zip").string() +
                                              ": No such file or directory");
  EXPECT_EQ(export_skill(m_home, "ghost", m_home / "g.zip").error().message(),
            "there is no skill named `ghost`");
  // Unknown skills fail before any archive file is made.
  EXPECT_FALSE(fs::exists(m_home / "g.zip"));

  fs::remove(skill_folder(m_home, "ddia") / "SKILL.md");
  auto damaged = export_skill(m_home, "ddia", m_home / "d.zip");
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().message(),
            "the skill `ddia` is damaged: SKILL.md cannot be read: No such file or directory");
  // The archive begun for a damaged skill is removed, not left half written.
  EXPECT_FALSE(fs::exists(m_home / "d.zip"));
}

TEST_F(SkillsTest, ExportNeverReplacesOrFollowsWhatIsAtThePath) {
  make_skill("ddia", 1);
  const fs::path victim = m_home / "victim.txt";
  write(victim, "keep me");
  const fs::path link = m_home / "link.zip";
  fs::create_symlink(victim, link);
  const fs::path dangling = m_home / "dangling.zip";
  fs::create_symlink(m_home / "made-through-the-link", dangling);
  const fs::path fifo = m_home / "fifo.zip";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // An existing file, a link to it, a dangling link and a FIFO all get the same refusal.
  for (const fs::path& target : {victim, link, dangling, fifo}) {
    auto exported = export_skill(m_home, "ddia", target);
    ASSERT_FALSE(exported) << target;
    EXPECT_EQ(exported.error().message(), target.string() + " already exists; choose another name");
  }
  EXPECT_EQ(read(victim), "keep me");
  EXPECT_TRUE(fs::is_symlink(link));
  // The dangling link's target was not created, so the archive is not made by following a link at
  // the path.
  EXPECT_FALSE(fs::exists(m_home / "made-through-the-link"));
  EXPECT_TRUE(fs::is_fifo(fifo));
}

TEST_F(SkillsTest, ExportIntoAnOpenDescriptor) {
  make_skill("ddia", 1);
  const fs::path archive = m_home / "fd.zip";
  // The caller makes the file itself with O_EXCL and keeps ownership of the descriptor.
  UniqueFd fd(::open(archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd.valid());
  ASSERT_TRUE(export_skill_to_fd(m_home, "ddia", fd.get()));
  fd.reset();
  // The archive is read only after fd.reset(), once the caller is done with the descriptor.
  EXPECT_EQ(output_of("unzip -p '" + archive.string() + "' ddia/chapters/01-part-1.md"),
            "chapter 1\n");
}

}  // namespace
}  // namespace brenvik::skills
