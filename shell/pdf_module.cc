// The PDF child's module: loaded by the desktop program only for "__pdf_text".
#include "core/documents/pdf_reader.h"

extern "C" __attribute__((visibility("default"))) int brenvik_pdf_text_main(int, char**) {
  return brenvik::run_pdf_text_child();
}
