/*
 * Runs a module: finds the shared object beside the executable, loads it, looks up its entry by
 * name and calls it. Each step that fails prints one line on standard error and returns `failed`.
 */
#include "shell/module_loader.h"

#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

namespace brenvik::shell {

int run_module(const ModuleEntry& module, int argc, char** argv, int failed) {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    std::fprintf(stderr, "brenvik: cannot find the program's own folder: %s\n",
                 ec.message().c_str());
    return failed;
  }
  std::string path = (self.parent_path() / module.file).string();
  // RTLD_NOW fails here on any unresolved symbol rather than mid-run; RTLD_LOCAL keeps the
  // module's symbols from resolving later loads.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    std::fprintf(stderr, "brenvik: cannot load %s: %s\n", path.c_str(), why ? why : "unknown");
    return failed;
  }
  using Entry = int (*)(int, char**);
  // dlsym needs a NUL-terminated name, which a string_view does not guarantee.
  std::string symbol(module.symbol);
  auto entry = reinterpret_cast<Entry>(::dlsym(handle, symbol.c_str()));
  if (entry == nullptr) {
    std::fprintf(stderr, "brenvik: %s has no entry %s\n", path.c_str(), symbol.c_str());
    return failed;
  }
  // The module stays loaded: its threads and atexit handlers may outlive the entry.
  return entry(argc, argv);
}

}  // namespace brenvik::shell
