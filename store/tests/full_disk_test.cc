// A disk that fills up while a window writes, and room that returns later. The room is taken away
// for real with the file size limit of a child process (RLIMIT_FSIZE, SIGXFSZ ignored), under
// which SQLite's own writes fail with "database or disk is full".
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>

#include "ledger/event.h"
#include "store/append.h"
#include "store/tests/test_store.h"
#include "store/wal.h"

namespace brenvik {
namespace {

namespace fs = std::filesystem;
using testing::key_from_byte;
using testing::TempDir;

// The most any file of the child may hold: more than the -wal keeps after a checkpoint, and less
// than the database grows to once it takes in what the child recorded.
constexpr rlim_t kRoom = 6 << 20;

// What a database file holds when opened with only the named files of its folder beside it: its
// events, and whether SQLite finds it whole; -1 events when it does not even read.
struct FileAlone {
  int64_t events = -1;
  bool whole = false;
};

FileAlone copy_of(const fs::path& folder, std::initializer_list<const char*> files,
                  const fs::path& scratch) {
  fs::remove_all(scratch);
  fs::create_directories(scratch);
  for (const char* name : files)
    fs::copy_file(folder / name, scratch / name);
  FileAlone seen;
  auto conn = sql::Connection::open((scratch / "brenvik.db").string(), SQLITE_OPEN_READWRITE);
  if (!conn)
    return seen;
  if (auto check = conn->prepare("PRAGMA integrity_check"); check && check->step().value_or(false))
    seen.whole = check->column_text(0) == "ok";
  if (auto count = conn->prepare("SELECT count(*) FROM ledger"); count && count->step_row())
    seen.events = count->column_int(0);
  return seen;
}

uintmax_t wal_size(const std::string& path) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(path + "-wal", ec);
  return ec ? 0 : size;
}

Result<AppendedEvent> append_padded(Store& store, int i) {
  return append_event(store, std::nullopt, "x", kActorSystem,
                      JsonValue{{"i", i}, {"pad", std::string(100'000, 'p')}});
}

// The size the database has with all of its -wal taken in.
int64_t database_size(Store& store) {
  auto pages = store.read([](sql::Connection& c) -> Result<int64_t> {
    return testing::query_int(c, "PRAGMA page_count") * testing::query_int(c, "PRAGMA page_size");
  });
  return pages.value_or(0);
}

// Runs `work` in a child process whose files may not grow beyond kRoom; its lines come back.
std::string without_room(const std::function<std::string()>& work) {
  int fds[2];
  if (::pipe(fds) != 0)
    fatal("pipe");
  const pid_t pid = ::fork();
  if (pid < 0)
    fatal("fork");
  if (pid == 0) {
    ::close(fds[0]);
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = kRoom;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
      ::_exit(2);
    const std::string out = work();
    const bool written = ::write(fds[1], out.data(), out.size()) == ssize_t(out.size());
    ::_exit(written ? 0 : 3);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    out.append(buf, size_t(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  return out;
}

std::string result_line(const Result<void>& result) {
  return result ? "ok" : result.error().message();
}

// A window records until the disk is full, and its close (or its store going unclosed) finds no
// room to take the -wal into the database file: brenvik.db alone stays whole with what it held
// before, the -wal beside it keeps the newest events. Once there is room, the next start (or, when
// the start still found none, its close) takes them in: brenvik.db alone holds every event, and the
// -wal is cut back to at most kWalSizeLimit, or gone with the last connection.
TEST(FullDisk, TheDatabaseFileAloneStaysWholeAndTakesTheWalInOnceThereIsRoom) {
  struct Case {
    const char* name;
    bool full_window_closes;  // else its last copy of the store just goes
    bool start_without_room;
    bool another_open;
  };
  for (const Case& c :
       {Case{"the next start has room", true, false, false},
        Case{"the store went unclosed; the next start has room, another connection open", false,
             false, true},
        Case{"the next start has none, its close has", true, true, false}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file("brenvik.db");
    const SigningKey key = key_from_byte('5');
    int64_t before = 0;
    {
      auto store = open_store(path, key);
      ASSERT_TRUE(store) << store.error().message();
      // Big enough that what the child records makes it outgrow kRoom.
      while (database_size(*store) < (9 << 19))
        ASSERT_TRUE(append_padded(*store, 0));
      ASSERT_TRUE(store->close());
      before = copy_of(dir.path(), {"brenvik.db"}, dir.path() / "copy").events;
      ASSERT_GT(before, 1);
    }

    std::istringstream full(without_room([&] {
      auto store = open_store(path, key);
      if (!store)
        return "open: " + store.error().message();
      int appended = 0;
      Result<AppendedEvent> last;
      while (appended < 10'000 && (last = append_padded(*store, appended)))
        ++appended;
      return std::to_string(appended) + "\n" + (last ? "" : last.error().message()) + "\n" +
             (c.full_window_closes ? result_line(store->close()) : "not closed") + "\n";
    }));
    int64_t appended = 0;
    std::string append_failure;
    std::string close_result;
    full >> appended;
    full.ignore();
    std::getline(full, append_failure);
    std::getline(full, close_result);
    EXPECT_GT(appended, 0);
    // Past the file size limit the system refuses the write (EFBIG), which SQLite reports as an
    // I/O error; closing finds no room for the -wal.
    EXPECT_EQ(append_failure, "database: disk I/O error");
    EXPECT_EQ(close_result,
              c.full_window_closes ? "database: database or disk is full" : "not closed");
    ASSERT_GT(wal_size(path), uintmax_t(kWalSizeLimit));
    const FileAlone with_wal =
        copy_of(dir.path(), {"brenvik.db", "brenvik.db-wal"}, dir.path() / "copy");
    EXPECT_EQ(with_wal.events, before + appended);
    const FileAlone alone = copy_of(dir.path(), {"brenvik.db"}, dir.path() / "copy");
    EXPECT_TRUE(alone.whole);
    EXPECT_EQ(alone.events, before);

    int64_t recorded = before + appended;
    std::optional<sql::Connection> other;  // another window's, still open at the end
    if (c.start_without_room) {
      std::istringstream lines(without_room([&] {
        auto store = open_store(path, key);
        if (!store)
          return "open: " + store.error().message();
        const FileAlone at_start = copy_of(dir.path(), {"brenvik.db"}, dir.path() / "copy");
        // Room again before the close.
        rlimit limit{};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_FSIZE, &limit);
        return std::to_string(at_start.events) + "\n" + result_line(store->close()) + "\n";
      }));
      int64_t at_start = 0;
      std::string closing;
      lines >> at_start;
      lines.ignore();
      std::getline(lines, closing);
      EXPECT_EQ(at_start, before);
      EXPECT_EQ(closing, "ok");
    } else {
      if (c.another_open) {
        other.emplace(testing::raw_connection(path));
        testing::query_int(*other, "SELECT count(*) FROM ledger");
      }
      auto store = open_store(path, key);
      ASSERT_TRUE(store) << store.error().message();
      const FileAlone at_start = copy_of(dir.path(), {"brenvik.db"}, dir.path() / "copy");
      EXPECT_TRUE(at_start.whole);
      EXPECT_EQ(at_start.events, recorded);
      ASSERT_TRUE(append_padded(*store, -1));
      ++recorded;
      EXPECT_LE(wal_size(path), uintmax_t(kWalSizeLimit));
      ASSERT_TRUE(store->close());
      EXPECT_EQ(fs::exists(path + "-wal"), c.another_open);
      EXPECT_LE(wal_size(path), uintmax_t(kWalSizeLimit));
    }
    const FileAlone closed = copy_of(dir.path(), {"brenvik.db"}, dir.path() / "copy");
    EXPECT_TRUE(closed.whole);
    EXPECT_EQ(closed.events, recorded);
    if (!c.another_open) {
      EXPECT_FALSE(fs::exists(path + "-wal"));
    }
    other.reset();
  }
}

}  // namespace
}  // namespace brenvik
