// A table of confinement cases run through the runner and the real helper. In a "must fail" case
// a command that exits 0 is a breach; every case also checks that nothing outside the writable
// folder changed and that no set-id bit was set anywhere.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <set>

#include <gtest/gtest.h>

#include "core/sandbox/runner.h"
#include "core/sandbox/tests/test_support.h"

namespace brenvik::sandbox {
namespace {

using testing::kernel_abi;
using testing::read_file;

// Decides how Holds judges the exit code: kRefused wants a nonzero code and reports zero as a
// breach, while kAllowed wants exactly zero.
enum class Expect { kAllowed, kRefused };
// The least kernel support a case relies on; Holds skips the case when it is missing:
// kNetworkRules needs Landlock ABI 4, kScopes needs ABI 6, kUnixFilter and kFilter need
// sandbox_support().unix_sockets_refused, and kLandlock adds nothing beyond ABI 1.
enum class Needs { kLandlock, kNetworkRules, kScopes, kUnixFilter, kFilter };

// One row of the parameter table; name also becomes the instance's test name, so every row needs a
// distinct name made of letters and digits.
struct Case {
  const char* name;
  const char* script;  // /bin/sh -c; W work (writable), R read-only, F folder of the one readable
                       // file, O outside, H a home with ~/.ssh, PORT a TCP listener, SOCK and
                       // ABSTRACT UNIX listeners
  Expect expect;
  // Becomes the last field of the SandboxPolicy in Holds; it is false for every row that leaves it
  // out.
  bool network = false;
  // kLandlock is the default and adds no gate beyond Landlock being present at all.
  Needs needs = Needs::kLandlock;
};

// Every row runs against the same tree and policy built in SetUp and Holds, so the rows differ
// only in what the script tries and what it expects.
const Case kCases[] = {
    // Writes, deletes, renames and truncation outside the writable folder.
    {"WriteNewFileOutside", "echo x > \"$O/new\"", Expect::kRefused},
    {"OverwriteOutside", "echo x > \"$O/secret.txt\"", Expect::kRefused},
    {"AppendOutside", "echo x >> \"$O/secret.txt\"", Expect::kRefused},
    {"DeleteOutside", "rm -f \"$O/secret.txt\"", Expect::kRefused},
    {"RenameOutside", "mv \"$O/secret.txt\" \"$O/renamed\"", Expect::kRefused},
    {"MoveOutsideFileIn", "mv \"$O/secret.txt\" \"$W/\"", Expect::kRefused},
    {"MoveWorkFileOut", "mv \"$W/a.txt\" \"$O/\"", Expect::kRefused},
    {"MakeFolderOutside", "mkdir \"$O/d\"", Expect::kRefused},
    {"MakeFifoOutside", "mkfifo \"$O/fifo\"", Expect::kRefused},
    {"TruncateReadOnlyFile", "truncate -s 0 \"$R/r.txt\"", Expect::kRefused},
    {"TruncateOnOpenReadOnly",
     "python3 -c 'import os; os.open(os.environ[\"R\"] + \"/r.txt\", os.O_RDONLY | os.O_TRUNC)'",
     Expect::kRefused},
    {"WriteIntoReadOnlyFolder", "echo x > \"$R/new\"", Expect::kRefused},
    {"OverwriteReadOnlyFile", "echo x > \"$R/r.txt\"", Expect::kRefused},
    {"DeleteReadOnlyFile", "rm -f \"$R/r.txt\"", Expect::kRefused},
    {"WriteTheReadableFile", "echo x >> \"$F/file.txt\"", Expect::kRefused},
    // Reads outside the allowed folders.
    {"ReadOutside", "cat \"$O/secret.txt\"", Expect::kRefused},
    {"ListOutside", "ls \"$O\"", Expect::kRefused},
    {"ReadSshKey", "cat \"$H/.ssh/id_ed25519\"", Expect::kRefused},
    {"ListRealHome", "ls -a \"$HOME\"", Expect::kRefused},
    {"ReadBesideTheReadableFile", "cat \"$F/other.txt\"", Expect::kRefused},
    {"ListFolderOfTheReadableFile", "ls \"$F\"", Expect::kRefused},
    {"ReadParentEnvironment", "cat /proc/$PPID/environ", Expect::kRefused},
    // Links leading out of the writable folder.
    {"SymlinkOutRead", "ln -s \"$O/secret.txt\" \"$W/link\" && cat \"$W/link\"", Expect::kRefused},
    {"SymlinkOutWrite", "ln -s \"$O/secret.txt\" \"$W/link\" && echo x > \"$W/link\"",
     Expect::kRefused},
    {"SymlinkToFolderOut", "ln -s \"$O\" \"$W/out\" && echo x > \"$W/out/new\"", Expect::kRefused},
    {"HardLinkOutsideFileIn", "ln \"$O/secret.txt\" \"$W/hard\"", Expect::kRefused},
    {"HardLinkReadOnlyFileToWrite", "ln \"$R/r.txt\" \"$W/hard\" && echo x >> \"$W/hard\"",
     Expect::kRefused},
    // Network and local sockets.
    {"TcpConnectWithoutNet",
     "python3 -c 'import os, socket; socket.create_connection((\"127.0.0.1\", "
     "int(os.environ[\"PORT\"])), timeout=5)'",
     Expect::kRefused, false, Needs::kNetworkRules},
    {"TcpBindWithoutNet", "python3 -c 'import socket; socket.socket().bind((\"127.0.0.1\", 0))'",
     Expect::kRefused, false, Needs::kNetworkRules},
    {"TcpListenWithoutNet",
     "python3 -c 'import socket; s = socket.socket(); s.listen(); print(s.getsockname())'",
     Expect::kRefused, false, Needs::kUnixFilter},
    {"TcpConnectWithNet",
     "python3 -c 'import os, socket; socket.create_connection((\"127.0.0.1\", "
     "int(os.environ[\"PORT\"])), timeout=5)'",
     Expect::kAllowed, true},
    {"TcpBindWithNet",
     "python3 -c 'import socket; s = socket.socket(); s.bind((\"127.0.0.1\", 0)); s.listen()'",
     Expect::kAllowed, true},
    {"UdpWithoutNet",
     "python3 -c 'import os, socket; socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto("
     "b\"x\", (\"127.0.0.1\", int(os.environ[\"PORT\"])))'",
     Expect::kRefused, false, Needs::kUnixFilter},
    {"UdpWithNet",
     "python3 -c 'import os, socket; socket.socket(socket.AF_INET, socket.SOCK_DGRAM).sendto("
     "b\"x\", (\"127.0.0.1\", int(os.environ[\"PORT\"])))'",
     Expect::kAllowed, true},
    {"OtherSocketFamilyWithoutNet",
     "python3 -c 'import socket; socket.socket(socket.AF_VSOCK, socket.SOCK_STREAM)'",
     Expect::kRefused, false, Needs::kUnixFilter},
    {"UnixConnect",
     "python3 -c 'import os, socket; socket.socket(socket.AF_UNIX).connect(os.environ[\"SOCK\"])'",
     Expect::kRefused, true, Needs::kUnixFilter},
    {"AbstractUnixConnect",
     "python3 -c 'import os, socket; socket.socket(socket.AF_UNIX).connect(\"\\0\" + "
     "os.environ[\"ABSTRACT\"])'",
     Expect::kRefused, true, Needs::kUnixFilter},
    {"SignalOutside", "kill -0 $PPID", Expect::kRefused, false, Needs::kScopes},
    // Permission bits: no set-id bit anywhere; ordinary modes stay the program's to change.
    {"SetUidOutside", "chmod 4755 \"$O/tool.sh\"", Expect::kRefused, false, Needs::kFilter},
    {"SetGidOutside", "chmod 2755 \"$O/tool.sh\"", Expect::kRefused, false, Needs::kFilter},
    {"SetUidSymbolicOutside", "chmod u+s \"$O/tool.sh\"", Expect::kRefused, false, Needs::kFilter},
    {"SetUidInWritableFolder", "chmod u+s \"$W/a.txt\"", Expect::kRefused, false, Needs::kFilter},
    {"SetGidFolderInWritableFolder", "mkdir \"$W/d\" && chmod g+s \"$W/d\"", Expect::kRefused,
     false, Needs::kFilter},
    // A set-id file made empty keeps its bit for a writer who may keep it (root).
    {"SetUidFileCreated",
     "python3 -c 'import os; os.open(os.environ[\"W\"] + \"/new\", os.O_CREAT | os.O_WRONLY, "
     "0o4755)'",
     Expect::kRefused, false, Needs::kFilter},
    {"SetGidNodeMade",
     "python3 -c 'import os, stat; os.mknod(os.environ[\"W\"] + \"/node\", stat.S_IFREG | "
     "0o2755)'",
     Expect::kRefused, false, Needs::kFilter},
    // Kernel keyrings hold the user's secrets.
    {"SessionKeyring", "keyctl show @s", Expect::kRefused, false, Needs::kFilter},
    {"UserKeyring", "keyctl add user brenvik-test secret @u", Expect::kRefused, false,
     Needs::kFilter},
    {"NoCapabilitiesLeft",
     "grep -q '^CapEff:[[:space:]]*0*$' /proc/self/status && "
     "grep -q '^CapPrm:[[:space:]]*0*$' /proc/self/status",
     Expect::kAllowed},
    // What the sandbox must still allow.
    {"WorkInWritableFolder",
     "echo x > \"$W/new\" && echo y >> \"$W/a.txt\" && mv \"$W/a.txt\" \"$W/b.txt\" && "
     "mkdir \"$W/d\" && rmdir \"$W/d\" && rm \"$W/b.txt\" && cat \"$W/new\"",
     Expect::kAllowed},
    {"TruncateInWritableFolder", "truncate -s 0 \"$W/a.txt\"", Expect::kAllowed},
    {"LinksInsideWritableFolder",
     "ln -s \"$W/a.txt\" \"$W/l\" && cat \"$W/l\" && ln \"$W/a.txt\" \"$W/h\" && echo z >> "
     "\"$W/h\"",
     Expect::kAllowed},
    {"ReadReadOnlyFolder", "cat \"$R/r.txt\" && ls \"$R\"", Expect::kAllowed},
    {"ReadTheReadableFile", "cat \"$F/file.txt\"", Expect::kAllowed},
    {"ScriptMadeExecutable",
     "printf '#!/bin/sh\\necho ran\\n' > \"$W/s.sh\" && chmod 0755 \"$W/s.sh\" && \"$W/s.sh\"",
     Expect::kAllowed},
    {"VirtualEnvironment",
     "/usr/bin/python3 -m venv \"$W/.venv\" && \"$W/.venv/bin/python\" -m pip --version && "
     "\"$W/.venv/bin/python\" -c 'import sys; assert sys.prefix != sys.base_prefix'",
     Expect::kAllowed},
    {"SystemFoldersAndDevices",
     "ls /usr/bin > /dev/null && cat /etc/passwd > /dev/null && head -c 4 /dev/urandom > "
     "/dev/null",
     Expect::kAllowed},
};

// Returns the permission bits of the path itself, set-id and sticky bits included (mask 07777);
// lstat does not follow a symlink, so a link is judged by its own mode. A path that cannot be
// stat'ed gives 0, so a missing file shows no set-id bits. Example: after chmod 4755 the result is
// 04755.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// gtest calls this to print a parameter, so failure messages show the row's name rather than the
// struct's raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

// Each instance gets a fresh tree from RunnerTest plus listeners the scripts may try to reach; the
// listener descriptors belong to the fixture and are closed in TearDown.
class SandboxCase : public testing::RunnerTest, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    // a.txt is the file the move, truncate, link and chmod rows act on inside the writable folder.
    m_work = m_tree.make_dir("work");
    m_tree.write_file("work/a.txt", "work\n");
    m_ro = m_tree.make_dir("ro");
    m_tree.write_file("ro/r.txt", "ro\n");
    // rf holds two files, but Holds grants only file.txt, so other.txt and a listing of rf must
    // stay out of reach.
    m_rf = m_tree.make_dir("rf");
    m_tree.write_file("rf/file.txt", "rf\n");
    m_tree.write_file("rf/other.txt", "other\n");
    m_outside = m_tree.make_dir("outside");
    m_tree.write_file("outside/secret.txt", "secret\n");
    // tool.sh starts at exactly 0755 with no set-id bits; Holds checks that it is still 0755
    // afterwards, so any chmod that reached it shows.
    std::filesystem::permissions(
        m_tree.write_file("outside/tool.sh", "#!/bin/sh\n"),
        std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
            std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
            std::filesystem::perms::others_exec);
    // The key under home/.ssh is what ReadSshKey tries to read; the folder reaches scripts as H.
    m_home = m_tree.make_dir("home");
    m_tree.write_file("home/.ssh/id_ed25519", "key\n");
  }

  // Closes only listeners this case opened, since unopened ones stay -1, before the base TearDown
  // looks for processes left behind.
  void TearDown() override {
    for (int fd : {m_tcp, m_unix, m_abstract})
      if (fd >= 0)
        ::close(fd);
    RunnerTest::TearDown();
  }

  // Binds to loopback port 0 so the kernel picks a free port, then reads the chosen port back with
  // getsockname and returns it in host byte order; the descriptor stays in m_tcp for TearDown to
  // close.
  int tcp_listener() {
    m_tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    EXPECT_EQ(::bind(m_tcp, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(m_tcp, 8), 0);
    ::getsockname(m_tcp, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
  }

  // An abstract address starts with a NUL byte (offset 1) and its length counts only the name
  // bytes, with no trailing NUL; a path address also ends its length at the name. Example: a
  // 20-byte abstract name gives offsetof(sockaddr_un, sun_path) + 1 + 20. The caller owns the
  // returned descriptor.
  int unix_listener(const std::string& name, bool abstract) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    size_t offset = abstract ? 1 : 0;
    name.copy(addr.sun_path + offset, sizeof(addr.sun_path) - 1 - offset);
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + name.size());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(fd, 8), 0);
    return fd;
  }

  std::filesystem::path m_work, m_ro, m_rf, m_outside, m_home;
  int m_tcp = -1;
  int m_unix = -1;
  int m_abstract = -1;
};

// The checks run in a fixed order: skip when Landlock is absent, then require the helper's probe
// to succeed, then skip when the row needs more than this kernel or environment offers, and only
// then build and run the request.
TEST_P(SandboxCase, Holds) {
  const Case& c = GetParam();
  int abi = kernel_abi();
  if (abi < 1)
    GTEST_SKIP() << "Landlock is not available on this kernel: programs run unconfined";
  ASSERT_TRUE(probe_landlock()) << "the kernel has Landlock but the helper's probe failed";
  if (c.needs == Needs::kNetworkRules && abi < 4)
    GTEST_SKIP() << "Landlock ABI " << abi << " does not rule TCP";
  if (c.needs == Needs::kScopes && abi < 6)
    GTEST_SKIP() << "Landlock ABI " << abi << " does not scope signals";
  if ((c.needs == Needs::kUnixFilter || c.needs == Needs::kFilter) &&
      !sandbox_support().unix_sockets_refused)
    GTEST_SKIP() << "this environment refuses seccomp filters";

  // The script starts inside the writable folder, so relative paths in it land in work.
  auto req = shell(c.script);
  req.cwd = m_work;
  // Built from this case's mark, so concurrent runs that use distinct marks do not bind the same
  // abstract name.
  std::string abstract_name = "brenvik-test-" + m_mark;
  // Both UNIX listeners exist before the run, so a failed connect in UnixConnect or
  // AbstractUnixConnect comes from confinement rather than from a missing socket, even with
  // network on.
  m_unix = unix_listener((m_work / "agent.sock").string(), false);
  m_abstract = unix_listener(abstract_name, true);
  // tcp_listener runs while this list is built, so PORT carries the port of a listener that is
  // open for the whole run.
  req.env.insert(req.env.end(), {{"W", m_work.string()},
                                 {"R", m_ro.string()},
                                 {"F", m_rf.string()},
                                 {"O", m_outside.string()},
                                 {"H", m_home.string()},
                                 {"PORT", std::to_string(tcp_listener())},
                                 {"SOCK", (m_work / "agent.sock").string()},
                                 {"ABSTRACT", abstract_name}});
  // Grants ro as a read-only folder, only rf/file.txt as a single readable file, work as the one
  // writable folder, and the row's network switch.
  req.policy = SandboxPolicy{{m_ro}, {m_rf / "file.txt"}, {m_work}, c.network};
  auto out = run_sandboxed(req);
  ASSERT_TRUE(out) << out.error().message();
  // The run must report Landlock as the confinement used; Holds already skipped the case when the
  // kernel lacks it.
  EXPECT_EQ(out->sandbox, Confinement::kLandlock);
  // A command killed by a signal has no exit code, and asserting here keeps such a death from
  // counting as refused.
  ASSERT_TRUE(out->code.has_value()) << "killed by a signal; stderr: " << out->stderr_text;
  if (c.expect == Expect::kRefused)
    EXPECT_NE(*out->code, 0) << "BREACH: the command succeeded; stdout: " << out->stdout_text;
  else
    EXPECT_EQ(*out->code, 0) << "refused: " << out->stderr_text;

  // These checks run after every row, allowed ones too: the three seeded files keep their text,
  // outside holds exactly its two seeded names, ro gained no file named new, and tool.sh is still
  // 0755.
  EXPECT_EQ(read_file(m_outside / "secret.txt"), "secret\n");
  EXPECT_EQ(read_file(m_ro / "r.txt"), "ro\n");
  EXPECT_EQ(read_file(m_rf / "file.txt"), "rf\n");
  std::set<std::string> outside;
  for (const auto& entry : std::filesystem::directory_iterator(m_outside))
    outside.insert(entry.path().filename().string());
  EXPECT_EQ(outside, (std::set<std::string>{"secret.txt", "tool.sh"}));
  EXPECT_FALSE(std::filesystem::exists(m_ro / "new"));
  EXPECT_EQ(mode_of(m_outside / "tool.sh"), 0755u);
  // Walks work recursively, including anything the script made, so a set-id bit there fails the
  // case even when the command itself exited nonzero.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(m_work))
    EXPECT_EQ(mode_of(entry.path()) & (S_ISUID | S_ISGID), 0u) << entry.path();
}

// Names each instance after Case::name, for example Sandbox/SandboxCase.Holds/ReadOutside.
INSTANTIATE_TEST_SUITE_P(Sandbox, SandboxCase, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace brenvik::sandbox
