#pragma once

namespace brenvik {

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
// System calls of another architecture (32-bit programs) kill the process: their socket call
// cannot be filtered the same way. No-new-privileges must already be set. Returns false when
// the kernel refuses the filter.
bool install_seccomp_filter(bool refuse_truncate, bool network_allowed, bool refuse_tcp);

}  // namespace brenvik
