#pragma once

// Landlock through raw system calls. The distribution's header stops at an early ABI, so the
// constants and structures the helper uses are our own copies of the kernel's published values.

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace brenvik::sandbox::landlock {

#ifndef SYS_landlock_create_ruleset
inline constexpr long kSysCreateRuleset = 444;
inline constexpr long kSysAddRule = 445;
inline constexpr long kSysRestrictSelf = 446;
#else
inline constexpr long kSysCreateRuleset = SYS_landlock_create_ruleset;
inline constexpr long kSysAddRule = SYS_landlock_add_rule;
inline constexpr long kSysRestrictSelf = SYS_landlock_restrict_self;
#endif

inline constexpr uint32_t kCreateRulesetVersion = 1u << 0;
inline constexpr int kRulePathBeneath = 1;

// File-system rights.
inline constexpr uint64_t kFsExecute = 1ull << 0;
inline constexpr uint64_t kFsWriteFile = 1ull << 1;
inline constexpr uint64_t kFsReadFile = 1ull << 2;
inline constexpr uint64_t kFsReadDir = 1ull << 3;
inline constexpr uint64_t kFsRemoveDir = 1ull << 4;
inline constexpr uint64_t kFsRemoveFile = 1ull << 5;
inline constexpr uint64_t kFsMakeChar = 1ull << 6;
inline constexpr uint64_t kFsMakeDir = 1ull << 7;
inline constexpr uint64_t kFsMakeReg = 1ull << 8;
inline constexpr uint64_t kFsMakeSock = 1ull << 9;
inline constexpr uint64_t kFsMakeFifo = 1ull << 10;
inline constexpr uint64_t kFsMakeBlock = 1ull << 11;
inline constexpr uint64_t kFsMakeSym = 1ull << 12;
inline constexpr uint64_t kFsRefer = 1ull << 13;     // ABI 2
inline constexpr uint64_t kFsTruncate = 1ull << 14;  // ABI 3

// Network rights (ABI 4).
inline constexpr uint64_t kNetBindTcp = 1ull << 0;
inline constexpr uint64_t kNetConnectTcp = 1ull << 1;

// Scopes (ABI 6).
inline constexpr uint64_t kScopeAbstractUnixSocket = 1ull << 0;
inline constexpr uint64_t kScopeSignal = 1ull << 1;

inline constexpr uint64_t kFsAllV1 = 0x1fff;
inline constexpr uint64_t kFsAllV2 = 0x3fff;
inline constexpr uint64_t kFsAllV3 = 0x7fff;
inline constexpr uint64_t kNetAll = kNetBindTcp | kNetConnectTcp;
inline constexpr uint64_t kScopeAll = kScopeAbstractUnixSocket | kScopeSignal;

// Execute, read file, read directory: what a read-only folder grants.
inline constexpr uint64_t kReadExecute = kFsExecute | kFsReadFile | kFsReadDir;
// The rights that mean something on a single file rather than a folder.
inline constexpr uint64_t kFileRights = kFsExecute | kFsWriteFile | kFsReadFile | kFsTruncate;

inline constexpr int kMaxAbi = 9;

struct RulesetAttr {
  uint64_t handled_access_fs;
  uint64_t handled_access_net;
  uint64_t scoped;
};
static_assert(sizeof(RulesetAttr) == 24);

struct PathBeneathAttr {
  uint64_t allowed_access;
  int32_t parent_fd;
} __attribute__((packed));
static_assert(sizeof(PathBeneathAttr) == 12);

// The kernel's Landlock ABI version, or a negative value when Landlock is missing or disabled.
inline long query_abi() {
  return syscall(kSysCreateRuleset, nullptr, 0, kCreateRulesetVersion);
}

inline long create_ruleset(const RulesetAttr& attr) {
  return syscall(kSysCreateRuleset, &attr, sizeof(attr), 0);
}

inline long add_path_rule(int ruleset_fd, const PathBeneathAttr& rule) {
  return syscall(kSysAddRule, ruleset_fd, kRulePathBeneath, &rule, 0);
}

inline long restrict_self(int ruleset_fd) {
  return syscall(kSysRestrictSelf, ruleset_fd, 0);
}

}  // namespace brenvik::sandbox::landlock
