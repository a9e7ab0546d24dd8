/*
 * Tests the atomic-file writers in a fresh folder made by mkdtemp for each test, with a sibling
 * folder "outside" standing for files a link could reach. Each test writes, creates, prepares or
 * sweeps through the functions under test. It then checks the target's bytes and mode, the error
 * kind and code, and, through names(), that no temporary file is left behind.
 */
#include "base/atomic_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/unique_fd.h"

namespace brenvik {
namespace {

namespace fs = std::filesystem;

class AtomicFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "brenvik-atomic-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place, so the buffer must be writable; a null return fails
    // the test before m_dir is used.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    m_dir = pattern;
    fs::create_directories(m_dir / "outside");
  }
  // Removes the whole folder, temporaries and links included, so no test sees another's files.
  void TearDown() override { fs::remove_all(m_dir); }

  static void put(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
  }
  // The names in the test's folder, the folder "outside" left out.
  std::set<std::string> names() const {
    std::set<std::string> found;
    for (const auto& entry : fs::directory_iterator(m_dir))
      if (entry.path().filename() != "outside")
        found.insert(entry.path().filename().string());
    return found;
  }
  static AtomicWrite with_mode(mode_t mode) {
    AtomicWrite how;
    how.mode = mode;
    return how;
  }
  static AtomicWrite named(std::string temporary, bool replace_leftover = false) {
    AtomicWrite how;
    how.temporary = std::move(temporary);
    how.replace_leftover = replace_leftover;
    return how;
  }
  // lstat measures a link itself rather than its target; the mask keeps the permission, setuid,
  // setgid and sticky bits, and 0 means the path is missing.
  static mode_t mode_of(const fs::path& path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
  }

  fs::path m_dir;
};

TEST_F(AtomicFile, ReplacesOrCreatesTheTargetAndLeavesNothingElse) {
  // With umask 022, the asked mode 0666 is expected to come out as 0644, as the next check shows.
  const mode_t old_mask = ::umask(022);
  const fs::path target = m_dir / "config.json";
  ASSERT_TRUE(replace_file_atomically(target, "first", with_mode(0666)));
  EXPECT_EQ(read(target), "first");
  EXPECT_EQ(mode_of(target), 0644u);
  ASSERT_TRUE(replace_file_atomically(target, "second", with_mode(0600)));
  EXPECT_EQ(read(target), "second");
  // The file is new, so it has the mode asked for now.
  EXPECT_EQ(mode_of(target), 0600u);
  ASSERT_TRUE(replace_file_atomically(target, "third", named("config.json.tmp")));
  EXPECT_EQ(read(target), "third");
  EXPECT_EQ(names(), std::set<std::string>{"config.json"});

  // The mode and owner of the file it replaces, with `like`.
  ::chmod(target.c_str(), 0750);
  struct stat info;
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  AtomicWrite like = with_mode(0666);
  // like points at the current file's stat, so the new file takes its 0750 even though mode asks
  // for 0666.
  like.like = &info;
  ASSERT_TRUE(replace_file_atomically(target, "fourth", like));
  EXPECT_EQ(mode_of(target), 0750u);
  EXPECT_EQ(read(target), "fourth");
  ::umask(old_mask);
}

TEST_F(AtomicFile, ALinkAtTheTargetIsReplacedNotFollowed) {
  put(m_dir / "outside" / "mine", "the user's");
  // The link points outside the test folder, so a write that followed it would change "mine".
  fs::create_symlink(m_dir / "outside" / "mine", m_dir / "linked");
  ASSERT_TRUE(replace_file_atomically(m_dir / "linked", "written"));
  EXPECT_FALSE(fs::is_symlink(m_dir / "linked"));
  EXPECT_EQ(read(m_dir / "linked"), "written");
  EXPECT_EQ(read(m_dir / "outside" / "mine"), "the user's");
}

TEST_F(AtomicFile, WhatIsInTheTemporaryFilesPlaceIsNeverFollowed) {
  struct Case {
    std::string what;
    bool replace_leftover;
    std::function<void(const fs::path&)> make;  // at the temporary name
    bool written;
  };
  // Each case puts something at the fixed temporary name t.tmp; written says whether the write
  // should go through. Without replace_leftover anything there is refused. With it, a link or file
  // is removed, but a folder is still refused, and "mine" is never touched.
  const Case cases[] = {
      {"a link, kept", false,
       [&](const fs::path& at) { fs::create_symlink(m_dir / "outside" / "mine", at); }, false},
      {"a file, kept", false, [&](const fs::path& at) { put(at, "someone's"); }, false},
      {"a link, removed", true,
       [&](const fs::path& at) { fs::create_symlink(m_dir / "outside" / "mine", at); }, true},
      {"a file left over, removed", true, [&](const fs::path& at) { put(at, "half"); }, true},
      {"a folder", true, [&](const fs::path& at) { fs::create_directories(at / "in"); }, false},
  };
  for (const Case& c : cases) {
    // Resets state between cases; remove_all is needed because the folder case leaves a directory
    // tree.
    fs::remove_all(m_dir / "t.tmp");
    fs::remove(m_dir / "t");
    put(m_dir / "outside" / "mine", "the user's");
    c.make(m_dir / "t.tmp");
    auto done = replace_file_atomically(m_dir / "t", "new", named("t.tmp", c.replace_leftover));
    EXPECT_EQ(done.has_value(), c.written) << c.what;
    EXPECT_EQ(fs::exists(m_dir / "t"), c.written) << c.what;
    EXPECT_EQ(read(m_dir / "outside" / "mine"), "the user's") << c.what;
    if (c.written) {
      EXPECT_EQ(read(m_dir / "t"), "new") << c.what;
      EXPECT_EQ(names(), std::set<std::string>{"t"}) << c.what;
    } else {
      EXPECT_EQ(done.error().kind(), ErrorKind::Io) << c.what;
    }
  }
}

TEST_F(AtomicFile, AFailedReplaceLeavesTheTargetAndNoTemporaryFile) {
  // A folder at the target: the rename fails after the temporary file was written.
  fs::create_directories(m_dir / "busy" / "inside");
  // An empty temporary name and a fixed one are both checked; either way only busy must remain.
  for (const std::string& temporary : {std::string(), std::string("busy.tmp")}) {
    auto done = replace_file_atomically(m_dir / "busy", "x", named(temporary));
    ASSERT_FALSE(done) << temporary;
    // The error carries the system's text, with errno as its code, here EISDIR.
    EXPECT_EQ(done.error().message(), std::strerror(EISDIR));
    EXPECT_EQ(done.error().code(), EISDIR);
    EXPECT_EQ(names(), std::set<std::string>{"busy"}) << temporary;
  }
  // A missing parent folder gives NotFound with the system's text.
  auto missing = replace_file_atomically(m_dir / "none" / "f", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(missing.error().message(), "No such file or directory");

  // O_PATH opens the folder only as a handle for the _at call; each name that is empty, a dot
  // entry or holds a slash is refused with EINVAL.
  UniqueFd folder(::open(m_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (const char* name : {"", ".", "..", "a/b"}) {
    auto refused = replace_file_atomically_at(folder.get(), name, "x");
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().code(), EINVAL) << name;
  }
  EXPECT_EQ(names(), std::set<std::string>{"busy"});
}

TEST_F(AtomicFile, ALiveWritersTemporaryFileIsLeftAlone) {
  const fs::path target = m_dir / "notes.txt";
  put(target, "old");
  // A fixed temporary name with replace_leftover set, so only the flock below keeps the file at
  // .notes.part from being removed.
  const AtomicWrite how = named(".notes.part", true);

  // Another writer holds it: nothing is touched.
  put(m_dir / ".notes.part", "being written");
  {
    UniqueFd other(::open((m_dir / ".notes.part").c_str(), O_RDONLY | O_CLOEXEC));
    // An exclusive flock on the temporary file marks a live writer; the write is refused as
    // InvalidState with code EBUSY, and both files keep their bytes.
    ASSERT_EQ(::flock(other.get(), LOCK_EX), 0);
    auto refused = replace_file_atomically(target, "new", how);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidState);
    EXPECT_EQ(refused.error().code(), EBUSY);
    EXPECT_EQ(read(m_dir / ".notes.part"), "being written");
    EXPECT_EQ(read(target), "old");
  }

  // Another writer took the name away meanwhile and writes its own: neither file is renamed.
  AtomicWrite stolen = how;
  // before_rename runs between writing the temporary and renaming it. Putting a new file at that
  // name makes the writer find a file it did not write, so neither file is renamed.
  stolen.before_rename = [&] {
    fs::remove(m_dir / ".notes.part");
    put(m_dir / ".notes.part", "another writer's");
  };
  auto lost = replace_file_atomically(target, "new", stolen);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().code(), EBUSY);
  EXPECT_EQ(read(m_dir / ".notes.part"), "another writer's");
  EXPECT_EQ(read(target), "old");

  // Once nobody holds it, it is a leftover: removed, and the write goes through.
  ASSERT_TRUE(replace_file_atomically(target, "new", how));
  EXPECT_EQ(read(target), "new");
  EXPECT_EQ(names(), std::set<std::string>{"notes.txt"});
}

TEST_F(AtomicFile, ACreatedFileNeverReplacesOne) {
  const fs::path key = m_dir / "device.key";
  AtomicWrite how = named("device.key.tmp", true);
  how.mode = 0600;
  ASSERT_TRUE(create_file_atomically(key, "seed", how));
  EXPECT_EQ(read(key), "seed");
  EXPECT_EQ(mode_of(key), 0600u);
  fs::create_symlink(m_dir / "outside" / "nothing", m_dir / "dangling");
  // An existing file and a dangling link both count as taken: each is refused as InvalidInput with
  // "File exists", and the link is not followed to create its target.
  for (const fs::path& taken : {key, m_dir / "dangling"}) {
    auto refused = create_file_atomically(taken, "other");
    ASSERT_FALSE(refused) << taken;
    EXPECT_EQ(refused.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(refused.error().message(), "File exists");
  }
  EXPECT_EQ(read(key), "seed");
  EXPECT_TRUE(fs::is_symlink(m_dir / "dangling"));
  EXPECT_FALSE(fs::exists(m_dir / "outside" / "nothing"));
  EXPECT_EQ(names(), (std::set<std::string>{"dangling", "device.key"}));
}

TEST_F(AtomicFile, APreparedReplacementIsInPlaceOnlyOnceCommitted) {
  const fs::path a = m_dir / "a.json";
  const fs::path b = m_dir / "b.json";
  put(a, "old a");
  {
    // Both replacements are prepared before either commits, and neither target changes until its
    // own commit.
    auto first = prepare_replacement(a, "new a");
    ASSERT_TRUE(first);
    auto second = prepare_replacement(b, "new b");
    ASSERT_TRUE(second);
    EXPECT_EQ(read(a), "old a");
    EXPECT_FALSE(fs::exists(b));
    ASSERT_TRUE(second->commit());
    EXPECT_EQ(read(b), "new b");
    auto again = second->commit();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code(), EINVAL);
    // `first` goes uncommitted.
  }
  // Dropping an uncommitted replacement leaves the old bytes and removes its temporary file, as
  // names() shows.
  EXPECT_EQ(read(a), "old a");
  EXPECT_EQ(names(), (std::set<std::string>{"a.json", "b.json"}));
}

// What a killed writer leaves under a random name goes; a file of the user's never does, nor one
// a live writer still holds.
TEST_F(AtomicFile, AbandonedTemporariesAreRemovedAndNothingElse) {
  const fs::path target = m_dir / "brenvik.json";
  put(target, "mine");
  // The writer's random temporaries are the target name, ".tmp-" and exactly 16 lower-case hex
  // digits; each entry of kept varies one part of that pattern.
  const std::string hex16 = "0123456789abcdef";
  const std::string left[] = {"brenvik.json.tmp-" + hex16, "brenvik.json.tmp-ffffffffffffffff"};
  const std::string kept[] = {
      "brenvik.json.tmp",                    // the fixed name, a file of the user's here
      "brenvik.json.tmp-0123456789abcde",    // one digit short
      "brenvik.json.tmp-0123456789abcdef0",  // one digit over
      "brenvik.json.tmp-0123456789ABCDEF",   // not the writer's digits
      "brenvik.json.tmp-0123456789abcdeg",   // not hex
      "other.json.tmp-" + hex16,             // another file's
      "xbrenvik.json.tmp-" + hex16,          // a longer name
      "brenvik.json.tmp-fedcba9876543210",   // held by a live writer
      "brenvik.json.tmp-1111111111111111",   // a link
      "brenvik.json.tmp-2222222222222222",   // a folder
  };
  for (const std::string& name : left)
    put(m_dir / name, "");
  // Only the first eight kept names are plain files; index 7 is then locked, 8 made a link and 9 a
  // folder.
  for (size_t i = 0; i < 8; ++i)
    put(m_dir / kept[i], "user's");
  UniqueFd held(::open((m_dir / kept[7]).c_str(), O_RDONLY | O_CLOEXEC));
  // The lock stands for a live writer, so that file must survive the sweep.
  ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
  fs::create_symlink(m_dir / "outside", m_dir / kept[8]);
  fs::create_directory(m_dir / kept[9]);

  ASSERT_TRUE(remove_abandoned_temporaries(target));
  std::set<std::string> expected(std::begin(kept), std::end(kept));
  expected.insert("brenvik.json");
  EXPECT_EQ(names(), expected);
  EXPECT_EQ(read(m_dir / kept[0]), "user's");

  // A write under a random name leaves nothing either, and finds nothing to sweep of its own.
  ASSERT_TRUE(replace_file_atomically(target, "new"));
  EXPECT_EQ(names(), expected);
  EXPECT_EQ(read(target), "new");
}

}  // namespace
}  // namespace brenvik
