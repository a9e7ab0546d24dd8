// A brenvik.db that is empty or a link beside an existing device.key, that is no regular file, that
// SQLite cannot read as a database, or whose -wal or -shm is a link or no regular file:
// `brenvik-harness api` refuses to start, names the file and what is wrong with it, and creates
// nothing; a missing database beside the key still starts.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>

#include "harness/tests/api_process.h"
#include "harness/tests/files.h"

namespace brenvik::harness_test {
namespace {

namespace fs = std::filesystem;

TEST(DamagedDatabase, AnEmptyOrLinkedDatabaseBesideAKeyStopsTheStart) {
  TempFolder tmp;
  const fs::path first = tmp.path() / "first";
  std::string device_key;
  {
    ApiProcess api(first.string());
    device_key = api.result("status")["device_key"];
    ASSERT_EQ(api.finish(), 0);
  }
  const std::string key = read_text(first / "device.key");
  ASSERT_EQ(key.size(), 64u);
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  const Case cases[] = {
      {"zero bytes", [](const fs::path& db) { std::ofstream(db) << ""; }},
      {"dangling link",
       [&](const fs::path& db) { fs::create_symlink(tmp.path() / "outside.db", db); }},
      {"link to a real file",
       [&](const fs::path& db) { fs::create_symlink(first / "brenvik.db", db); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path home = tmp.path() / c.name;
    fs::create_directories(home);
    std::ofstream(home / "device.key") << key;
    c.make(home / "brenvik.db");
    const std::set<std::string> before = entries_of(home);
    ApiProcess api(home.string());
    EXPECT_EQ(api.finish(), 1);
    std::vector<json> lines = api.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], (json{{"error", (home / "brenvik.db").string() +
                                            " is empty (or a link); move it away to start a "
                                            "new record"}}));
    EXPECT_EQ(entries_of(home), before);
    EXPECT_FALSE(fs::exists(tmp.path() / "outside.db"));
  }
  // A missing database beside the key starts a new record with that key.
  const fs::path fresh = tmp.path() / "missing";
  fs::create_directories(fresh);
  std::ofstream(fresh / "device.key") << key;
  ApiProcess api(fresh.string());
  EXPECT_EQ(api.result("status")["device_key"], device_key);
  EXPECT_EQ(api.finish(), 0);
  EXPECT_TRUE(fs::is_regular_file(fresh / "brenvik.db"));
}

// A data home made by a first start that ended well: its database checkpointed, without a -wal.
void make_data_home(const fs::path& home) {
  ApiProcess api(home.string());
  ASSERT_TRUE(api.result("status")["device_key"].is_string());
  ASSERT_EQ(api.finish(), 0);
  ASSERT_FALSE(fs::exists(home / "brenvik.db-wal"));
}

// A socket file at `path`, left behind by a listener that is gone.
void make_socket(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.string().size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, path.c_str());
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

TEST(DamagedDatabase, AStoreFileThatIsNoPlainFileStopsTheStartAndIsNamed) {
  TempFolder tmp;
  const fs::path first = tmp.path() / "first";
  ASSERT_NO_FATAL_FAILURE(make_data_home(first));
  const std::string key = read_text(first / "device.key");
  const fs::path outside = tmp.path() / "outside";
  std::ofstream(outside) << "kept";
  fs::permissions(outside, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const bool devices = ::mknod((tmp.path() / "probe").c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;

  struct Case {
    const char* file;  // the file made, beside a database that holds a ledger unless it is that
    std::function<void(const fs::path&)> make;
    std::string wrong;  // the error after the file's path
  };
  const std::string new_record = ", not a database file; move it away to start a new record";
  const std::string a_link =
      " is a link, which the database never makes; put the file it points to in its place, or "
      "move it away";
  const std::string no_file = ", not a file of the database; move it away";
  std::vector<Case> cases = {
      {"brenvik.db", [](const fs::path& p) { fs::create_directory(p); },
       " is a folder" + new_record},
      {"brenvik.db", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       " is a FIFO" + new_record},
      {"brenvik.db", make_socket, " is a socket" + new_record},
      {"brenvik.db-wal", [&](const fs::path& p) { fs::create_symlink(outside, p); }, a_link},
      {"brenvik.db-wal", [&](const fs::path& p) { fs::create_symlink(tmp.path() / "none", p); },
       a_link},
      {"brenvik.db-shm", [&](const fs::path& p) { fs::create_symlink(outside, p); }, a_link},
      {"brenvik.db-wal", [](const fs::path& p) { fs::create_directory(p); },
       " is a folder" + no_file},
      {"brenvik.db-shm", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       " is a FIFO" + no_file},
  };
  if (devices)
    cases.push_back(
        {"brenvik.db",
         [](const fs::path& p) { ASSERT_EQ(::mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0); },
         " is a device" + new_record});
  int made = 0;
  for (const Case& c : cases) {
    const fs::path home = tmp.path() / ("home-" + std::to_string(++made));
    SCOPED_TRACE(home.filename().string() + ": " + c.file + c.wrong);
    fs::create_directories(home);
    std::ofstream(home / "device.key") << key;
    if (std::string(c.file) != "brenvik.db")
      fs::copy_file(first / "brenvik.db", home / "brenvik.db");
    c.make(home / c.file);
    const std::set<std::string> before = entries_of(home);
    ApiProcess api(home.string());
    // Waited for with a bound: a FIFO opened for reading would never answer.
    auto line = api.wait_for([](const json& l) { return l.contains("error"); });
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, (json{{"error", (home / c.file).string() + c.wrong}}));
    EXPECT_EQ(api.finish(), 1);
    EXPECT_EQ(api.lines().size(), 1u);
    EXPECT_EQ(entries_of(home), before);
    EXPECT_EQ(read_text(outside), "kept");
    EXPECT_EQ(fs::status(outside).permissions() & fs::perms::group_read, fs::perms::group_read);
  }
  if (!devices)
    GTEST_SKIP() << "device files cannot be made here; the other cases ran";
}

// A brenvik.db of bytes that are no database, or a copy of a real one cut short (as a copy that
// stopped half way leaves it): the refusal names the file and what to do, and leaves the data home
// as it was.
TEST(DamagedDatabase, ADatabaseThatDoesNotReadIsNamedWithWhatToDo) {
  TempFolder tmp;
  const fs::path first = tmp.path() / "first";
  ASSERT_NO_FATAL_FAILURE(make_data_home(first));
  const std::string key = read_text(first / "device.key");
  const std::string database = read_text(first / "brenvik.db");
  ASSERT_GT(database.size(), 8192u);
  std::string noise(8192, '\0');
  uint32_t state = 2463534242u;
  for (char& c : noise) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    c = static_cast<char>(state);
  }
  const std::string not_a_database = " is not a database file; move it away to start a new record";
  const std::string damaged =
      " is a damaged database file; put a sound copy of it in its place, or move it away to "
      "start a new record";
  struct Case {
    const char* name;
    std::string bytes;
    const std::string& wrong;
  };
  const Case cases[] = {
      {"random bytes", noise, not_a_database},
      {"text", std::string(4096, 'x'), not_a_database},
      {"cut in half", database.substr(0, database.size() / 2), damaged},
      {"cut after its first page", database.substr(0, 4096), damaged},
      {"cut inside its header", database.substr(0, 60), damaged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path home = tmp.path() / c.name;
    fs::create_directories(home);
    std::ofstream(home / "device.key") << key;
    std::ofstream(home / "brenvik.db", std::ios::binary) << c.bytes;
    const std::set<std::string> before = entries_of(home);
    ApiProcess api(home.string());
    EXPECT_EQ(api.finish(), 1);
    std::vector<json> lines = api.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], (json{{"error", (home / "brenvik.db").string() + c.wrong}}));
    EXPECT_EQ(entries_of(home), before);
    EXPECT_EQ(read_text(home / "brenvik.db"), c.bytes);
    EXPECT_EQ(read_text(home / "device.key"), key);
  }
}

// The -wal or -journal of a database moved away holds its pages, which SQLite would lay over a
// new database made in its place: the start is refused by name until that file goes too. An
// empty one and the -shm hold nothing and make way.
TEST(DamagedDatabase, AJournalOfADatabaseMovedAwayStopsTheStartUntilItGoesToo) {
  TempFolder tmp;
  for (const char* journal : {"brenvik.db-wal", "brenvik.db-journal"}) {
    SCOPED_TRACE(journal);
    const fs::path home = tmp.path() / journal;
    fs::create_directories(home);
    write_text(home / "config.json", json{{"provider", "mock"}, {"model", "demo"}}.dump());
    {
      // Killed, as a window that ends without closing its database is: the -wal stays.
      ApiProcess api(home.string());
      ASSERT_TRUE(api.result("session.new", {{"workspace", tmp.path().string()}}).is_object());
      ::kill(api.pid(), SIGKILL);
      api.finish();
    }
    const std::string wal = read_text(home / "brenvik.db-wal");
    ASSERT_GT(wal.size(), 0u);
    ASSERT_TRUE(fs::exists(home / "brenvik.db-shm"));
    fs::rename(home / "brenvik.db", tmp.path() / (std::string(journal) + ".moved"));
    if (std::string(journal) != "brenvik.db-wal") {
      fs::remove(home / "brenvik.db-wal");
      write_text(home / journal, wal);
    }
    const std::set<std::string> before = entries_of(home);
    {
      ApiProcess api(home.string());
      auto line = api.wait_for([](const json& l) { return l.contains("error"); });
      ASSERT_TRUE(line);
      EXPECT_EQ(*line, (json{{"error", (home / journal).string() +
                                           " is left from a database that is no longer beside "
                                           "it; put that database back, or move this file away "
                                           "to start a new record"}}));
      EXPECT_EQ(api.finish(), 1);
    }
    EXPECT_EQ(entries_of(home), before);

    fs::rename(home / journal, tmp.path() / (std::string(journal) + ".moved-too"));
    write_text(home / journal, "");
    ApiProcess api(home.string());
    EXPECT_EQ(api.result("status")["ledger"]["events"], 1);
    EXPECT_EQ(api.result("verify")["ok"], true);
    EXPECT_EQ(api.finish(), 0);
  }
}

}  // namespace
}  // namespace brenvik::harness_test
