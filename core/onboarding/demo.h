#pragma once

#include <filesystem>
#include <string_view>

#include "base/result.h"

namespace brenvik::onboarding {

// The guided demo's script for the scripted mock provider, exactly as written to
// demo-script.json (no line feed at the end).
extern const std::string_view kDemoScript;

inline constexpr std::string_view kDemoShopping = "milk\neggs\n";
inline constexpr std::string_view kDemoBackup = "old list\n";

struct DemoWorkspace {
  std::filesystem::path folder;  // absolute and canonical
  std::filesystem::path script;  // demo-script.json in the data home
};

// Lays out the demo: the folder "demo" in the data home (with missing parents) holding
// shopping.txt and backup.txt, and demo-script.json beside it. Existing files are replaced, so
// every demo starts from the same state. Stops at the first failure with the operating system's
// text; files written before it stay.
Result<DemoWorkspace> write_demo_workspace(const std::filesystem::path& data_home);

}  // namespace brenvik::onboarding
