#pragma once

// The data home: the one folder that holds everything the program keeps on disk.

#include <filesystem>

#include "base/result.h"

namespace brenvik::app {

// BRENVIK_HOME unchanged when set, else $HOME/.brenvik, else $USERPROFILE/.brenvik, made with
// create_private_dir. Fails with "cannot find a home directory; set BRENVIK_HOME" when none of
// the three is set, or "cannot create {}" with the file system's error behind it.
Result<std::filesystem::path> resolve_data_home();

// Creates the folder with its missing parents (an existing one is fine), then sets its mode to
// 0700, ignoring a failure of that last step.
Result<std::filesystem::path> create_private_dir(const std::filesystem::path& path);

}  // namespace brenvik::app
