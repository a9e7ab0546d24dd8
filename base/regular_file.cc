/*
 * Reads a named file only when the descriptor opened for it proves to be a regular file. System
 * errors become Error kinds through one helper: ENOENT becomes NotFound, and every other code
 * becomes Io.
 */
#include "base/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "base/fd_io.h"
#include "base/unique_fd.h"

namespace brenvik {

namespace {

tl::unexpected<Error> system_error(int code) {
  return fail(std::generic_category().message(code),
              code == ENOENT ? ErrorKind::NotFound : ErrorKind::Io);
}

}  // namespace

Result<std::string> read_regular_file(const std::filesystem::path& path, size_t limit,
                                      FollowLink follow) {
  int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (follow == FollowLink::No)
    flags |= O_NOFOLLOW;
  UniqueFd fd(::open(path.c_str(), flags));
  if (!fd.valid())
    return system_error(errno);
  struct stat info;
  if (::fstat(fd.get(), &info) != 0)
    return system_error(errno);
  if (S_ISDIR(info.st_mode))
    return system_error(EISDIR);
  if (!S_ISREG(info.st_mode))
    return fail("not a regular file", ErrorKind::InvalidInput);
  std::string bytes;
  if (int code = read_to_end(fd.get(), bytes, limit); code != 0)
    return system_error(code);
  // Any length past the limit is cut to limit + 1: for example, limit 10 with 40 bytes read keeps
  // 11. The caller then tells an oversized file by its size alone.
  if (bytes.size() > limit)
    bytes.resize(limit + 1);
  return bytes;
}

}  // namespace brenvik
