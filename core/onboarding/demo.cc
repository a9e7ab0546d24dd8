#include "core/onboarding/demo.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/hex.h"
#include "base/random.h"

namespace brenvik::onboarding {

const std::string_view kDemoScript =
    R"([
 {"text": "I'll look at the note first.", "tools": [{"name": "read_file", "input": {"path": "shopping.txt"}}]},
 {"text": "I'll add bread to the list. You will be asked to approve, because this changes a file.",
  "tools": [{"name": "write_file", "input": {"path": "shopping.txt", "content": "milk\neggs\nbread\n"}}]},
 {"text": "Now I'd like to delete the old backup. Deleting cannot be undone, so you decide.",
  "tools": [{"name": "run_command", "input": {"program": "rm", "args": ["backup.txt"]}}]},
 {"text": "Finished. Everything I did, and everything you decided, is in the ledger."}
])";

namespace {

tl::unexpected<Error> os_error(int code) {
  return fail(std::error_code(code, std::generic_category()).message());
}

// Replaces the file through a fresh temporary file and a rename, so that a crash leaves either
// the old or the new bytes, and a symbolic link put in the file's place is replaced rather than
// followed.
Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes) {
  uint8_t random[8];
  TRY(fill_random(random));
  std::filesystem::path temp = path;
  temp += ".tmp-" + to_hex(random);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0)
    return os_error(errno);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      int code = errno;
      ::close(fd);
      ::unlink(temp.c_str());
      return os_error(code);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    int code = errno;
    ::unlink(temp.c_str());
    return os_error(code);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int code = errno;
    ::unlink(temp.c_str());
    return os_error(code);
  }
  return {};
}

}  // namespace

Result<DemoWorkspace> write_demo_workspace(const std::filesystem::path& data_home) {
  std::filesystem::path folder = data_home / "demo";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec)
    return fail(ec.message());
  TRY(replace_file(folder / "shopping.txt", kDemoShopping));
  TRY(replace_file(folder / "backup.txt", kDemoBackup));
  std::filesystem::path script = data_home / "demo-script.json";
  TRY(replace_file(script, kDemoScript));
  std::filesystem::path canonical = std::filesystem::canonical(folder, ec);
  if (ec)
    return fail(ec.message());
  return DemoWorkspace{canonical, script};
}

}  // namespace brenvik::onboarding
