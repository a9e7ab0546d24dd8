#pragma once

// The four file tools. Each reads its own arguments and fails with a message when nothing was
// done or the operation failed.

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/json_writer.h"
#include "base/result.h"
#include "core/tools/call_preview.h"
#include "core/tools/tool_context.h"

namespace brenvik::tools {

inline constexpr size_t kReadFileLimit = 262144;
inline constexpr size_t kListLimit = 500;
inline constexpr size_t kSearchFileLimit = 1048576;
inline constexpr size_t kSearchMatchLimit = 200;
inline constexpr size_t kSearchLineChars = 200;

// The read tools, given the `checked` preview, do nothing when the path now resolves elsewhere
// than its target.

// "path", required. The file's text (invalid UTF-8 replaced); marked and tainting when it lies
// outside the workspace. A file over the limit, or one that grows past it while read, is refused
// with its size; anything but a regular file is "{} is not a file", never waited on.
Result<ToolOutcome> read_file(const ToolContext& context, const JsonValue& arguments,
                              const CallPreview* checked = nullptr);

// "path", optional. The folder's entry names, folders with "/", sorted by bytes, at most 500.
// A stop requested on `cancel` ends it with kToolCancelled (kind Cancelled).
Result<ToolOutcome> list_files(const ToolContext& context, const JsonValue& arguments,
                               std::stop_token cancel = {}, const CallPreview* checked = nullptr);

// "query", required; "path", optional. Lines holding the query (case-insensitive) below the
// folder, links never followed, at most 200 of them. A stop requested on `cancel` ends the walk
// with kToolCancelled (kind Cancelled) after at most the file being read.
Result<ToolOutcome> search_files(const ToolContext& context, const JsonValue& arguments,
                                 std::stop_token cancel = {}, const CallPreview* checked = nullptr);

// "path" and "content", required. Replaces the file through a temporary file in its folder,
// keeping the old mode and owner, after storing the old content as a blob for its undo and
// handing it to the context's `start`. With a `checked` preview whose "path" differs from where
// the path resolves now, nothing is done.
Result<ToolOutcome> write_file(const ToolContext& context, const JsonValue& arguments,
                               const CallPreview* checked);

// Never set by the program: tests stop every write_file here, once the file is replaced and
// before its result is recorded, to kill the process at that moment. Set before any call runs.
void set_write_pause(std::function<void(const std::filesystem::path& target)> pause);

// Writes `content` over `name` in the open folder atomically (base/atomic_file.h): readers see
// the old or the new bytes, never a mixture, and a link at the name is replaced, not followed. The
// new file takes `mode` (and the owner, where allowed) of `previous` when given, else 0666 before
// the umask. The temporary file is named after `call_id` (write_temporary_name).
Result<void> replace_file_at(int folder, const std::string& name, std::string_view content,
                             const struct stat* previous, std::string_view call_id = {});

// The name of the temporary file beside the target: ".brenvik-tmp-w_" and 16 hex digits fixed
// by the tool call's id, so that a file left by a killed process can be found again; a new
// random one without a call id.
std::string write_temporary_name(std::string_view call_id);

// Removes the temporary file that the write_file call `call_id` with the "path" argument `path`
// may have left beside its target when its process was killed: only a regular file of exactly
// that name in the folder the path resolves to now (`workspace` for a relative path). True when
// one was removed.
bool remove_write_leftover(const std::filesystem::path& workspace, std::string_view path,
                           std::string_view call_id);

}  // namespace brenvik::tools
