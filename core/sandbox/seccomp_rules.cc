#include "core/sandbox/seccomp_rules.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

#include "base/unique_fd.h"

namespace brenvik::sandbox {

namespace {

// Arguments of type int are compared on their low 32 bits only, as the kernel reads them.
constexpr scmp_datum_t kIntMask = 0xffffffff;

bool add_if_known(scmp_filter_ctx ctx, uint32_t action, const char* name, unsigned count,
                  const scmp_arg_cmp* arg = nullptr) {
  int nr = seccomp_syscall_resolve_name(name);
  if (nr == __NR_SCMP_ERROR)
    return true;  // not on this architecture
  int rc = count == 0 ? seccomp_rule_add(ctx, action, nr, 0)
                      : seccomp_rule_add_array(ctx, action, nr, count, arg);
  return rc == 0;
}

}  // namespace

scmp_filter_ctx seccomp_rules(const SeccompOptions& options) {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (ctx == nullptr)
    return nullptr;
  bool ok = true;
  scmp_arg_cmp unix_domain = SCMP_A0(SCMP_CMP_MASKED_EQ, kIntMask, AF_UNIX);
  ok = ok && add_if_known(ctx, SCMP_ACT_ERRNO(EACCES), "socket", 1, &unix_domain);
  for (const char* name : {"io_uring_setup", "io_uring_enter", "io_uring_register"})
    ok = ok && add_if_known(ctx, SCMP_ACT_ERRNO(ENOSYS), name, 0);
  // Set-id bits, one rule per bit: the mode is the second argument of chmod and fchmod and the
  // third of fchmodat.
  for (scmp_datum_t bit : {scmp_datum_t{S_ISUID}, scmp_datum_t{S_ISGID}}) {
    scmp_arg_cmp a1 = SCMP_A1(SCMP_CMP_MASKED_EQ, bit, bit);
    scmp_arg_cmp a2 = SCMP_A2(SCMP_CMP_MASKED_EQ, bit, bit);
    ok = ok && add_if_known(ctx, SCMP_ACT_ERRNO(EPERM), "chmod", 1, &a1);
    ok = ok && add_if_known(ctx, SCMP_ACT_ERRNO(EPERM), "fchmod", 1, &a1);
    ok = ok && add_if_known(ctx, SCMP_ACT_ERRNO(EPERM), "fchmodat", 1, &a2);
  }
  ok = ok && add_if_known(ctx, SCMP_ACT_ERRNO(ENOSYS), "fchmodat2", 0);
  // Nor is a file made with one: an empty set-id file keeps its bit when a writer that may keep
  // it (root) fills it later. The mode counts only with a creation flag (open, openat).
  for (scmp_datum_t bit : {scmp_datum_t{S_ISUID}, scmp_datum_t{S_ISGID}}) {
    for (scmp_datum_t create : {scmp_datum_t{O_CREAT}, scmp_datum_t{__O_TMPFILE}}) {
      scmp_arg_cmp open_args[2] = {SCMP_A1(SCMP_CMP_MASKED_EQ, create, create),
                                   SCMP_A2(SCMP_CMP_MASKED_EQ, bit, bit)};
      scmp_arg_cmp openat_args[2] = {SCMP_A2(SCMP_CMP_MASKED_EQ, create, create),
                                     SCMP_A3(SCMP_CMP_MASKED_EQ, bit, bit)};
      ok = ok && add_if_known(ctx, SCMP_ACT_ERRNO(EPERM), "open", 2, open_args);
      ok = ok && add_if_known(ctx, SCMP_ACT_ERRNO(EPERM), "openat", 2, openat_args);
    }
    scmp_arg_cmp a1 = SCMP_A1(SCMP_CMP_MASKED_EQ, bit, bit);
    scmp_arg_cmp a2 = SCMP_A2(SCMP_CMP_MASKED_EQ, bit, bit);
    ok = ok && add_if_known(ctx, SCMP_ACT_ERRNO(EPERM), "creat", 1, &a1);
    ok = ok && add_if_known(ctx, SCMP_ACT_ERRNO(EPERM), "mknod", 1, &a1);
    ok = ok && add_if_known(ctx, SCMP_ACT_ERRNO(EPERM), "mknodat", 1, &a2);
  }
  // openat2 passes the mode in memory the filter cannot read; callers fall back to openat.
  ok = ok && add_if_known(ctx, SCMP_ACT_ERRNO(ENOSYS), "openat2", 0);
  for (const char* name : {"keyctl", "add_key", "request_key"})
    ok = ok && add_if_known(ctx, SCMP_ACT_ERRNO(EPERM), name, 0);
  // The request is an unsigned int to the kernel: compare its low 32 bits only.
  for (scmp_datum_t request : {scmp_datum_t{TIOCSTI}, scmp_datum_t{TIOCLINUX}}) {
    scmp_arg_cmp cmd = SCMP_A1(SCMP_CMP_MASKED_EQ, kIntMask, request);
    ok = ok && add_if_known(ctx, SCMP_ACT_ERRNO(EPERM), "ioctl", 1, &cmd);
  }
  if (!options.network_allowed) {
    // Only IPv4, IPv6 and netlink (this kernel only) stay: any other family may reach another
    // machine or the host (vsock, TIPC, RDS, Bluetooth) or hide a TCP connection from Landlock
    // (SMC falls back to TCP). Families above 63 do not exist.
    for (int family = 0; family < 64; ++family) {
      if (family == AF_INET || family == AF_INET6 || family == AF_NETLINK || family == AF_UNIX)
        continue;
      scmp_arg_cmp other = SCMP_A0(SCMP_CMP_MASKED_EQ, kIntMask, static_cast<scmp_datum_t>(family));
      ok = ok && add_if_known(ctx, SCMP_ACT_ERRNO(EACCES), "socket", 1, &other);
    }
    // listen() on an unbound socket takes an ephemeral port that Landlock's bind rule never sees;
    // with bind refused there is nothing else to listen on.
    ok = ok && add_if_known(ctx, SCMP_ACT_ERRNO(EACCES), "listen", 0);
    for (int family : {AF_INET, AF_INET6}) {
      if (options.refuse_tcp) {
        scmp_arg_cmp any = SCMP_A0(SCMP_CMP_MASKED_EQ, kIntMask, static_cast<scmp_datum_t>(family));
        ok = ok && add_if_known(ctx, SCMP_ACT_ERRNO(EACCES), "socket", 1, &any);
        continue;
      }
      scmp_arg_cmp cmp[2] = {
          SCMP_A0(SCMP_CMP_MASKED_EQ, kIntMask, static_cast<scmp_datum_t>(family)), {}};
      // Any type but a stream (the low four bits; the rest are flags).
      for (int type : {SOCK_DGRAM, SOCK_RAW, SOCK_RDM, SOCK_SEQPACKET, SOCK_DCCP, SOCK_PACKET}) {
        cmp[1] = SCMP_A1(SCMP_CMP_MASKED_EQ, 0xf, static_cast<scmp_datum_t>(type));
        ok = ok && add_if_known(ctx, SCMP_ACT_ERRNO(EACCES), "socket", 2, cmp);
      }
      // A stream of any protocol but TCP (0 or IPPROTO_TCP), such as SCTP or MPTCP.
      for (int protocol = 1; protocol < IPPROTO_TCP; ++protocol) {
        cmp[1] = SCMP_A2(SCMP_CMP_MASKED_EQ, kIntMask, static_cast<scmp_datum_t>(protocol));
        ok = ok && add_if_known(ctx, SCMP_ACT_ERRNO(EACCES), "socket", 2, cmp);
      }
      cmp[1] = scmp_arg_cmp{2, SCMP_CMP_GT, IPPROTO_TCP, 0};
      ok = ok && add_if_known(ctx, SCMP_ACT_ERRNO(EACCES), "socket", 2, cmp);
    }
  }
  if (options.refuse_truncate) {
    ok = ok && add_if_known(ctx, SCMP_ACT_ERRNO(EACCES), "truncate", 0);
    ok = ok && add_if_known(ctx, SCMP_ACT_ERRNO(EACCES), "truncate64", 0);
    // O_TRUNC with write access is ruled by Landlock's write right. Read-only with O_TRUNC is
    // not, nor is access mode 3, which opens for neither reading nor writing yet still truncates.
    constexpr scmp_datum_t mask = O_TRUNC | O_ACCMODE;
    for (scmp_datum_t mode : {scmp_datum_t{O_RDONLY}, scmp_datum_t{O_ACCMODE}}) {
      scmp_arg_cmp open_flags = SCMP_A1(SCMP_CMP_MASKED_EQ, mask, O_TRUNC | mode);
      scmp_arg_cmp openat_flags = SCMP_A2(SCMP_CMP_MASKED_EQ, mask, O_TRUNC | mode);
      ok = ok && add_if_known(ctx, SCMP_ACT_ERRNO(EACCES), "open", 1, &open_flags);
      ok = ok && add_if_known(ctx, SCMP_ACT_ERRNO(EACCES), "openat", 1, &openat_flags);
    }
  }
  if (!ok) {
    seccomp_release(ctx);
    return nullptr;
  }
  return ctx;
}

std::string compile_seccomp_rules(const SeccompOptions& options) {
  scmp_filter_ctx ctx = seccomp_rules(options);
  if (ctx == nullptr)
    return {};
  // libseccomp writes the program to a descriptor only.
  UniqueFd file(::memfd_create("seccomp", MFD_CLOEXEC));
  bool exported = file.valid() && seccomp_export_bpf(ctx, file.get()) == 0;
  seccomp_release(ctx);
  if (!exported || ::lseek(file.get(), 0, SEEK_SET) != 0)
    return {};
  std::string program;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return {};
    if (n == 0)
      break;
    program.append(buffer, static_cast<size_t>(n));
  }
  return program;
}

}  // namespace brenvik::sandbox
