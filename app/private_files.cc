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
tl::unexpected<Error> as_before(const Error& error) {
  return tl::unexpected(Error(error.message(), error.kind()));
}

Result<PreparedReplacement> as_before(Result<PreparedReplacement> prepared) {
  if (!prepared)
    return as_before(prepared.error());
  return prepared;
}

}  // namespace

Result<void> commit_file(PreparedReplacement& prepared) {
  auto done = prepared.commit();
  if (!done)
    return as_before(done.error());
  return {};
}

Result<std::string> read_small_file(const std::filesystem::path& path) {
  std::string out = TRY(read_regular_file(path, kMaxSettingsFileBytes, FollowLink::Yes));
  if (out.size() > kMaxSettingsFileBytes)
    return fail(std::strerror(EFBIG), ErrorKind::Io);
  return out;
}

Result<PreparedReplacement> prepare_file(const std::filesystem::path& path, std::string_view bytes,
                                         mode_t mode) {
  return as_before(prepare_replacement(path, bytes, settings_write(path, mode)));
}

Result<PreparedReplacement> prepare_outside_file(const std::filesystem::path& path,
                                                 std::string_view bytes, mode_t mode) {
  // A folder that cannot be listed for the sweep may still take the file.
  (void)remove_abandoned_temporaries(path);
  AtomicWrite how;
  how.mode = mode;
  return as_before(prepare_replacement(path, bytes, how));
}

Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  PreparedReplacement prepared = TRY(prepare_file(path, bytes, mode));
  return commit_file(prepared);
}

Result<void> replace_outside_file(const std::filesystem::path& path, std::string_view bytes,
                                  mode_t mode) {
  PreparedReplacement prepared = TRY(prepare_outside_file(path, bytes, mode));
  return commit_file(prepared);
}

Result<void> create_file(const std::filesystem::path& path, std::string_view bytes, mode_t mode) {
  AtomicWrite how = settings_write(path, mode);
  how.sole_maker = true;  // under the settings lock, as every maker of the data home's files
  auto done = create_file_atomically(path, bytes, how);
  if (!done)
    return as_before(done.error());
  return {};
}

}  // namespace brenvik::app
