/*
 * The test binary also serves as sandbox helper and PDF child, so both checks run first.
 */
#include <gtest/gtest.h>

#include "core/documents/pdf_reader.h"
#include "core/sandbox/helper.h"

int main(int argc, char** argv) {
  brenvik::sandbox::run_sandbox_helper_if_requested(argc, argv);
  brenvik::run_pdf_text_child_if_requested(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
