#pragma once

namespace brenvik::sandbox {

// What the filter must make up for on this kernel, and whether the network is allowed.
struct SeccompOptions {
  bool refuse_truncate = false;  // Landlock here has no truncate right
  bool network_allowed = false;  // "--net"
  bool refuse_tcp = false;       // Landlock here has no network rules
};

// Installs the helper's system-call filter on the calling thread (inherited across exec):
// - socket(AF_UNIX, ...) fails with EACCES: Landlock does not rule connect() on UNIX sockets, and
//   the session bus or an agent socket would run commands for the program outside the sandbox;
// - io_uring is refused (ENOSYS), since its requests would bypass this filter;
// - with `refuse_truncate` (Landlock without the truncate right), truncate() and opening with
//   O_TRUNC but without write access fail with EACCES, so no file outside the writable folders
//   can be emptied.
// - without `network_allowed`, IPv4 and IPv6 sockets other than plain TCP (UDP, raw, SCTP,
//   ...) and sockets of every other family but netlink (packet, vsock, SMC, ...) fail with
//   EACCES: Landlock rules only TCP, and "no network" must not leave other ways out; listen()
//   fails too, since on an unbound socket it takes a port that Landlock does not rule; with
//   `refuse_tcp` (Landlock without network rules) every IPv4 and IPv6 socket fails;
// - chmod, fchmod and fchmodat with a set-user-id or set-group-id bit in the mode fail with
//   EPERM: Landlock does not rule permission bits, and a set-id file left anywhere would run
//   with its owner's rights outside the sandbox; fchmodat2, whose flags could hide the same
//   change, is refused (ENOSYS) so callers fall back to fchmodat; files are not made with
//   those bits either (open and openat with a creation flag, creat, mknod, mknodat: EPERM),
//   and openat2, whose mode the filter cannot read, is refused (ENOSYS) like fchmodat2;
// - the kernel keyrings (keyctl, add_key, request_key) are refused (EPERM): they hold the
//   user's secrets and are shared with the session that started us;
// - the terminal ioctls TIOCSTI and TIOCLINUX fail with EPERM: a program sharing the caller's
//   terminal would push keystrokes into the shell that waits there, outside the sandbox.
// System calls of another architecture (32-bit programs) kill the process: their socket call
// cannot be filtered the same way. No-new-privileges must already be set. Returns false when
// the kernel refuses the filter.
bool install_seccomp_filter(const SeccompOptions& options);

}  // namespace brenvik::sandbox
