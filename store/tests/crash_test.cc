// Crash safety with real processes: a child appends in a loop and is killed with SIGKILL at
// random moments; after each kill the file must hold every event whose append returned, with an
// unbroken chain.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "store/ledger_reads.h"
#include "store/tests/test_store.h"

namespace brenvik {
namespace {

struct Child {
  pid_t pid = -1;
  int out = -1;  // read end of the child's standard output
};

Child spawn_child(const std::string& db, const std::string& key_hex) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    fatal("pipe");
  pid_t pid = ::fork();
  if (pid < 0)
    fatal("fork");
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    const char* argv[] = {STORE_CRASH_CHILD, db.c_str(), key_hex.c_str(), nullptr};
    ::execv(STORE_CRASH_CHILD, const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(fds[1]);
  return Child{pid, fds[0]};
}

// Reads the child's lines until `deadline_ms` passes or the pipe closes; returns the last seq
// reported so far (0 for none) and keeps a partial line in `pending`.
uint64_t read_reports(int fd, int wait_ms, std::string& pending, uint64_t last) {
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, wait_ms) > 0) {
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0)
      break;
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      last = std::stoull(pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
    if (wait_ms > 0)
      wait_ms = 0;  // after the first wake-up, only drain what is there
  }
  return last;
}

TEST(CrashSafety, KilledAppendsLeaveAWholeChain) {
  testing::TempDir dir;
  std::string db = dir.file("brenvik.db");
  SigningKey key = testing::key_from_byte('7');
  std::mt19937 random(12345);
  uint64_t confirmed = 0;  // the highest seq whose append returned in any round
  constexpr int kRounds = 30;
  int rounds_with_progress = 0;
  for (int round = 0; round < kRounds; ++round) {
    Child child = spawn_child(db, key.seed_hex());
    // Wait for the first report so the child is surely appending, then a random while more.
    std::string pending;
    uint64_t last = read_reports(child.out, 60'000, pending, 0);
    int wait_ms = std::uniform_int_distribution<int>(0, 40)(random);
    if (wait_ms > 0)
      ::usleep(static_cast<useconds_t>(wait_ms) * 1000);
    ASSERT_EQ(::kill(child.pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended on its own, status " << status;
    // Everything the child wrote before it died is still in the pipe.
    last = read_reports(child.out, 0, pending, last);
    ::close(child.out);
    if (last > confirmed) {
      confirmed = last;
      ++rounds_with_progress;
    }

    auto store = open_store(db, key);
    ASSERT_TRUE(store) << store.error().message();
    auto report = verify_ledger(*store);
    ASSERT_TRUE(report) << "round " << round << ": seq " << report.error().seq << ": "
                        << report.error().reason;
    EXPECT_GE(report->head_seq, confirmed) << "round " << round << " lost a returned append";
    // Every blob that an event names is there too.
    auto missing = store->read([](sql::Connection& c) -> Result<int64_t> {
      return testing::query_int(
          c,
          "SELECT count(*) FROM ledger WHERE kind = 'msg.user' AND json_extract(CAST(body AS "
          "TEXT), '$.data.content') NOT IN (SELECT hash FROM blobs)");
    });
    EXPECT_EQ(missing.value(), 0);
  }
  EXPECT_GT(rounds_with_progress, kRounds / 2);
}

}  // namespace
}  // namespace brenvik
