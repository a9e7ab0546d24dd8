// A program that is only the sandbox helper: the sandbox's tests and benchmark start it as their
// launcher, so they need not build the desktop program.
#include <cstdio>

#include "core/sandbox/helper.h"

int main(int argc, char** argv) {
  brenvik::sandbox::run_sandbox_helper_if_requested(argc, argv);
  std::puts("sandbox launcher: not started as the helper");
  return 0;
}
