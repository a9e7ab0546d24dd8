/*
 * Reads tool-call arguments from a JSON value: single texts, lists of texts, and the package names
 * of a python_packages call, along with a check that refuses NUL characters. Wrong types usually
 * count as absent. Only a required text that is missing or not a string, a package name outside
 * the allowed form, or a NUL produces an InvalidInput failure.
 */
#include "core/tools/arguments.h"

#include <algorithm>

namespace brenvik::tools {

namespace {

constexpr size_t kMaxPackageName = 120;

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// A name must start with a letter or digit and hold at most 120 characters from the set below. So
// "scipy==1.14.1" passes, while "-e", "numpy 1" (which has a space) and an empty name fail.
bool is_plain_package_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxPackageName || !is_ascii_alnum(name.front()))
    return false;
  constexpr std::string_view kAllowed = "._-[],=<>~!*+";
  return std::all_of(name.begin(), name.end(), [&](char c) {
    return is_ascii_alnum(c) || kAllowed.find(c) != std::string_view::npos;
  });
}

}  // namespace

Result<std::string> required_str(const JsonValue& arguments, std::string_view key) {
  if (arguments.is_object()) {
    auto found = arguments.find(key);
    if (found != arguments.end() && found->is_string())
      return found->get<std::string>();
  }
  return fail("missing argument `" + std::string(key) + "`", ErrorKind::InvalidInput);
}

std::optional<std::string> optional_str(const JsonValue& arguments, std::string_view key) {
  if (!arguments.is_object())
    return std::nullopt;
  auto found = arguments.find(key);
  if (found == arguments.end() || !found->is_string())
    return std::nullopt;
  return found->get<std::string>();
}

std::vector<std::string> string_items(const JsonValue& list) {
  std::vector<std::string> items;
  if (!list.is_array())
    return items;
  for (const auto& item : list)
    if (item.is_string())
      items.push_back(item.get<std::string>());
  return items;
}

Result<std::vector<std::string>> parse_package_list(const JsonValue& arguments) {
  std::vector<std::string> names;
  if (arguments.is_object()) {
    auto found = arguments.find("packages");
    if (found != arguments.end())
      names = string_items(*found);
  }
  // The first name that fails stops the check, and the message quotes that name.
  for (const auto& name : names)
    if (!is_plain_package_name(name))
      return fail("`" + name +
                      "` is not a plain package name. Give names as on PyPI, optionally with a "
                      "version: numpy, scipy==1.14.1",
                  ErrorKind::InvalidInput);
  return names;
}

Result<void> refuse_nul(std::string_view key, std::string_view value) {
  if (value.find('\0') != std::string_view::npos)
    return fail("argument `" + std::string(key) + "` holds a NUL character",
                ErrorKind::InvalidInput);
  return {};
}

}  // namespace brenvik::tools
