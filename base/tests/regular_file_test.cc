/*
 * Tests read_regular_file against a temporary folder that holds a ten-byte file, a symbolic link
 * to it, a subfolder and a named pipe. Only regular files are read, and a link is followed only
 * with FollowLink::Yes. A pipe or a device is refused as "not a regular file". The size argument
 * lets at most one byte past it through.
 */
#include "base/regular_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace brenvik {
namespace {

namespace fs = std::filesystem;

class RegularFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps separate test processes apart, and remove_all clears what
    // an earlier run with the same id left behind.
    m_dir = fs::temp_directory_path() / ("brenvik-regular-" + std::to_string(::getpid()));
    fs::remove_all(m_dir);
    fs::create_directories(m_dir / "folder");
    std::ofstream(m_dir / "plain") << "0123456789";
    ASSERT_EQ(::mkfifo((m_dir / "fifo").c_str(), 0600), 0);
    fs::create_symlink(m_dir / "plain", m_dir / "link");
  }
  void TearDown() override { fs::remove_all(m_dir); }
  fs::path m_dir;
};

TEST_F(RegularFile, ReadsPlainFilesAndRefusesEverythingElseWithoutWaiting) {
  struct Case {
    std::string name;
    FollowLink follow;
    std::optional<std::string> bytes;
    ErrorKind kind = ErrorKind::Other;
  };
  // The kinds differ: an unfollowed link and a folder give Io, a pipe gives InvalidInput even when
  // followed, and a missing name gives NotFound.
  const Case cases[] = {
      {"plain", FollowLink::No, "0123456789"},
      {"link", FollowLink::Yes, "0123456789"},
      {"link", FollowLink::No, std::nullopt, ErrorKind::Io},
      {"fifo", FollowLink::Yes, std::nullopt, ErrorKind::InvalidInput},
      {"folder", FollowLink::Yes, std::nullopt, ErrorKind::Io},
      {"missing", FollowLink::Yes, std::nullopt, ErrorKind::NotFound},
  };
  for (const Case& c : cases) {
    auto read = read_regular_file(m_dir / c.name, 100, c.follow);
    if (c.bytes) {
      ASSERT_TRUE(read) << c.name << ": " << read.error().message();
      EXPECT_EQ(*read, *c.bytes) << c.name;
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error().kind(), c.kind) << c.name << ": " << read.error().message();
    }
  }
  auto fifo = read_regular_file(m_dir / "fifo", 100, FollowLink::No);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(), "not a regular file");
  auto device = read_regular_file("/dev/zero", 100, FollowLink::Yes);
  ASSERT_FALSE(device);
  EXPECT_EQ(device.error().message(), "not a regular file");
}

TEST_F(RegularFile, ReadsOneByteMoreThanTheLimitAndNoMore) {
  auto at = read_regular_file(m_dir / "plain", 10, FollowLink::No);
  ASSERT_TRUE(at);
  EXPECT_EQ(*at, "0123456789");
  // With a size of 4, five bytes come back: the size plus one, never the whole file.
  auto over = read_regular_file(m_dir / "plain", 4, FollowLink::No);
  ASSERT_TRUE(over);
  EXPECT_EQ(*over, "01234");
}

}  // namespace
}  // namespace brenvik
