#pragma once

// For benchmark programs that write stores: one scratch folder on the real disk (beside the
// build, named after the program), removed at exit, and fresh signed stores inside it.

#include <errno.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <type_traits>
#include <utility>

#include "base/result.h"
#include "bench/bench_support.h"
#include "store/open.h"

namespace brenvik::bench {

inline const std::filesystem::path& scratch() {
  static const std::filesystem::path dir = [] {
    std::string pattern =
        (std::filesystem::current_path() / (std::string(program_invocation_short_name) + "-XXXXXX"))
            .string();
    if (!::mkdtemp(pattern.data()))
      fatal("mkdtemp");
    return std::filesystem::canonical(pattern);
  }();
  return dir;
}

// main() keeps one, so that the folder goes when the benchmarks are done.
struct ScratchCleanup {
  ~ScratchCleanup() {
    std::error_code ec;
    std::filesystem::remove_all(scratch(), ec);
  }
};

template <typename T, typename E>
T must(tl::expected<T, E> result) {
  if (!result)
    fatal(Error(result.error()).message());
  if constexpr (!std::is_void_v<T>)
    return std::move(*result);
}

inline Store open_fresh(const std::string& name) {
  return must(open_store((scratch() / name).string(), bench_key()));
}

}  // namespace brenvik::bench
