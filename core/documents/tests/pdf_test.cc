/*
 * Checks where the "%PDF-" signature may start and how extracted PDF text is normalised.
 */
#include "core/documents/pdf_reader.h"

#include <gtest/gtest.h>

namespace brenvik {
namespace {

// A signature starting at offset 1023 counts and one at 1024 does not. "%PDF" without the dash is
// not enough.
TEST(PdfSignature, WithinTheFirst1024Offsets) {
  EXPECT_TRUE(has_pdf_signature("%PDF-1.7"));
  EXPECT_TRUE(has_pdf_signature(std::string(1000, 'j') + "%PDF-1.4\n"));
  EXPECT_TRUE(has_pdf_signature(std::string(1023, 'j') + "%PDF-"));
  EXPECT_FALSE(has_pdf_signature(std::string(1024, 'j') + "%PDF-1.4"));
  EXPECT_FALSE(has_pdf_signature("%PDF"));
  EXPECT_FALSE(has_pdf_signature(""));
}

TEST(PdfText, NormalisedLineEndsAndPageBreaks) {
  // Both \r\n and \r become \n, and each form feed becomes a blank line, so "d\n\fe" gives
  // "d\n\n\ne".
  EXPECT_EQ(normalize_pdf_text("a\r\nb\rc\fd\n\fe"), "a\nb\nc\n\nd\n\n\ne");
}

}  // namespace
}  // namespace brenvik
