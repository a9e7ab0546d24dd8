#pragma once

// The desktop program's modules: shared objects beside the executable (found through
// /proc/self/exe, never through the environment), each with one entry point
// `int entry(int argc, char** argv)` that returns the process's exit status.

#include <string_view>

namespace brenvik::shell {

struct ModuleEntry {
  std::string_view file;    // the module's file name, beside the executable
  std::string_view symbol;  // its entry point
};

// The PDF extractor (poppler), for "__pdf_text".
inline constexpr ModuleEntry kPdfModule{"brenvik_pdf.so", "brenvik_pdf_text_main"};
// GTK, WebKitGTK, the front end and the core, for the desktop application.
inline constexpr ModuleEntry kAppModule{"brenvik_shell.so", "brenvik_run_app"};

// The status of every failure of the desktop application's start-up.
inline constexpr int kAppFailed = 101;

// Loads the module and returns what its entry returns. When it cannot be found or loaded, says
// so in one line on standard error and returns `failed`.
int run_module(const ModuleEntry& module, int argc, char** argv, int failed);

}  // namespace brenvik::shell
