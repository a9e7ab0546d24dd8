#include "app/device_key.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <set>
#include <string>

#include "app/local_api.h"
#include "app/tests/app_test_env.h"
#include "store/open.h"

namespace brenvik::app {
namespace {

using testing::entries_of;
using testing::mode_of;
using testing::read_text;
using testing::TempHome;
using testing::write_text;

std::string seed_of(char digit) {
  return std::string(64, digit);
}

TEST(AppDeviceKey, FirstStartMakesAKeyThatLaterStartsRead) {
  TempHome home;
  auto store = open_store_with_device_key(home.path());
  ASSERT_TRUE(store) << store.error().message();
  std::string text = read_text(home / "device.key");
  ASSERT_EQ(text.size(), 64u);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(mode_of(home / "device.key"), 0600u);
  EXPECT_FALSE(std::filesystem::exists(home / "device.key.tmp"));
  auto again = load_or_create_device_key(home.path());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->key_id(), store->key_id());
}

TEST(AppDeviceKey, KeyFilesAreReadOrRefusedWithTheirTexts) {
  TempHome home;
  std::string key_path = (home / "device.key").string();
  std::string db_path = (home / "brenvik.db").string();
  struct Case {
    const char* what;
    std::optional<std::string> key;       // nullopt: no file
    std::optional<std::string> database;  // its bytes; nullopt: no file
    std::string expected_error;           // empty: success
  };
  const std::string missing = db_path + " exists but its signing key " + key_path +
                              " is missing; the ledger cannot be extended without it";
  const std::string no_database =
      db_path + " is not a database file; move it away to start a new record";
  const Case cases[] = {
      {"a line end after the digits", seed_of('1') + "\n", std::nullopt, ""},
      {"upper case", std::string(64, 'A'), std::nullopt, ""},
      {"too short", "abcd", std::nullopt, key_path + " is not a valid key"},
      {"not hex", std::string(64, 'z'), std::nullopt, key_path + " is not a valid key"},
      {"missing beside a database", std::nullopt, "", missing},
      {"missing beside a database's first bytes", std::nullopt,
       std::string("SQLite format 3\0", 16) + std::string(100, '\0'), missing},
      // No key opens a file that is no database: that is what the refusal names.
      {"missing beside a text file", std::nullopt, "notes\n", no_database},
      {"missing beside noise", std::nullopt, std::string(8192, '\x5a'), no_database},
      {"missing beside a file shorter than a header", std::nullopt, "SQLite", no_database},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(home / "device.key");
    std::filesystem::remove(home / "brenvik.db");
    if (c.key)
      write_text(home / "device.key", *c.key);
    if (c.database)
      write_text(home / "brenvik.db", *c.database);
    auto key = load_or_create_device_key(home.path());
    if (c.expected_error.empty()) {
      EXPECT_TRUE(key) << key.error().message();
    } else {
      ASSERT_FALSE(key);
      EXPECT_EQ(key.error().message(), c.expected_error);
      EXPECT_EQ(std::filesystem::exists(home / "device.key"), c.key.has_value());
    }
  }
}

TEST(AppDeviceKey, AWaitingReplacementKeyIsAdoptedWhenTheDatabaseIsItsOwn) {
  TempHome home;
  write_text(home / "device.key", seed_of('a'));
  ASSERT_TRUE(open_store_with_device_key(home.path()));  // the database is key A's

  struct Case {
    const char* what;
    std::optional<std::string> waiting;
    std::string expected_error;
  };
  const Case cases[] = {
      {"no replacement", std::nullopt, "this database was written by another device key"},
      {"an invalid replacement", "xyz", "device.key.new is not a valid key"},
      {"a replacement of neither", seed_of('c'), "this database was written by another device key"},
      {"the database's own key", seed_of('a'), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_text(home / "device.key", seed_of('b'));
    std::filesystem::remove(home / "device.key.new");
    if (c.waiting)
      write_text(home / "device.key.new", *c.waiting);
    auto store = open_store_with_device_key(home.path());
    if (c.expected_error.empty()) {
      ASSERT_TRUE(store) << store.error().message();
      EXPECT_EQ(read_text(home / "device.key"), seed_of('a'));
      EXPECT_FALSE(std::filesystem::exists(home / "device.key.new"));
    } else {
      ASSERT_FALSE(store);
      EXPECT_EQ(store.error().message(), c.expected_error);
      EXPECT_EQ(read_text(home / "device.key"), seed_of('b'));
    }
  }
}

// A database that is empty or a link beside a key is not opened as a new ledger, and nothing
// is created; a missing one beside a key still starts.
TEST(AppDeviceKey, AnEmptyOrLinkedDatabaseBesideAKeyIsRefused) {
  TempHome source;
  ASSERT_TRUE(open_store_with_device_key(source.path()));
  const std::string key = read_text(source / "device.key");
  struct Case {
    const char* what;
    std::function<void(const TempHome&)> make;
    bool key = true;
  };
  const Case cases[] = {
      {"empty", [](const TempHome& home) { write_text(home / "brenvik.db", ""); }},
      {"a dangling link",
       [&](const TempHome& home) {
         std::filesystem::create_symlink(source / "elsewhere.db", home / "brenvik.db");
       }},
      {"a link to a real database",
       [&](const TempHome& home) {
         std::filesystem::create_symlink(source / "brenvik.db", home / "brenvik.db");
       }},
      {"a dangling link and no key",
       [&](const TempHome& home) {
         std::filesystem::create_symlink(source / "elsewhere.db", home / "brenvik.db");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempHome home;
    if (c.key)
      write_text(home / "device.key", key);
    c.make(home);
    const std::set<std::string> before = entries_of(home.path());
    auto store = open_store_with_device_key(home.path());
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().message(),
              (home / "brenvik.db").string() +
                  " is empty (or a link); move it away to start a new record");
    EXPECT_EQ(entries_of(home.path()), before);
    EXPECT_FALSE(std::filesystem::exists(source / "elsewhere.db"));
  }
  // No database beside the key: a new record starts with that key.
  TempHome home;
  write_text(home / "device.key", key);
  auto store = open_store_with_device_key(home.path());
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ(read_text(home / "device.key"), key);
}

// What an earlier first start cut off while it made the database in place left: an empty
// brenvik.db and the journal of a transaction that never committed. One refusal names both, and
// moving away what it names lets the next start make a new record; nothing is removed.
TEST(AppDeviceKey, AnEmptyDatabaseWithItsJournalIsRefusedOnceNamingBoth) {
  const std::string key(64, 'c');
  // A rollback journal's header and no page: SQLite's magic, then nothing recorded.
  std::string journal("\xd9\xd5\x05\xf9\x20\xa1\x63\xd7", 8);
  journal.resize(512, '\0');
  for (const char* suffix : {"-journal", "-wal"}) {
    SCOPED_TRACE(suffix);
    TempHome home;
    TempHome moved;
    write_text(home / "device.key", key);
    write_text(home / "brenvik.db", "");
    write_text(home / (std::string("brenvik.db") + suffix), journal);
    const std::set<std::string> before = entries_of(home.path());
    auto refused = open_store_with_device_key(home.path());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              (home / "brenvik.db").string() + " is empty (or a link) and " +
                  (home / "brenvik.db").string() + suffix +
                  " is left beside it; move both away to start a new record");
    EXPECT_EQ(entries_of(home.path()), before);
    EXPECT_EQ(read_text(home / (std::string("brenvik.db") + suffix)), journal);
    // As the refusal says.
    for (std::string name : {std::string("brenvik.db"), "brenvik.db" + std::string(suffix)})
      std::filesystem::rename(home / name, moved / name);
    auto store = open_store_with_device_key(home.path());
    ASSERT_TRUE(store) << store.error().message();
  }
  // An empty journal beside it holds nothing: the database alone is named, and it alone moved.
  TempHome home;
  TempHome moved;
  write_text(home / "device.key", key);
  write_text(home / "brenvik.db", "");
  write_text(home / "brenvik.db-journal", "");
  auto refused = open_store_with_device_key(home.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().message(),
      (home / "brenvik.db").string() + " is empty (or a link); move it away to start a new record");
  std::filesystem::rename(home / "brenvik.db", moved / "brenvik.db");
  auto store = open_store_with_device_key(home.path());
  ASSERT_TRUE(store) << store.error().message();
}

// Two processes opening one new data home at once agree on one key and both open the store.
TEST(AppDeviceKey, TwoProcessesStartingOnANewDataHomeBothOpen) {
  for (int round = 0; round < 12; ++round) {
    TempHome home;
    pid_t children[2];
    for (pid_t& child : children) {
      child = ::fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        auto store = open_store_with_device_key(home.path());
        ::_exit(store ? 0 : 1);
      }
    }
    for (pid_t child : children) {
      int status = 0;
      ::waitpid(child, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round;
    }
  }
}

// Writes `text` into a file of /proc, as a user namespace's maps are set.
bool write_proc(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  const bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
  ::close(fd);
  return written;
}

// In a mount namespace of its own (inside a user namespace where a plain one is not allowed),
// `folder` mounted again read-only.
bool make_read_only(const std::filesystem::path& folder) {
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (::unshare(CLONE_NEWNS) != 0) {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 ||
        !write_proc("/proc/self/setgroups", "deny") ||
        !write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
      return false;
  }
  return ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         ::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
         ::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

// A start on a data home that cannot be written names the file it could not make or open, and
// the system's reason.
TEST(AppDeviceKey, AStartOnAReadOnlyDataHomeNamesTheFileAndWhy) {
  struct Case {
    const char* what;
    bool started_before;
    const char* file;
  };
  const Case cases[] = {
      {"a data home started before", true, "brenvik.db"},
      {"a new data home", false, "device.key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempHome home;
    if (c.started_before) {
      ASSERT_TRUE(create_local_api(home.path(), EventSink()));
    }
    const std::set<std::string> names = entries_of(home.path());
    int answer[2];
    ASSERT_EQ(::pipe(answer), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(answer[0]);
      if (!make_read_only(home.path()))
        ::_exit(2);
      auto api = create_local_api(home.path(), EventSink());
      const std::string said = api ? "started" : api.error().message();
      (void)!::write(answer[1], said.data(), said.size());
      ::_exit(0);
    }
    ::close(answer[1]);
    std::string said;
    char buffer[512];
    for (ssize_t got; (got = ::read(answer[0], buffer, sizeof buffer)) > 0;)
      said.append(buffer, size_t(got));
    ::close(answer[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2)
      GTEST_SKIP() << "no folder can be mounted read-only here";
    EXPECT_EQ(said, "cannot " + std::string(c.started_before ? "open " : "create ") +
                        (home / c.file).string() + ": Read-only file system");
    EXPECT_EQ(entries_of(home.path()), names);
  }
}

}  // namespace
}  // namespace brenvik::app
