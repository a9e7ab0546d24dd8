/*
 * Turns path arguments into absolute paths, and opens folders and files in ways that refuse
 * symbolic links. It also holds helpers shared by the file tools: operating-system error texts,
 * checks against the data home, and bounded reads of a descriptor. resolve_path makes a path
 * canonical only as far as it exists, and the data-home checks and link-refusing opens expect
 * paths resolved this way. components is the splitter used both by resolution and by the folder
 * walk.
 */
#include "core/tools/paths.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/utf8.h"
#include "core/tools/arguments.h"
#include "ledger/policy.h"

namespace brenvik::tools {

namespace fs = std::filesystem;

namespace {

// Splits on '/', dropping empty and "." parts but keeping "..": "/a//./b/../c/" gives a, b, .., c.
std::vector<std::string> components(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos)
      end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".")
      parts.emplace_back(part);
    start = end + 1;
  }
  return parts;
}

// Rejoins what components split: an absolute empty list gives "/", a relative empty list gives
// ".".
std::string join(bool absolute, const std::vector<std::string>& parts) {
  std::string text = absolute ? "/" : "";
  for (const auto& part : parts) {
    if (!text.empty() && text.back() != '/')
      text += '/';
    text += part;
  }
  return text.empty() ? "." : text;
}

}  // namespace

std::string os_error_text(int error_number) {
  char buffer[256];
  // The GNU strerror_r returns a pointer that may point into buffer or to a static string, so its
  // return value is used rather than buffer.
  const char* text = ::strerror_r(error_number, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(error_number) + ")";
}

tl::unexpected<Error> os_error(int error_number, std::string_view prefix) {
  return fail(std::string(prefix) + os_error_text(error_number),
              error_number == ENOENT ? ErrorKind::NotFound : ErrorKind::Io);
}

Result<void> with_os_text(Result<void> done) {
  // A code of 0 means the failure carries no error number, so it is passed on unchanged.
  if (!done && done.error().code() != 0)
    return os_error(done.error().code());
  return done;
}

std::string path_text(const fs::path& path) {
  return to_valid_utf8(path.native());
}

Result<fs::path> resolve_path(const fs::path& workspace, std::string_view path) {
  const std::string given(path);
  auto unresolved = [&] {
    return fail("path does not resolve: " + to_valid_utf8(given), ErrorKind::InvalidInput);
  };
  TRY(refuse_nul("path", given));
  std::string full;
  if (!given.empty() && given.front() == '/') {
    full = given;
  } else {
    full = workspace.native();
    // This keeps full non-empty and puts exactly one slash between the workspace and the given
    // path.
    if (full.empty() || full.back() != '/')
      full += '/';
    full += given;
  }
  const bool absolute = full.front() == '/';
  std::vector<std::string> existing = components(full);
  std::vector<std::string> missing;  // innermost first
  std::string candidate;
  // Drops trailing components until the remaining prefix exists. For example, with workspace /w
  // and "new/a.txt" where only /w exists, it stats /w/new/a.txt, then /w/new, then /w, leaving
  // missing = a.txt, new.
  for (;;) {
    candidate = join(absolute, existing);
    struct stat info;
    if (::stat(candidate.c_str(), &info) == 0)
      break;
    // A missing component followed by ".." cannot be made canonical without knowing that folder,
    // so the path is refused. An empty list is reached only from a relative start, since "/"
    // exists.
    if (existing.empty() || existing.back() == "..")
      return unresolved();
    missing.push_back(std::move(existing.back()));
    existing.pop_back();
  }
  char* real = ::realpath(candidate.c_str(), nullptr);
  if (real == nullptr)
    return os_error(errno);
  std::string result(real);
  std::free(real);
  // Reattaches the missing names outermost first, giving <real /w>/new/a.txt in the example above.
  for (auto name = missing.rbegin(); name != missing.rend(); ++name) {
    if (result.back() != '/')
      result += '/';
    result += *name;
  }
  return fs::path(std::move(result));
}

std::optional<std::string> resolved_data_home(const fs::path& data_home) {
  if (data_home.empty())
    return std::nullopt;
  char* real = ::realpath(data_home.c_str(), nullptr);
  if (real == nullptr)
    return std::nullopt;
  std::string result(real);
  std::free(real);
  return result;
}

bool is_in_data_home(const fs::path& data_home, const fs::path& path) {
  auto home = resolved_data_home(data_home);
  if (!home || !is_path_within(path.native(), *home))
    return false;
  // Paths are resolved, so a link in the demo folder to the rest of the data home is caught.
  return !is_path_within(path.native(), *home + "/demo");
}

bool holds_data_home(const fs::path& data_home, const fs::path& folder) {
  auto home = resolved_data_home(data_home);
  return home && is_path_within(*home, folder.native());
}

tl::expected<UniqueFd, int> open_folder_nofollow(const fs::path& folder, bool create) {
  UniqueFd current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!current.valid())
    return tl::unexpected(errno);
  // components drops the leading slash, so the walk goes down from the root opened above. ".." is
  // refused with EINVAL because it would climb back out of the descriptors already opened.
  for (const auto& name : components(folder.native())) {
    if (name == "..")
      return tl::unexpected(EINVAL);
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(current.get(), name.c_str(), kFlags);
    if (fd < 0 && errno == ENOENT && create) {
      // EEXIST means the folder appeared between the failed open and mkdirat, so the open is
      // simply retried.
      if (::mkdirat(current.get(), name.c_str(), 0777) != 0 && errno != EEXIST)
        return tl::unexpected(errno);
      fd = ::openat(current.get(), name.c_str(), kFlags);
    }
    if (fd < 0)
      return tl::unexpected(errno);
    current.reset(fd);
  }
  return current;
}

tl::expected<UniqueFd, int> open_file_no_links(const fs::path& path, int flags) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags);
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  // ENOSYS is what a kernel without openat2 returns; EPERM is treated the same way. Either one
  // falls back to a plain open, which follows links.
  if (fd < 0 && (errno == ENOSYS || errno == EPERM))
    fd = ::open(path.c_str(), flags);
  if (fd < 0)
    return tl::unexpected(errno);
  return UniqueFd(static_cast<int>(fd));
}

Result<size_t> read_fd_into(int fd, size_t limit, std::string& buffer, bool& over) {
  over = false;
  size_t size = 0;
  for (;;) {
    // Keeps at least 64 KiB of room ahead of size, doubling the buffer, but never sizes it past
    // limit + 1; that extra byte is how data beyond the limit is detected. With limit 10 the
    // buffer becomes 11 bytes, and reading all 11 sets over and returns 10.
    if (buffer.size() < size + 65536 && buffer.size() <= limit)
      buffer.resize(std::min(limit + 1, std::max(size + 65536, buffer.size() * 2)));
    const size_t room = std::min(buffer.size(), limit + 1);
    // When room is used up, the limit has been passed, so reading stops without waiting for end of
    // file.
    if (size == room)
      break;
    ssize_t n = ::read(fd, buffer.data() + size, room - size);
    if (n < 0) {
      // A read interrupted by a signal is retried.
      if (errno == EINTR)
        continue;
      return os_error(errno);
    }
    if (n == 0)
      break;
    size += static_cast<size_t>(n);
  }
  if (size > limit) {
    over = true;
    size = limit;
  }
  return size;
}

Result<std::string> read_fd_bounded(int fd, size_t limit, bool& over) {
  std::string data;
  size_t size = TRY(read_fd_into(fd, limit, data, over));
  data.resize(size);
  return data;
}

}  // namespace brenvik::tools
