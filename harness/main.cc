#include "core/documents/pdf_reader.h"
#include "core/sandbox/helper.h"

namespace brenvik::harness {
int run_main(int argc, char** argv);
}

int main(int argc, char** argv) {
  // The harness is its own sandbox launcher, as the desktop program is.
  brenvik::sandbox::run_sandbox_helper_if_requested(argc, argv);
  brenvik::run_pdf_text_child_if_requested(argc, argv);
  return brenvik::harness::run_main(argc, argv);
}
