/*
 * Finds the program's data folder from the first of BRENVIK_HOME, HOME or USERPROFILE that is set,
 * then creates it as an owner-only directory.
 */
#include "app/data_home.h"

#include <sys/stat.h>

#include <cstdlib>
#include <system_error>

namespace brenvik::app {

Result<std::filesystem::path> resolve_data_home() {
  std::filesystem::path home;
  if (const char* explicit_home = std::getenv("BRENVIK_HOME"))
    home = explicit_home;
  else if (const char* user_home = std::getenv("HOME"))
    home = std::filesystem::path(user_home) / ".brenvik";
  else if (const char* profile = std::getenv("USERPROFILE"))
    home = std::filesystem::path(profile) / ".brenvik";
  else
    return fail("cannot find a home directory; set BRENVIK_HOME", ErrorKind::NotFound);
  return create_private_dir(home);
}

Result<std::filesystem::path> create_private_dir(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  // The is_directory check also fails a path that already exists as something other than a folder.
  if (ec || !std::filesystem::is_directory(path, ec))
    return fail("cannot create " + path.string(), ErrorKind::Io);  // shown without its cause
  (void)::chmod(path.c_str(), 0700);
  return path;
}

}  // namespace brenvik::app
