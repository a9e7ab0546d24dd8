/*
 * Writes the guided demo's files into the data home: a folder named demo with two small text
 * files, and beside it the JSON script that the scripted provider replays. Each file goes through
 * an atomic replace with mode 0644. Any error carries the operating system's own text. The folder
 * is returned in canonical form together with the script's path.
 */
#include "core/onboarding/demo.h"

#include <system_error>

#include "base/atomic_file.h"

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

// Turns an errno-style code into a failure that holds only the system's text for it, such as
// "Permission denied".
tl::unexpected<Error> os_error(int code) {
  return fail(std::error_code(code, std::generic_category()).message());
}

// A crash leaves either the old or the new bytes, and a symbolic link put in the file's place is
// replaced rather than followed.
Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes) {
  AtomicWrite how;
  how.mode = 0644;
  auto done = replace_file_atomically(path, bytes, how);
  // An error with a nonzero code is reworded with the system's text for that code. An error with
  // code zero is passed on as it came.
  if (!done && done.error().code() != 0)
    return os_error(done.error().code());
  return done;
}

}  // namespace

Result<DemoWorkspace> write_demo_workspace(const std::filesystem::path& data_home) {
  std::filesystem::path folder = data_home / "demo";
  std::error_code ec;
  // Creates the missing parents too. It fails with "Not a directory" when a plain file sits where
  // the folder goes.
  std::filesystem::create_directories(folder, ec);
  if (ec)
    return fail(ec.message());
  TRY(replace_file(folder / "shopping.txt", kDemoShopping));
  TRY(replace_file(folder / "backup.txt", kDemoBackup));
  std::filesystem::path script = data_home / "demo-script.json";
  TRY(replace_file(script, kDemoScript));
  // This only works once the folder exists. It resolves links anywhere in the data home's path, so
  // the returned folder is absolute even when data_home was relative.
  std::filesystem::path canonical = std::filesystem::canonical(folder, ec);
  if (ec)
    return fail(ec.message());
  return DemoWorkspace{canonical, script};
}

}  // namespace brenvik::onboarding
