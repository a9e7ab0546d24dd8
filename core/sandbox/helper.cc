/*
 * Runs the sandbox helper: it reads the command line after "__sandbox", plans which Landlock
 * rights to rule from the kernel's ABI, and confines a process. Confining means building a rule
 * set for the system folders, the given paths and a few device files, then setting
 * no-new-privileges, restricting itself and dropping capabilities. A seccomp filter then covers
 * what Landlock cannot. In probe mode the helper confines itself and prints a report. Otherwise it
 * arms its parent-death signal, checks that its parent is still the expected one, and starts the
 * program through run_as_subreaper. The confining happens in the program's own process, just
 * before exec, and the helper then ends as the program did.
 */
#include "core/sandbox/helper.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>

#include "base/unique_fd.h"
#include "base/utf8.h"
#include "core/sandbox/landlock.h"
#include "core/sandbox/notes.h"
#include "core/sandbox/seccomp_filter.h"
#include "core/sandbox/subreaper.h"
#include "core/sandbox/support.h"

namespace brenvik::sandbox {

namespace {

// Each gets read and execute rights; a folder missing on this system is skipped by add_path.
constexpr const char* kSystemFolders[] = {"/usr", "/bin", "/sbin", "/lib",  "/lib32", "/lib64",
                                          "/etc", "/opt", "/nix",  "/proc", "/sys",   "/run"};
constexpr const char* kDeviceFiles[] = {"/dev/null", "/dev/zero", "/dev/urandom", "/dev/random",
                                        "/dev/tty"};
// Four rights a device file may carry. add_path still masks them with the handled set, so on ABI 1
// or 2, which handle no truncate right, the rule keeps only execute, write and read.
constexpr uint64_t kDeviceRights =
    landlock::kFsExecute | landlock::kFsWriteFile | landlock::kFsReadFile | landlock::kFsTruncate;

// Loops over partial writes and retries on EINTR; any other error, or a write of zero bytes, ends
// it silently because there is nowhere left to report.
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

// Adds one path rule; a path that cannot be opened is skipped. False when the kernel refuses.
bool add_path(int ruleset_fd, const char* path, uint64_t rights, uint64_t handled) {
  // The descriptor only names the path for the rule, so O_PATH is enough.
  UniqueFd fd(::open(path, O_PATH | O_CLOEXEC));
  if (!fd.valid())
    return true;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return true;
  // A rule on a non-directory may carry only file rights, or the kernel refuses it. A --rw file
  // asks for kFsAllV3 (0x7fff) and keeps 0x4007.
  if (!S_ISDIR(st.st_mode))
    rights &= landlock::kFileRights;
  // Rights the rule set does not handle are dropped for the same reason: the kernel refuses a rule
  // granting more than is handled.
  rights &= handled;
  // Nothing is left to grant, so no rule is added rather than an empty one.
  if (rights == 0)
    return true;
  landlock::PathBeneathAttr rule{rights, fd.get()};
  return landlock::add_path_rule(ruleset_fd, rule) == 0;
}

// The program name goes through to_valid_utf8 so stray bytes cannot corrupt the terminal text.
void write_cannot_run(const std::string& program, int err) {
  std::string message = "brenvik sandbox: cannot run ";
  message += to_valid_utf8(program);
  message += ": ";
  message += std::strerror(err);
  message += "\n";
  write_all(STDERR_FILENO, message);
}

// A program started by root would keep every capability, and with them ways around Landlock
// (reading other processes' memory and environment through /proc, raw sockets). All are dropped,
// the bounding set too, so the exec cannot give them back. False when that fails.
bool drop_capabilities() {
  // Version 3 uses two data words, 64 capability bits in all; pid 0 names the calling thread.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  if (::syscall(SYS_capget, &header, data) != 0)
    return false;
  // bounded is true when any capability the kernel knows is still in the bounding set. The loop
  // ends at the first number PR_CAPBSET_READ rejects.
  bool bounded = false;
  for (int cap = 0; cap < 64; ++cap) {
    int in_set = ::prctl(PR_CAPBSET_READ, cap, 0, 0, 0);
    if (in_set < 0)
      break;
    bounded = bounded || in_set == 1;
  }
  // Permitted and inheritable are checked; effective cannot hold what permitted lacks.
  bool holds = data[0].permitted != 0 || data[1].permitted != 0 || data[0].inheritable != 0 ||
               data[1].inheritable != 0;
  // Without any capability the bounding set only matters for file capabilities, which
  // no-new-privileges already refuses at exec.
  if (!holds)
    return true;
  // Every known capability is dropped from the bounding set, and one refused drop fails the whole
  // call.
  if (bounded) {
    for (int cap = 0; cap < 64; ++cap) {
      if (::prctl(PR_CAPBSET_READ, cap, 0, 0, 0) < 0)
        break;
      if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0)
        return false;
    }
  }
  ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  // All-zero sets clear effective, permitted and inheritable at once.
  __user_cap_data_struct none[2]{};
  return ::syscall(SYS_capset, &header, none) == 0;
}

// Builds and applies the rule set. Returns 0 when confined (fully or in part), else an exit code.
int confine(const HelperOptions& options, const LandlockPlan& plan) {
  // The rule set stays empty when the plan is not enforced.
  UniqueFd ruleset;
  if (plan.enforced()) {
    landlock::RulesetAttr attr{plan.handled_fs, plan.handled_net, plan.scoped};
    long fd = landlock::create_ruleset(attr);
    if (fd < 0)
      return kHelperNotConfined;
    ruleset.reset(static_cast<int>(fd));
    // Takes both the C-string arrays above and the option vectors, using c_str() for std::string.
    // It stops at the first rule the kernel refuses.
    auto add_all = [&](const auto& paths, uint64_t rights) {
      for (const auto& path : paths) {
        const char* p;
        if constexpr (std::is_same_v<std::decay_t<decltype(path)>, std::string>)
          p = path.c_str();
        else
          p = path;
        if (!add_path(ruleset.get(), p, rights, plan.handled_fs))
          return false;
      }
      return true;
    };
    // The order does not change the outcome: Landlock grants a path the rights of every rule on it
    // or on a folder above it.
    bool ok = add_all(kSystemFolders, landlock::kReadExecute) &&
              add_all(options.read_only, landlock::kReadExecute) &&
              add_all(options.read_files, landlock::kFsReadFile) &&
              add_all(options.writable, landlock::kFsAllV3) && add_all(kDeviceFiles, kDeviceRights);
    if (!ok)
      return kHelperNotConfined;
  }
  // Landlock lets a process without CAP_SYS_ADMIN restrict itself only under no-new-privileges, so
  // this comes first.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
    return kHelperNotConfined;
  // A kernel without Landlock gets exit code 126, not an unconfined run.
  if (!plan.enforced())
    return kHelperNotConfined;
  // Either failure leaves the process confined less than planned, so it reports 126 instead of
  // going on.
  if (landlock::restrict_self(ruleset.get()) != 0 || !drop_capabilities())
    return kHelperNotConfined;
  return 0;
}

// A process id written in decimal digits only, 1 or more.
std::optional<pid_t> parse_pid(std::string_view text) {
  // At most 10 digits keeps the value inside long long. "4294967296" passes this test but exceeds
  // the pid_t maximum below, and "0" is below 1; both give nullopt.
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != text.npos)
    return std::nullopt;
  long long value = 0;
  for (char c : text)
    value = value * 10 + (c - '0');
  if (value < 1 || value > std::numeric_limits<pid_t>::max())
    return std::nullopt;
  return static_cast<pid_t>(value);
}

}  // namespace

// Only the option words are checked as UTF-8; the values taken with ++i and the command are not. A
// repeated --parent keeps the last one. For example, {"--ro", "/a", "--", "ls", "-l"} gives
// read_only {"/a"} and command {"ls", "-l"}.
std::optional<HelperOptions> parse_helper_options(std::span<const char* const> args) {
  HelperOptions options;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view word = args[i];
    if (!is_valid_utf8(word))
      return std::nullopt;
    std::vector<std::string>* list = nullptr;
    if (word == "--parent") {
      if (i + 1 == args.size())
        break;
      options.parent = parse_pid(args[++i]);
      if (!options.parent)
        return std::nullopt;
      continue;
    }
    if (word == "--ro") {
      list = &options.read_only;
    } else if (word == "--rf") {
      list = &options.read_files;
    } else if (word == "--rw") {
      list = &options.writable;
    } else if (word == "--net") {
      options.network = true;
      continue;
    } else if (word == "--probe") {
      options.probe = true;
      continue;
    } else if (word == "--") {
      // Everything after "--" is the command, even words that look like options.
      options.command.assign(args.begin() + static_cast<ptrdiff_t>(i) + 1, args.end());
      break;
    } else {
      return std::nullopt;
    }
    if (i + 1 == args.size())
      break;  // a trailing option without its value adds nothing
    list->emplace_back(args[++i]);
  }
  return options;
}

// For example, ABI 2 handles 0x3fff, not 0x7fff, so it is never full. On ABI 4 or later without
// --net, TCP rights must be handled too.
bool LandlockPlan::full(bool network_allowed) const {
  return enforced() && handled_fs == landlock::kFsAllV3 &&
         (network_allowed || handled_net == landlock::kNetAll);
}

// An abi of 0 or below leaves the zeroed plan, which is not enforced. ABI 3 and later take the
// version-3 rights, TCP is ruled only from ABI 4 and only when networking is refused, and scopes
// start at ABI 6. For example, abi 5 without --net gives fs 0x7fff, net 0x3 and scoped 0.
LandlockPlan plan_landlock(long abi, bool network_allowed) {
  LandlockPlan plan;
  if (abi <= 0)
    return plan;
  plan.abi = static_cast<int>(abi > landlock::kMaxAbi ? landlock::kMaxAbi : abi);
  plan.handled_fs = plan.abi == 1   ? landlock::kFsAllV1
                    : plan.abi == 2 ? landlock::kFsAllV2
                                    : landlock::kFsAllV3;
  if (plan.abi >= 4 && !network_allowed)
    plan.handled_net = landlock::kNetAll;
  if (plan.abi >= 6)
    plan.scoped = landlock::kScopeAll;
  return plan;
}

int run_sandbox_helper(std::span<const char* const> args) {
  auto options = parse_helper_options(args);
  if (!options)
    return kHelperBadCommandLine;
  // Whoever started us may be gone already, and we reparented: the runner says who it is.
  pid_t parent = options->parent.value_or(::getppid());
  LandlockPlan plan = plan_landlock(landlock::query_abi(), options->network);
  // The filter's flags come from what Landlock leaves open. Truncate is refused by the filter when
  // no truncate right is handled (ABI below 3). refuse_tcp is set whenever no TCP right is
  // handled, whether from an old ABI or from --net.
  auto confine_and_filter = [&](bool& filtered) {
    int code = confine(*options, plan);
    if (code != 0)
      return code;
    filtered = install_seccomp_filter({
        .refuse_truncate = (plan.handled_fs & landlock::kFsTruncate) == 0,
        .network_allowed = options->network,
        .refuse_tcp = plan.handled_net == 0,
    });
    return 0;
  };

  // Here the helper confines itself, since it runs nothing afterwards. With no command and no
  // --probe, a failure to confine still wins: 126 comes before 125.
  if (options->probe || options->command.empty()) {
    bool filtered = false;
    if (int code = confine_and_filter(filtered); code != 0)
      return code;
    if (!options->probe)
      return kHelperBadCommandLine;
    SandboxSupport support;
    support.available = true;
    support.abi = plan.abi;
    support.handled_fs = plan.handled_fs;
    support.handled_net = plan.handled_net;
    support.scoped = plan.scoped;
    support.unix_sockets_refused = filtered;
    // Internet sockets count as refused only when the filter is in and Landlock rules no TCP
    // right.
    support.inet_refused = filtered && plan.handled_net == 0;
    write_all(STDOUT_FILENO, format_probe_report(support));
    return 0;
  }

  // Our parent's death stops the program and everything it started.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // The signal is armed only for the parent at the time of the prctl, so a parent that died
  // earlier shows as a different getppid().
  if (::getppid() != parent)
    return kHelperNotConfined;  // the parent died before the signal was armed

  // Only the program is confined: outside its rule set, the helper stays out of its reach
  // (Landlock scopes signals to the program's own domain) and can see what it left behind.
  pid_t helper = ::getpid();
  // Runs in the program's process, whose parent must be the helper. It confines itself, ties
  // SIGKILL to the helper's death and checks the parent again for the same race as above.
  auto start_program = [&] {
    bool filtered = false;
    if (int code = confine_and_filter(filtered); code != 0)
      ::_exit(code);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != helper)
      ::_exit(kHelperNotConfined);
    // The pointers come from the option strings, which live until exec.
    std::vector<char*> argv;
    argv.reserve(options->command.size() + 1);
    for (auto& arg : options->command)
      argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    // execvp returns only on failure, with errno still set.
    write_cannot_run(options->command[0], errno);
    ::_exit(kHelperCannotRun);
  };
  ProgramEnd end;
  // A nonzero return means the program could not be started; errno tells why.
  if (run_as_subreaper(start_program, kLeftoverGrace, end) != 0) {
    write_cannot_run(options->command[0], errno);
    return kHelperCannotRun;
  }
  if (end.left_holding_output)
    write_all(STDERR_FILENO, kBackgroundStoppedNote);
  // A program stopped by the helper is reported as a death by SIGTERM, a wait status with that
  // signal and no exit code.
  if (end.stopped)
    end_like(W_EXITCODE(0, SIGTERM));
  end_like(end.status);
}

// Only an exact "__sandbox" in argv[1] matches. std::exit runs static destructors and atexit
// handlers before the process ends.
void run_sandbox_helper_if_requested(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "__sandbox") != 0)
    return;
  std::span<const char* const> args(const_cast<const char* const*>(argv) + 2,
                                    static_cast<size_t>(argc - 2));
  std::exit(run_sandbox_helper(args));
}

}  // namespace brenvik::sandbox
