#pragma once

// The rules of the helper's system-call filter in libseccomp's form. Only the build compiles them
// (seccomp_compile) and the tests compare; the helper itself loads the compiled programs.

#include <seccomp.h>

#include <string>

#include "core/sandbox/seccomp_filter.h"

namespace brenvik::sandbox {

// The rules for these options; null when one cannot be added. The caller releases it.
scmp_filter_ctx seccomp_rules(const SeccompOptions& options);

// The program libseccomp compiles from the rules, as the kernel takes it (struct sock_filter
// entries); empty when the rules cannot be made or compiled.
std::string compile_seccomp_rules(const SeccompOptions& options);

}  // namespace brenvik::sandbox
