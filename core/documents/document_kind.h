/*
 * Names the six document formats and gives each its lowercase name.
 */
#pragma once

#include <string_view>

namespace brenvik {

enum class DocumentKind { text, markdown, html, epub, docx, pdf };

// "text", "markdown", "html", "epub", "docx" or "pdf".
constexpr std::string_view document_kind_name(DocumentKind kind) {
  switch (kind) {
    case DocumentKind::text:
      return "text";
    case DocumentKind::markdown:
      return "markdown";
    case DocumentKind::html:
      return "html";
    case DocumentKind::epub:
      return "epub";
    case DocumentKind::docx:
      return "docx";
    case DocumentKind::pdf:
      return "pdf";
  }
  // Reached only for a value outside the six enumerators, such as one cast from an integer, which
  // then reads as text.
  return "text";
}

}  // namespace brenvik
