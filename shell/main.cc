#include <sys/prctl.h>

#include <cstdio>

#include "base/result.h"
#include "core/documents/pdf_reader.h"
#include "core/sandbox/helper.h"

int main(int argc, char** argv) {
  brenvik::sandbox::run_sandbox_helper_if_requested(argc, argv);
  brenvik::run_pdf_text_child_if_requested(argc, argv);
  // No program we start may read our memory or environment (API keys) through /proc.
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
    brenvik::fatal("cannot mark the process as not dumpable");
  std::puts(
      "brenvik: the window is not built yet; this build holds the ledger's records, keys and "
      "approvals and the message formats, which the tests exercise");
  return 0;
}
