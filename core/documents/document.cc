/*
 * Turns a document file into a title and a list of chapters. read_document picks the kind from the
 * file extension, reads the bytes through one descriptor under the kMaxDocumentBytes limit, and
 * passes them to read_document_bytes, which decodes text and Markdown itself and hands HTML, EPUB,
 * DOCX and PDF to their readers. The text then goes through clean_document_lines and
 * split_into_chapters, and an empty result at either step fails with the same message. The title
 * comes from the reader, else the first level-one heading, else the file name.
 */
#include "core/documents/document.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "base/utf8.h"
#include "core/documents/docx_epub.h"
#include "core/documents/html_text.h"
#include "core/documents/pdf_reader.h"
#include "core/documents/text_measures.h"

namespace brenvik {
namespace {

constexpr std::string_view kNoReadableText = "the document has no readable text";

std::string_view last_component(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Closes the descriptor on every return from read_document once open has succeeded.
class FileCloser {
 public:
  explicit FileCloser(int fd) : m_fd(fd) {}
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;
  ~FileCloser() { ::close(m_fd); }

 private:
  int m_fd;
};

}  // namespace

Result<DocumentKind> document_kind_of(std::string_view path) {
  std::string_view name = last_component(path);
  size_t dot = name.rfind('.');
  // dot > 0 refuses a name that is only a leading dot and an extension, such as ".pdf"; the
  // extension is lower-cased in ASCII, so "Notes.TXT" is text and "a.tar.gz" fails.
  if (dot != std::string_view::npos && dot > 0) {
    std::string ext(name.substr(dot + 1));
    for (char& c : ext)
      if (c >= 'A' && c <= 'Z')
        c = static_cast<char>(c + 32);
    if (ext == "txt")
      return DocumentKind::text;
    if (ext == "md" || ext == "markdown")
      return DocumentKind::markdown;
    if (ext == "html" || ext == "htm")
      return DocumentKind::html;
    if (ext == "epub")
      return DocumentKind::epub;
    if (ext == "docx")
      return DocumentKind::docx;
    if (ext == "pdf")
      return DocumentKind::pdf;
  }
  return fail(
      "This kind of file is not supported. Brenvik can read txt, md, markdown, html, htm, epub, "
      "docx and pdf.",
      ErrorKind::InvalidInput);
}

std::string decode_text_bytes(std::string_view bytes, std::vector<std::string>& notes) {
  std::string text;
  // Invalid bytes are replaced by to_valid_utf8, and the reader is told through `notes`.
  if (is_valid_utf8(bytes)) {
    text.assign(bytes);
  } else {
    text = to_valid_utf8(bytes);
    notes.emplace_back(
        "Some bytes were not valid UTF-8 text and were replaced; some characters may look wrong");
  }
  // A UTF-8 byte order mark is dropped.
  size_t start = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  // Returned as is when there is neither a mark nor a carriage return.
  if (start == 0 && text.find('\r') == std::string::npos)
    return text;
  std::string out;
  out.reserve(text.size());
  for (size_t i = start; i < text.size(); ++i) {
    // CRLF and a lone CR both become one line feed: "a\r\nb\rc" gives "a\nb\nc".
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n')
        ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string clean_document_lines(std::string_view text) {
  std::vector<std::string_view> lines = split_lines(text);
  std::vector<bool> flags = code_fence_flags(lines);
  std::string out;
  out.reserve(text.size());
  int blanks = 0;
  bool first = true;
  auto add = [&](std::string_view line) {
    if (!first)
      out += '\n';
    first = false;
    out += line;
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    // Lines inside fences are kept even when blank, which also resets the blank count; every kept
    // line loses its trailing white space.
    if (flags[i] || !is_blank(lines[i])) {
      add(trim_text_end(lines[i]));
      blanks = 0;
    } else if (++blanks <= 2) {
      add("");
    }
  }
  return std::string(trim_text(out));
}

Result<Document> read_document_bytes(std::string_view bytes, DocumentKind kind,
                                     std::string_view file_name) {
  Document document;
  document.kind = kind;
  std::string text;
  std::optional<std::string> reader_title;
  switch (kind) {
    case DocumentKind::text:
    case DocumentKind::markdown:
      text = decode_text_bytes(bytes, document.notes);
      break;
    case DocumentKind::html: {
      std::string html = decode_text_bytes(bytes, document.notes);
      reader_title = html_title(html);
      text = html_to_text(html);
      break;
    }
    case DocumentKind::epub: {
      ReaderText read = TRY(read_epub(bytes, document.notes));
      text = std::move(read.text);
      reader_title = std::move(read.title);
      break;
    }
    case DocumentKind::docx: {
      ReaderText read = TRY(read_docx(bytes));
      text = std::move(read.text);
      reader_title = std::move(read.title);
      break;
    }
    // PDF text, like plain text and Markdown, comes with no reader title.
    case DocumentKind::pdf:
      text = TRY(read_pdf_text(bytes, document.notes));
      break;
  }

  std::string cleaned = clean_document_lines(text);
  if (cleaned.empty())
    return fail(std::string(kNoReadableText), ErrorKind::InvalidInput);
  ChapterSplit split = split_into_chapters(cleaned, kind);
  if (split.chapters.empty())
    return fail(std::string(kNoReadableText), ErrorKind::InvalidInput);
  document.chapters = std::move(split.chapters);

  // Title preference: the reader's title with white space collapsed, when that is non-empty; then
  // the first level-one heading; then the file name up to its last dot.
  std::string collapsed = reader_title ? collapse_whitespace(*reader_title) : std::string();
  if (!collapsed.empty()) {
    document.title = std::move(collapsed);
  } else if (split.heading_title) {
    document.title = std::move(*split.heading_title);
  } else {
    // Without a dot rfind gives npos and the whole name is the stem; a stem that is empty or not
    // valid UTF-8 gives "Document".
    std::string_view stem = file_name.substr(0, file_name.rfind('.'));
    document.title = !stem.empty() && is_valid_utf8(stem) ? std::string(stem) : "Document";
  }
  return document;
}

Result<Document> read_document(const std::string& path) {
  DocumentKind kind = TRY(document_kind_of(path));
  // A valid UTF-8 form of the path, used only in messages.
  std::string shown = to_valid_utf8(path);

  // Opened without waiting and measured on the descriptor: a FIFO or device named here, or
  // swapped in after a look at the path, is refused instead of read.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    // A missing path, a non-directory component or a symlink loop counts as not found; other open
    // failures count as I/O errors.
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP)
      return fail("The file " + shown + " could not be found or opened.", ErrorKind::NotFound);
    return fail("The file " + shown + " could not be opened.", ErrorKind::Io);
  }
  FileCloser closer(fd);
  struct stat info;
  if (::fstat(fd, &info) != 0)
    return fail("The file " + shown + " could not be found or opened.", ErrorKind::NotFound);
  if (!S_ISREG(info.st_mode))
    return fail(shown + " is not a regular file, so it cannot be read as a document.",
                ErrorKind::InvalidInput);
  auto size = static_cast<uint64_t>(info.st_size);
  // The size in the message is in whole megabytes, rounded down.
  if (size > kMaxDocumentBytes)
    return fail("The file is too large to read (" + std::to_string(size / 1048576) +
                    " MB; the limit is " + std::to_string(kMaxDocumentMb) + " MB).",
                ErrorKind::InvalidInput);

  std::string bytes;
  // One byte more than the measured size, so a file that did not grow reaches end of file without
  // another resize.
  bytes.resize(static_cast<size_t>(size) + 1);
  size_t got = 0;
  // One byte past the limit tells a file that grew since it was measured.
  const size_t cap = static_cast<size_t>(kMaxDocumentBytes) + 1;
  while (got < cap) {
    // Grows by doubling plus 4096 bytes, never past cap.
    if (got == bytes.size())
      bytes.resize(std::min(cap, bytes.size() * 2 + 4096));
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    // An interrupted read is retried.
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return fail("The file " + shown + " could not be read.", ErrorKind::Io);
    if (n == 0)
      break;
    got += static_cast<size_t>(n);
  }
  // Reached only when more than the limit was read, that is, when the file grew past it after
  // fstat.
  if (got > kMaxDocumentBytes)
    return fail(
        "The file is too large to read (the limit is " + std::to_string(kMaxDocumentMb) + " MB).",
        ErrorKind::InvalidInput);
  bytes.resize(got);
  // Only the last path component serves as the file name for the title.
  return read_document_bytes(bytes, kind, last_component(path));
}

}  // namespace brenvik
