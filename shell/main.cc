// The program's entry. It is also the sandbox helper and the PDF child, started for each confined
// program and each PDF read, so it links only what the helper needs: the PDF extractor and the
// window live in modules beside the executable, loaded only in their own mode.
#include <sys/prctl.h>

#include <string_view>

#include "base/result.h"
#include "core/documents/pdf_reader.h"
#include "core/sandbox/helper.h"
#include "shell/module_loader.h"

namespace {

// What the PDF child's parent reads as "could not be read".
constexpr int kPdfChildFailed = 2;

}  // namespace

int main(int argc, char** argv) {
  brenvik::sandbox::run_sandbox_helper_if_requested(argc, argv);
  if (argc >= 2 && std::string_view(argv[1]) == brenvik::kPdfTextMode)
    return brenvik::shell::run_module(brenvik::shell::kPdfModule, argc, argv, kPdfChildFailed);
  // No program we start may read our memory or environment (API keys) through /proc.
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
    brenvik::fatal("cannot mark the process as not dumpable");
  return brenvik::shell::run_module(brenvik::shell::kAppModule, argc, argv,
                                    brenvik::shell::kAppFailed);
}
