/*
 * Splits the input at newlines into a JSON array and passes it as the "packages" argument to
 * parse_package_list. When the list is accepted, it checks that no name was gained or lost and
 * that each name keeps the length, first-character and character rules below.
 */
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json_writer.h"
#include "base/result.h"
#include "core/tools/arguments.h"

// Every name handed to uv is a plain name: never an option, never a path, a space or a quote.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  brenvik::JsonValue packages = brenvik::JsonValue::array();
  // The loop stops once the text is empty, so a trailing newline adds no empty entry. "a\n" gives
  // ["a"], while "a\n\nb" gives ["a", "", "b"], which has an empty name the rules must refuse.
  while (!text.empty()) {
    size_t end = text.find('\n');
    packages.push_back(std::string(text.substr(0, end)));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  }
  auto names = brenvik::tools::parse_package_list({{"packages", packages}});
  if (!names)
    return 0;
  if (names->size() != packages.size())
    brenvik::fatal("a name was dropped or added");
  for (const auto& name : *names) {
    if (name.empty() || name.size() > 120 || name.front() == '-' || name.front() == '.')
      brenvik::fatal("a name that is no plain package name was accepted");
    for (char c : name)
      if (c == ' ' || c == '/' || c == '\\' || c == '"' || c == '\'' || c == ';' || c == ':' ||
          c == '@' || c == '\0' || static_cast<unsigned char>(c) >= 0x80)
        brenvik::fatal("a name with a character outside the rule was accepted");
  }
  return 0;
}
