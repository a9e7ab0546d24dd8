#pragma once

// Reads one document file (txt, md, markdown, html, htm, epub, docx, pdf) into a `Document`: its
// kind, a title, its text cut into chapters, and notes meant for the person. Every failure is an
// error whose message is shown to the person word for word. No state; calls may run at once.
//
//   auto document = read_document("/home/ana/book.epub");
//   if (!document) show(document.error().message());

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "core/documents/chapters.h"
#include "core/documents/document_kind.h"

namespace brenvik {

// The largest file read, and so what a document can cost in memory.
inline constexpr uint64_t kMaxDocumentBytes = 209715200;
inline constexpr int kMaxDocumentMb = 200;

struct Document {
  DocumentKind kind = DocumentKind::text;
  std::string title;                      // never empty
  std::vector<DocumentChapter> chapters;  // never empty
  std::vector<std::string> notes;
};

Result<Document> read_document(const std::string& path);

// The document's bytes as read from a file named `file_name` of the given kind; what
// read_document does once the file is in memory.
Result<Document> read_document_bytes(std::string_view bytes, DocumentKind kind,
                                     std::string_view file_name);

// The kind that a file name's extension names (ASCII case ignored), or an error.
Result<DocumentKind> document_kind_of(std::string_view path);

// UTF-8 with replacement (one note when anything was replaced), a leading byte-order mark
// dropped, CR LF and lone CR made "\n".
std::string decode_text_bytes(std::string_view bytes, std::vector<std::string>& notes);

// Trailing whitespace off every line and runs of blank lines outside fenced blocks shrunk to
// two, the whole trimmed.
std::string clean_document_lines(std::string_view text);

}  // namespace brenvik
