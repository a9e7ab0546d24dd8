#include "base/real_path.h"

#include <cstdlib>
#include <memory>

namespace brenvik {

std::optional<std::string> real_path(std::string_view path) {
  // A NUL would cut the text short and resolve some other path.
  if (path.find('\0') != std::string_view::npos)
    return std::nullopt;
  const std::string text(path);
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(text.c_str(), nullptr),
                                                       &std::free);
  if (!resolved)
    return std::nullopt;
  return std::string(resolved.get());
}

}  // namespace brenvik
