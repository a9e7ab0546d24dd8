#pragma once

#include <filesystem>
#include <vector>

namespace brenvik::sandbox {

// What one sandboxed program may touch.
struct SandboxPolicy {
  std::vector<std::filesystem::path> read_only;   // folders to read and execute from
  std::vector<std::filesystem::path> read_files;  // single files to read
  std::vector<std::filesystem::path> writable;    // folders to read, write, create and delete in
  bool network = false;                           // open and accept TCP connections
};

}  // namespace brenvik::sandbox
