#pragma once

// Paths of tool calls: resolution against the workspace, error texts of the operating system,
// and folders opened without following links.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

namespace brenvik::tools {

// The operating system's text for an error number, as the model and the person see it:
// "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

// The same as an error, with the message `prefix` in front when given.
tl::unexpected<Error> os_error(int error_number, std::string_view prefix = {});

// A failure that carries the system's error number as its code (base/atomic_file.h) told in
// the same words as os_error.
Result<void> with_os_text(Result<void> done);

// A path as text, invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

// An absolute path for a path argument: an absolute path as given, a relative one joined to
// the workspace; the longest existing leading part is made canonical (links in it followed) and
// the missing rest appended. Fails with "path does not resolve: {path}" when the missing rest
// holds "..", or with the operating system's text when the existing part cannot be made
// canonical. Not confined to the workspace.
Result<std::filesystem::path> resolve_path(const std::filesystem::path& workspace,
                                           std::string_view path);

// Opens an absolute folder one component at a time from the root, never following a link, so
// the folder reached is the one the path names as it stands. With `create`, missing folders are
// made (0777 before the umask). Fails with the error number (ELOOP when a component is a link,
// ENOENT when one is missing and `create` is false).
tl::expected<UniqueFd, int> open_folder_nofollow(const std::filesystem::path& folder, bool create);

// Opens a resolved path without following a link in any of its components, so a link swapped in
// after resolution cannot lead the open elsewhere (ELOOP). Where the kernel lacks the call, the
// path is opened plainly.
tl::expected<UniqueFd, int> open_file_no_links(const std::filesystem::path& path, int flags);

// What a file tool answers for a path inside the data home.
inline constexpr std::string_view kOwnDataRefusal =
    "this is Brenvik's own data folder; tools never read or change it";

// The data home as it resolves now (links followed); none when it is not given or does not
// resolve.
std::optional<std::string> resolved_data_home(const std::filesystem::path& data_home);

// Whether a resolved absolute path is the data home or lies inside it. The guided demo's folder
// (`demo` in the data home) does not count: its session works there on the demo's own files.
bool is_in_data_home(const std::filesystem::path& data_home, const std::filesystem::path& path);

// Whether the data home lies inside a resolved absolute folder (or is that folder).
bool holds_data_home(const std::filesystem::path& data_home, const std::filesystem::path& folder);

// Reads a whole descriptor, at most `limit` bytes; sets `over` when there was more.
Result<std::string> read_fd_bounded(int fd, size_t limit, bool& over);

// The same into `buffer`, whose storage is reused from one call to the next (it grows to at most
// `limit` + 1 bytes and never shrinks): the bytes read are its first ones, their number returned.
Result<size_t> read_fd_into(int fd, size_t limit, std::string& buffer, bool& over);

}  // namespace brenvik::tools
