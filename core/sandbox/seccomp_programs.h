#pragma once

// The helper's system-call filter, compiled at build time for every combination of its options.

#include <linux/filter.h>

#include <cstddef>

#include "core/sandbox/seccomp_filter.h"

namespace brenvik::sandbox {

inline constexpr unsigned kSeccompVariants = 8;

// The options' place among the compiled programs, and back.
constexpr unsigned seccomp_variant(const SeccompOptions& options) {
  return (options.refuse_truncate ? 1u : 0u) | (options.network_allowed ? 2u : 0u) |
         (options.refuse_tcp ? 4u : 0u);
}

constexpr SeccompOptions seccomp_options_of(unsigned variant) {
  return {.refuse_truncate = (variant & 1u) != 0,
          .network_allowed = (variant & 2u) != 0,
          .refuse_tcp = (variant & 4u) != 0};
}

struct SeccompProgram {
  const sock_filter* code = nullptr;
  size_t size = 0;  // 0: the rules could not be compiled
};

// Written by the build (seccomp_compile).
SeccompProgram compiled_seccomp_program(unsigned variant);

}  // namespace brenvik::sandbox
