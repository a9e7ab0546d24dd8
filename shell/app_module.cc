// The desktop application's module: loaded by the desktop program only in app mode.
#include "shell/run_app.h"

extern "C" __attribute__((visibility("default"))) int brenvik_run_app(int, char**) {
  return brenvik::shell::run_app();
}
