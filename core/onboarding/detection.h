#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json_writer.h"

namespace brenvik::onboarding {

// What a local server says about one model.
enum class ToolSupport { Yes, No, Unknown };

// An Anthropic key was found; `problem` is the key check's error when the check failed.
struct AnthropicKey {
  std::optional<std::string> problem;
  bool operator==(const AnthropicKey&) const = default;
};

// A local server answered at `base`; `models` are the usable ones, those known to call tools
// first, then those whose support is unknown. Never empty.
struct LocalModel {
  std::string base;
  std::vector<std::string> models;
  bool operator==(const LocalModel&) const = default;
};

// A local server answered, but none of its models can call tools.
struct LocalWithoutTools {
  std::vector<std::string> models;
  bool operator==(const LocalWithoutTools&) const = default;
};

// No key, and no local server that offered a model.
struct NothingFound {
  bool operator==(const NothingFound&) const = default;
};

using Detection = std::variant<AnthropicKey, LocalModel, LocalWithoutTools, NothingFound>;

// The note shown to the user for a detection.
std::string detection_note(const Detection& detection);

// The note with what a window needs to say it in its own words: {"note": detection_note,
// "note_code": which note it is, "note_values": the values it quotes}. The codes and values:
// "key_works" {}; "key_problem" {problem}; "local_model" {model}; "local_without_tools"
// {models, suggested}; "nothing_found" {}. Names from a server are quoted as in the note.
JsonValue detection_note_fields(const Detection& detection);

}  // namespace brenvik::onboarding
