// The data home's lock: one holder alone only while nobody else holds it, shared beside others,
// and session claims that exclude every other holder and end with their holder.

#include "daemon/home_lock.h"
#include "daemon/lock_opens.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "store/tests/test_store.h"

namespace brenvik::daemon {
namespace {

using brenvik::testing::TempDir;
using namespace std::chrono_literals;

std::unique_ptr<HomeLock> acquired(const std::filesystem::path& home) {
  auto lock = HomeLock::acquire(home);
  if (!lock)
    ADD_FAILURE() << lock.error().message();
  return lock ? std::move(*lock) : nullptr;
}

TEST(HomeLock, AloneOnlyWhileNobodyElseHoldsIt) {
  TempDir dir;
  auto first = acquired(dir.path());
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->exclusive());
  struct stat info {};
  ASSERT_EQ(::stat((dir.path() / kHomeLockFile).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  EXPECT_FALSE(first->others_hold_home());

  // A second holder waits while the first is alone, and shares once the first does.
  auto second = std::async(std::launch::async, [&] { return acquired(dir.path()); });
  EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout);
  first->share();
  EXPECT_FALSE(first->others_hold_home());
  auto shared = second.get();
  ASSERT_TRUE(shared);
  EXPECT_FALSE(shared->exclusive());
  EXPECT_FALSE(first->exclusive());
  EXPECT_TRUE(first->others_hold_home());
  EXPECT_TRUE(shared->others_hold_home());

  // While any holder is left, nobody is alone; once all are gone, the next one is.
  first.reset();
  EXPECT_FALSE(shared->others_hold_home());
  auto third = acquired(dir.path());
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->exclusive());
  EXPECT_TRUE(shared->others_hold_home());
  shared.reset();
  third.reset();
  auto last = acquired(dir.path());
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->exclusive());
  EXPECT_FALSE(last->others_hold_home());
}

TEST(LockOpens, AnOpenOfTheLockFileEndsAWaitOnce) {
  TempDir dir;
  auto first = acquired(dir.path());
  ASSERT_TRUE(first);
  first->share();
  LockOpens opens(dir.path());
  ASSERT_TRUE(opens.watching());
  EXPECT_FALSE(opens.wait(50ms, {}));
  auto second = acquired(dir.path());
  ASSERT_TRUE(second);
  EXPECT_TRUE(opens.wait(10s, {}));
  EXPECT_FALSE(opens.wait(50ms, {}));
  std::stop_source stop;
  stop.request_stop();
  auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(opens.wait(10s, stop.get_token()));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);

  // Without a lock file there is nothing to watch: a wait only times out.
  LockOpens none(dir.path() / "missing");
  EXPECT_FALSE(none.watching());
  EXPECT_FALSE(none.wait(10ms, {}));
}

TEST(HomeLock, SessionClaimsExcludeOtherHoldersAndEndWithTheirHolder) {
  TempDir dir;
  auto a = acquired(dir.path());
  ASSERT_TRUE(a);
  a->share();
  auto b = acquired(dir.path());
  ASSERT_TRUE(b);

  EXPECT_FALSE(b->claimed_elsewhere("s_1"));
  EXPECT_EQ(a->claim_session("s_1"), true);
  EXPECT_TRUE(b->claimed_elsewhere("s_1"));
  EXPECT_FALSE(a->claimed_elsewhere("s_1"));  // its own claim is not another's
  EXPECT_EQ(b->claim_session("s_1"), false);
  EXPECT_EQ(b->claim_session("s_2"), true);  // another session is free
  EXPECT_EQ(a->claim_session("s_2"), false);
  a->release_session("s_1");
  EXPECT_EQ(b->claim_session("s_1"), true);
  EXPECT_EQ(a->claim_session("s_1"), false);
  // A holder that is gone, however it ended, leaves nothing claimed.
  b.reset();
  EXPECT_FALSE(a->claimed_elsewhere("s_2"));
  EXPECT_EQ(a->claim_session("s_1"), true);
  EXPECT_EQ(a->claim_session("s_2"), true);
}

// Whether any holder holds the home alone: a shared lock of a holder of its own is refused then.
bool held_alone(const std::filesystem::path& home) {
  auto fd = open_lock_file(home / kHomeLockFile);
  struct flock probe {};
  probe.l_type = F_RDLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = 0;
  probe.l_len = 1;
  return fd && ::fcntl(fd->get(), F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
}

TEST(HomeLock, AHolderTakesTheHomeAloneWithoutWaitingOnlyOnceNobodyElseHoldsIt) {
  TempDir dir;
  auto first = acquired(dir.path());
  ASSERT_TRUE(first);
  first->share();
  auto second = acquired(dir.path());
  ASSERT_TRUE(second);

  // Refused at once while another holds it, and still shared.
  EXPECT_FALSE(first->try_exclusive());
  EXPECT_FALSE(first->exclusive());
  EXPECT_FALSE(held_alone(dir.path()));
  EXPECT_TRUE(second->others_hold_home());

  second.reset();
  EXPECT_TRUE(first->try_exclusive());
  EXPECT_TRUE(first->exclusive());
  EXPECT_TRUE(held_alone(dir.path()));
  first->share();
  EXPECT_FALSE(held_alone(dir.path()));
  auto third = acquired(dir.path());
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->exclusive());
  EXPECT_TRUE(first->others_hold_home());
}

TEST(HomeLock, RefusesWhatIsNoPlainFile) {
  TempDir dir;
  std::filesystem::create_symlink(dir.path() / "elsewhere", dir.path() / kHomeLockFile);
  auto refused = HomeLock::acquire(dir.path());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().rfind(
                "cannot lock " + (dir.path() / kHomeLockFile).string() + ": ", 0),
            0u)
      << refused.error().message();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "elsewhere"));
  EXPECT_FALSE(HomeLock::acquire(dir.path() / "missing"));
}

}  // namespace
}  // namespace brenvik::daemon
