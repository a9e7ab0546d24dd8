#pragma once

// Files the document tests make: a temporary folder, ZIP archives written with libzip, and
// programs run through the shell.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brenvik::testing {

class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::filesystem::path& path() const { return m_path; }
  std::filesystem::path operator/(std::string_view name) const { return m_path / name; }

 private:
  std::filesystem::path m_path;
};

void write_file(const std::filesystem::path& path, std::string_view bytes);
std::string read_file(const std::filesystem::path& path);

using ZipEntries = std::vector<std::pair<std::string, std::string>>;

// A ZIP archive of the entries, deflated, in order.
std::string make_zip(const ZipEntries& entries);

// A DOCX holding word/document.xml with that body inside w:document/w:body.
std::string make_docx(std::string_view body_xml);

// Runs a shell command; true when it exited 0.
bool run_shell(const std::string& command);

}  // namespace brenvik::testing
