// Option parsing, the Landlock masks per ABI, the probe's report, and the socket filter applied
// in a forked child of the test.
#include "core/sandbox/helper.h"

#include <fcntl.h>
#include <linux/netlink.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include <gtest/gtest.h>

#include "core/sandbox/landlock.h"
#include "core/sandbox/seccomp_filter.h"
#include "core/sandbox/seccomp_programs.h"
#include "core/sandbox/seccomp_rules.h"
#include "core/sandbox/support.h"
#include "core/sandbox/tests/test_support.h"

namespace brenvik::sandbox {
namespace {

std::optional<HelperOptions> parse(std::vector<const char*> args) {
  return parse_helper_options(args);
}

TEST(HelperOptions, ReadsEveryOptionInAnyOrderAndKeepsTheCommandRaw) {
  auto options = parse({"--net", "--rw", "/w", "--ro", "/a", "--rf", "/f", "--ro", "/b", "--",
                        "prog", "--ro", "\xff"});
  ASSERT_TRUE(options);
  EXPECT_EQ(options->read_only, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(options->read_files, (std::vector<std::string>{"/f"}));
  EXPECT_EQ(options->writable, (std::vector<std::string>{"/w"}));
  EXPECT_TRUE(options->network);
  EXPECT_FALSE(options->probe);
  EXPECT_EQ(options->command, (std::vector<std::string>{"prog", "--ro", "\xff"}));
}

TEST(HelperOptions, PathValuesAreRawAndMayLookLikeOptions) {
  auto options = parse({"--ro", "--net", "--rw", "\xfe\xff", "--probe"});
  ASSERT_TRUE(options);
  EXPECT_EQ(options->read_only, (std::vector<std::string>{"--net"}));
  EXPECT_EQ(options->writable, (std::vector<std::string>{"\xfe\xff"}));
  EXPECT_FALSE(options->network);
  EXPECT_TRUE(options->probe);
  EXPECT_TRUE(options->command.empty());
}

TEST(HelperOptions, RefusesUnknownAndInvalidWords) {
  EXPECT_FALSE(parse({"--ro", "/a", "--bogus", "--", "true"}));
  EXPECT_FALSE(parse({"-ro", "/a"}));
  EXPECT_FALSE(parse({"\xff"}));
  EXPECT_FALSE(parse({"prog"}));  // a program needs "--" before it
}

TEST(HelperOptions, TheParentIsAProcessId) {
  struct Case {
    std::vector<const char*> args;
    std::optional<pid_t> parent;  // unset with `valid`: none given
    bool valid;
  };
  const Case cases[] = {
      {{"--parent", "4242", "--", "prog"}, 4242, true},
      {{"--ro", "/a", "--parent", "1", "--", "prog"}, 1, true},
      {{"--", "prog", "--parent", "7"}, std::nullopt, true},
      {{"--parent"}, std::nullopt, true},
      {{"--parent", "0", "--", "prog"}, std::nullopt, false},
      {{"--parent", "-3", "--", "prog"}, std::nullopt, false},
      {{"--parent", "+3", "--", "prog"}, std::nullopt, false},
      {{"--parent", "12x", "--", "prog"}, std::nullopt, false},
      {{"--parent", "", "--", "prog"}, std::nullopt, false},
      {{"--parent", "99999999999999999999", "--", "prog"}, std::nullopt, false},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const char* arg : c.args)
      shown += std::string(arg) + " ";
    SCOPED_TRACE(shown);
    auto options = parse(c.args);
    ASSERT_EQ(options.has_value(), c.valid);
    if (options) {
      EXPECT_EQ(options->parent, c.parent);
    }
  }
}

TEST(HelperOptions, TrailingOptionWithoutValueAddsNothing) {
  auto options = parse({"--ro"});
  ASSERT_TRUE(options);
  EXPECT_TRUE(options->read_only.empty());
  EXPECT_TRUE(options->command.empty());
  options = parse({"--"});
  ASSERT_TRUE(options);
  EXPECT_TRUE(options->command.empty());
}

TEST(LandlockPlan, MasksFollowTheAbi) {
  struct Case {
    long abi;
    bool net;
    uint64_t fs, handled_net, scoped;
    bool full;
  };
  const Case cases[] = {
      {-1, false, 0, 0, 0, false},      {0, false, 0, 0, 0, false},
      {1, false, 0x1fff, 0, 0, false},  {2, false, 0x3fff, 0, 0, false},
      {3, false, 0x7fff, 0, 0, false},  {3, true, 0x7fff, 0, 0, true},
      {4, false, 0x7fff, 0x3, 0, true}, {4, true, 0x7fff, 0, 0, true},
      {5, false, 0x7fff, 0x3, 0, true}, {6, false, 0x7fff, 0x3, 0x3, true},
      {7, true, 0x7fff, 0, 0x3, true},  {12, false, 0x7fff, 0x3, 0x3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("abi " + std::to_string(c.abi) + (c.net ? " --net" : ""));
    auto plan = plan_landlock(c.abi, c.net);
    EXPECT_EQ(plan.enforced(), c.abi > 0);
    EXPECT_EQ(plan.abi, c.abi <= 0 ? 0 : std::min<long>(c.abi, 9));
    EXPECT_EQ(plan.handled_fs, c.fs);
    EXPECT_EQ(plan.handled_net, c.handled_net);
    EXPECT_EQ(plan.scoped, c.scoped);
    EXPECT_EQ(plan.full(c.net), c.full);
  }
}

TEST(ProbeReport, ReadsBackWhatTheHelperWrites) {
  SandboxSupport support{true, 7, 0x7fff, 0x3, 0x3, true, false};
  std::string line = format_probe_report(support);
  EXPECT_EQ(line, "abi=7 fs=0x7fff net=0x3 scoped=0x3 unix=refused inet=ruled\n");
  auto back = parse_probe_report(line, true);
  EXPECT_EQ(back.abi, 7);
  EXPECT_EQ(back.handled_fs, 0x7fffu);
  EXPECT_TRUE(back.full());

  auto partial = parse_probe_report("abi=2 fs=0x3fff net=0x0 scoped=0x0 unix=refused\n", true);
  EXPECT_TRUE(partial.available);
  EXPECT_FALSE(partial.filesystem_full());
  EXPECT_FALSE(partial.network_restricted());
  EXPECT_FALSE(partial.full());

  // Without Landlock's network rules the filter refuses IPv4 and IPv6 sockets outright.
  auto filtered = parse_probe_report("abi=3 fs=0x7fff net=0x0 unix=refused inet=refused", true);
  EXPECT_TRUE(filtered.network_restricted());
  EXPECT_TRUE(filtered.full());
  EXPECT_FALSE(parse_probe_report("abi=7 fs=0x7fff net=0x3 unix=open", true).network_restricted());
}

TEST(ProbeReport, AnUnfamiliarLauncherIsNeverTakenForAFullSandbox) {
  for (const char* text : {"", "hello", "abi=x fs=0x7fff", "fs=0x7fff net=0x3 unix=maybe"}) {
    auto support = parse_probe_report(text, true);
    EXPECT_TRUE(support.available);
    EXPECT_FALSE(support.full()) << text;
  }
  EXPECT_FALSE(parse_probe_report("abi=7 fs=0x7fff net=0x3 unix=refused", false).available);
}

TEST(SeccompFilter, BuiltProgramsAreWhatLibseccompCompilesHere) {
  // The helper loads the programs compiled when it was built: libseccomp compiling the same rules
  // now gives the same instructions, for every combination of options.
  for (unsigned variant = 0; variant < kSeccompVariants; ++variant) {
    SeccompOptions options = seccomp_options_of(variant);
    EXPECT_EQ(seccomp_variant(options), variant);
    std::string compiled = compile_seccomp_rules(options);
    ASSERT_FALSE(compiled.empty()) << variant;
    SeccompProgram built = compiled_seccomp_program(variant);
    ASSERT_EQ(built.size * sizeof(sock_filter), compiled.size()) << variant;
    EXPECT_EQ(std::memcmp(built.code, compiled.data(), compiled.size()), 0) << variant;
  }
  EXPECT_EQ(compiled_seccomp_program(kSeccompVariants).size, 0u);
}

// Runs `body` in a forked child after installing the filter; the child's exit code is the number
// of failed checks (or 100 when the filter could not be installed).
int in_filtered_child(const SeccompOptions& options, const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || !install_seccomp_filter(options))
      ::_exit(100);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

#define SKIP_WITHOUT_SECCOMP(failures) \
  if ((failures) == 100)               \
  GTEST_SKIP() << "this environment refuses seccomp filters"

int refused_with(long rc, int err) {
  return rc == -1 && errno == err ? 0 : 1;
}

TEST(SeccompFilter, RefusesUnixSocketsAndIoUring) {
  int failures = in_filtered_child({.network_allowed = true}, [] {
    int bad = 0;
    bad += refused_with(::socket(AF_UNIX, SOCK_STREAM, 0), EACCES);
    bad += refused_with(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0), EACCES);
    // High bits that the kernel ignores for an int must not slip past the filter.
    bad += refused_with(::syscall(SYS_socket, 0x100000000L | AF_UNIX, SOCK_STREAM, 0), EACCES);
    bad += refused_with(::syscall(SYS_io_uring_setup, 1, nullptr), ENOSYS);
    int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
    bad += tcp >= 0 && ::listen(tcp, 1) == 0 ? 0 : 1;
    bad += ::socket(AF_INET6, SOCK_DGRAM, 0) >= 0 || errno == EAFNOSUPPORT ? 0 : 1;
    return bad;
  });
  SKIP_WITHOUT_SECCOMP(failures);
  EXPECT_EQ(failures, 0);
}

TEST(SeccompFilter, WithoutNetworkOnlyPlainTcpSocketsRemain) {
  int failures = in_filtered_child({}, [] {
    int bad = 0;
    bad += refused_with(::socket(AF_INET, SOCK_DGRAM, 0), EACCES);
    bad += refused_with(::socket(AF_INET6, SOCK_DGRAM | SOCK_NONBLOCK, IPPROTO_UDP), EACCES);
    bad += refused_with(::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP), EACCES);
    bad += refused_with(::socket(AF_INET, SOCK_STREAM, IPPROTO_SCTP), EACCES);
    bad += refused_with(::socket(AF_INET, SOCK_STREAM, 262 /* MPTCP */), EACCES);
    bad += refused_with(::socket(AF_PACKET, SOCK_RAW, 0), EACCES);
    bad += refused_with(::socket(AF_UNIX, SOCK_STREAM, 0), EACCES);
    // Other families reach other machines or the host: vsock to a hypervisor, SMC falling
    // back to a TCP connection that Landlock does not rule, TIPC, RDS, Bluetooth, CAN.
    for (int family : {AF_VSOCK, AF_SMC, AF_TIPC, AF_RDS, AF_BLUETOOTH, AF_CAN, AF_MCTP})
      for (int type : {SOCK_STREAM, SOCK_DGRAM, SOCK_SEQPACKET})
        bad += refused_with(::socket(family, type, 0), EACCES);
    bad += refused_with(::syscall(SYS_socket, 0xff00000000L | AF_VSOCK, SOCK_STREAM, 0), EACCES);
    // Netlink stays: it only talks to this kernel, and name lookups use it.
    bad += ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE) >= 0 ? 0 : 1;
    bad += ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) >= 0 ? 0 : 1;
    bad += ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP) >= 0 ? 0 : 1;
    // listen() on an unbound socket takes a port of its own, unseen by Landlock's bind rule.
    for (int family : {AF_INET, AF_INET6}) {
      int tcp = ::socket(family, SOCK_STREAM, 0);
      bad += tcp >= 0 ? refused_with(::listen(tcp, 1), EACCES) : 0;
    }
    return bad;
  });
  SKIP_WITHOUT_SECCOMP(failures);
  EXPECT_EQ(failures, 0);

  failures = in_filtered_child({.refuse_tcp = true}, [] {
    return refused_with(::socket(AF_INET, SOCK_STREAM, 0), EACCES) +
           refused_with(::socket(AF_INET6, SOCK_STREAM, 0), EACCES);
  });
  EXPECT_EQ(failures, 0);
}

TEST(SeccompFilter, RefusesTruncationWhenLandlockCannotRuleIt) {
  testing::TempTree tree;
  auto file = tree.write_file("f", "keep").string();
  int failures = in_filtered_child({.refuse_truncate = true}, [&] {
    int bad = 0;
    bad += refused_with(::truncate(file.c_str(), 0), EACCES);
    bad += refused_with(::open(file.c_str(), O_RDONLY | O_TRUNC), EACCES);
    bad += refused_with(::openat(AT_FDCWD, file.c_str(), O_RDONLY | O_TRUNC | O_CLOEXEC), EACCES);
    // Access mode 3 asks for neither reading nor writing, so Landlock sees no write either.
    bad += refused_with(::open(file.c_str(), O_ACCMODE | O_TRUNC), EACCES);
    bad += refused_with(::openat(AT_FDCWD, file.c_str(), O_ACCMODE | O_TRUNC), EACCES);
    bad += ::open(file.c_str(), O_RDONLY) >= 0 ? 0 : 1;
    return bad;
  });
  SKIP_WITHOUT_SECCOMP(failures);
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(testing::read_file(file), "keep");

  // Writing with truncation stays Landlock's to rule; without the flag truncate() works.
  failures = in_filtered_child({.refuse_truncate = true}, [&] {
    return ::open(file.c_str(), O_WRONLY | O_TRUNC) >= 0 ? 0 : 1;
  });
  EXPECT_EQ(failures, 0);
  tree.write_file("f", "keep");
  failures = in_filtered_child({}, [&] { return ::truncate(file.c_str(), 1) == 0 ? 0 : 1; });
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(testing::read_file(file), "k");
}

TEST(SeccompFilter, RefusesSetIdBitsButNotOrdinaryModes) {
  testing::TempTree tree;
  auto file = tree.write_file("f", "x").string();
  auto folder = tree.make_dir("d").string();
  ::chmod(file.c_str(), 0644);
  int failures = in_filtered_child({}, [&] {
    int bad = 0;
    for (mode_t mode : {04755, 02755, 06755, 04000, 02000}) {
      bad += refused_with(::chmod(file.c_str(), mode), EPERM);
      bad += refused_with(::fchmodat(AT_FDCWD, file.c_str(), mode, 0), EPERM);
      int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      bad += refused_with(::fchmod(fd, mode), EPERM);
      ::close(fd);
    }
    bad += refused_with(::chmod(folder.c_str(), 02775), EPERM);
    // High bits beyond the mode change nothing.
    bad += refused_with(::syscall(SYS_chmod, file.c_str(), 0xffff00000000L | 04755), EPERM);
    // Its flags are out of the filter's sight, so the newer call is refused as unknown.
    bad += refused_with(::syscall(452 /* fchmodat2 */, AT_FDCWD, file.c_str(), 04755, 0), ENOSYS);
    // Nor may a file be made with one: it keeps the bit until written by someone who lacks
    // the right to keep it, and root has that right.
    auto made = folder + "/made";
    for (mode_t mode : {04755, 02755}) {
      bad += refused_with(::open(made.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, mode), EPERM);
      bad += refused_with(::openat(AT_FDCWD, made.c_str(), O_CREAT | O_EXCL | O_RDWR, mode), EPERM);
      bad += refused_with(::open(folder.c_str(), O_TMPFILE | O_WRONLY, mode), EPERM);
      bad += refused_with(::syscall(SYS_creat, made.c_str(), mode), EPERM);
      bad += refused_with(::mknod(made.c_str(), S_IFREG | mode, 0), EPERM);
      bad += refused_with(::mknodat(AT_FDCWD, made.c_str(), S_IFREG | mode, 0), EPERM);
    }
    // Its mode is out of the filter's sight, as are fchmodat2's flags.
    bad += refused_with(::syscall(SYS_openat2, AT_FDCWD, made.c_str(), nullptr, 0), ENOSYS);
    // Without a creation flag the mode is unused.
    bad += refused_with(::open(made.c_str(), O_RDONLY, 04755), ENOENT);
    int created = ::open(made.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 01755);
    bad += created >= 0 ? 0 : 1;
    ::close(created);
    // Ordinary modes, as package installers set them.
    bad += ::chmod(file.c_str(), 0755) == 0 ? 0 : 1;
    bad += ::fchmodat(AT_FDCWD, file.c_str(), 01600, 0) == 0 ? 0 : 1;
    bad += ::chmod(file.c_str(), 0600) == 0 ? 0 : 1;
    return bad;
  });
  SKIP_WITHOUT_SECCOMP(failures);
  EXPECT_EQ(failures, 0);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((folder + "/made").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & (S_ISUID | S_ISGID), 0u);
}

TEST(SeccompFilter, RefusesKeyringsAndTerminalInjection) {
  int failures = in_filtered_child({}, [] {
    int bad = 0;
    constexpr long kGetKeyringId = 0;     // KEYCTL_GET_KEYRING_ID
    constexpr long kSessionKeyring = -3;  // KEY_SPEC_SESSION_KEYRING
    constexpr long kUserKeyring = -4;     // KEY_SPEC_USER_KEYRING
    bad += refused_with(::syscall(SYS_keyctl, kGetKeyringId, kSessionKeyring, 0), EPERM);
    bad += refused_with(::syscall(SYS_keyctl, kGetKeyringId, kUserKeyring, 0), EPERM);
    bad += refused_with(::syscall(SYS_add_key, "user", "brenvik-test", "x", 1, kSessionKeyring),
                        EPERM);
    bad += refused_with(::syscall(SYS_request_key, "user", "brenvik-test", nullptr, 0), EPERM);
    char c = 'x';
    bad += refused_with(::ioctl(0, TIOCSTI, &c), EPERM);
    bad += refused_with(::syscall(SYS_ioctl, 0, 0xffffffff00000000L | TIOCSTI, &c), EPERM);
    bad += refused_with(::ioctl(0, TIOCLINUX, &c), EPERM);
    // Other terminal requests are untouched (here: not a terminal, or the window size).
    winsize size{};
    bad += ::ioctl(0, TIOCGWINSZ, &size) == 0 || errno == ENOTTY ? 0 : 1;
    return bad;
  });
  SKIP_WITHOUT_SECCOMP(failures);
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace brenvik::sandbox
