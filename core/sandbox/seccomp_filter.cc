#include "core/sandbox/seccomp_filter.h"

#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "core/sandbox/seccomp_programs.h"

namespace brenvik::sandbox {

bool install_seccomp_filter(const SeccompOptions& options) {
  SeccompProgram program = compiled_seccomp_program(seccomp_variant(options));
  if (program.size == 0)
    return false;
  // The kernel only reads the program.
  sock_fprog filter{static_cast<unsigned short>(program.size),
                    const_cast<sock_filter*>(program.code)};
  if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0)
    return true;
  // A kernel without the seccomp call takes the filter through prctl.
  return errno == ENOSYS && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter, 0, 0) == 0;
}

}  // namespace brenvik::sandbox
