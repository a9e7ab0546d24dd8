#pragma once

// Small file helpers for the harness's tests: whole files read and written, folders listed.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace brenvik::harness_test {

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The file names in a folder, links marked with their targets.
inline std::set<std::string> entries_of(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    if (entry.is_symlink())
      name += " -> " + std::filesystem::read_symlink(entry.path()).string();
    names.insert(name);
  }
  return names;
}

}  // namespace brenvik::harness_test
