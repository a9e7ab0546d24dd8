#include "app/private_files.h"

#include <cerrno>
#include <cstring>

#include "base/atomic_file.h"
#include "base/regular_file.h"

namespace brenvik::app {
namespace {

// The fixed name lets the next writer, under the same lock, clear what a killed one left.
AtomicWrite settings_write(const std::filesystem::path& path, mode_t mode) {
  AtomicWrite how;
  how.mode = mode;
  how.temporary = path.filename().native() + ".tmp";
  how.replace_leftover = true;
  return how;
}

// The system's text and kind, as before the write moved to base.
Result<void> as_before(Result<void> done) {
  if (!done)
    return tl::unexpected(Error(done.error().message(), done.error().kind()));
  return {};
}

}  // namespace

Result<std::string> read_small_file(const std::filesystem::path& path) {
  std::string out = TRY(read_regular_file(path, kMaxSettingsFileBytes, FollowLink::Yes));
  if (out.size() > kMaxSettingsFileBytes)
    return fail(std::strerror(EFBIG), ErrorKind::Io);
  return out;
}

Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  return as_before(replace_file_atomically(path, bytes, settings_write(path, mode)));
}

Result<void> replace_outside_file(const std::filesystem::path& path, std::string_view bytes,
                                  mode_t mode) {
  AtomicWrite how;
  how.mode = mode;
  return as_before(replace_file_atomically(path, bytes, how));
}

Result<void> create_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  return as_before(create_file_atomically(path, bytes, settings_write(path, mode)));
}

}  // namespace brenvik::app
