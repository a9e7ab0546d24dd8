#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brenvik::sandbox {

// What the sandbox can enforce on this computer, as the helper's probe found it. A partly
// enforced sandbox is never described as a full one: each part says what holds.
struct SandboxSupport {
  bool available = false;  // the launcher confines programs at least in part
  int abi = 0;             // the kernel's Landlock ABI; 0 when the probe did not say
  uint64_t handled_fs = 0;
  uint64_t handled_net = 0;
  uint64_t scoped = 0;
  bool unix_sockets_refused = false;  // the socket filter is in force
  bool inet_refused = false;          // the filter refuses IPv4/IPv6 where Landlock cannot rule TCP

  // Every file-system right is ruled, truncation included.
  bool filesystem_full() const;
  // TCP bind and connect (by Landlock or by the filter), UDP and raw sockets are refused unless
  // the network is allowed.
  bool network_restricted() const;
  bool full() const;
};

// The one line the helper writes on standard output when probing, e.g.
// "abi=7 fs=0x7fff net=0x3 scoped=0x3 unix=refused inet=ruled".
std::string format_probe_report(const SandboxSupport& support);

// Reads that line; anything unknown or malformed leaves the fields it would have set at their
// weakest value, so an unfamiliar launcher is never taken for a full sandbox.
SandboxSupport parse_probe_report(std::string_view text, bool available);

}  // namespace brenvik::sandbox
