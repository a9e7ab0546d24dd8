#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json_writer.h"
#include "base/result.h"

namespace brenvik {

// What a grant covers. Its JSON form is an object tagged by "type" ("path", "command",
// "domain", "tool") followed by the variant's fields in declaration order.
struct Scope {
  // Reads below `root`, and reversible writes there too when `write` is set.
  struct Path {
    std::string root;
    bool write = false;
    bool operator==(const Path&) const = default;
  };
  // One program, named byte for byte; `args`, when present, is a prefix of the arguments.
  struct Command {
    std::string program;
    std::optional<std::vector<std::string>> args;
    bool operator==(const Command&) const = default;
  };
  // One host name, equal up to the letter case of A to Z.
  struct Domain {
    std::string host;
    bool operator==(const Domain&) const = default;
  };
  // Every call of one tool but its irreversible ones.
  struct Tool {
    std::string name;
    bool operator==(const Tool&) const = default;
  };

  std::variant<Path, Command, Domain, Tool> value;

  // Compact JSON: "type" first, then the fields in order; `args` left out when absent.
  // Fails only for a root that is not valid UTF-8.
  Result<std::string> to_json() const;
  // The same members as an object value (written in sorted key order, as event data is).
  Result<JsonValue> to_value() const;
  // An object with "type" among its members (any order, unknown members skipped, `args` absent
  // or null meaning none), or an array of the tag followed by the fields in order.
  static Result<Scope> from_json(std::string_view text);
  static Result<Scope> from_value(const JsonValue& value);

  bool operator==(const Scope&) const = default;
};

}  // namespace brenvik
