/*
 * Helpers that give each test its own temporary folder, read and write whole files as raw bytes,
 * build ZIP and DOCX archives with libzip, and run shell commands. make_zip writes the archive
 * into its own TempDir and then reads the bytes back, so the archive file is gone once it returns.
 * make_docx builds on make_zip.
 */
#include "core/documents/tests/test_files.h"

#include <stdlib.h>
#include <zip.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace brenvik::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "brenvik-docs-XXXXXX").string();
  // mkdtemp replaces the trailing XXXXXX in place, so the pattern must be a writable buffer, which
  // std::string::data() gives.
  if (::mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("mkdtemp failed");
  m_path = pattern;
}

TempDir::~TempDir() {
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::error_code ec;
  std::filesystem::remove_all(m_path, ec);
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out)
    throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

std::string make_zip(const ZipEntries& entries) {
  TempDir dir;
  std::string path = (dir / "archive.zip").string();
  int error = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (zip == nullptr)
    throw std::runtime_error("zip_open failed");
  for (const auto& [name, data] : entries) {
    // The final 0 tells libzip not to free the buffer. The data is only read at zip_close, and
    // entries still owns it at that point.
    zip_source_t* source = zip_source_buffer(zip, data.data(), data.size(), 0);
    if (source == nullptr || zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_UTF_8) < 0)
      throw std::runtime_error("zip_file_add failed");
  }
  if (zip_close(zip) != 0)
    throw std::runtime_error("zip_close failed");
  return read_file(path);
}

std::string make_docx(std::string_view body_xml) {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
      "<w:body>";
  xml += body_xml;
  xml += "</w:body></w:document>";
  return make_zip({{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", xml}});
}

bool run_shell(const std::string& command) {
  // std::system returns the raw wait status, which is 0 only when the shell ran and exited with 0.
  return std::system(command.c_str()) == 0;
}

}  // namespace brenvik::testing
