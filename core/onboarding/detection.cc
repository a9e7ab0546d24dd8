#include "core/onboarding/detection.h"

#include <utility>

#include "base/shown_value.h"

namespace brenvik::onboarding {
namespace {

// The model suggested when the local server has none that can call tools, and its size.
constexpr std::string_view kSuggestedModel = "llama3.2";
constexpr std::string_view kSuggestedSize = "about 2 GB";

struct NoteWriter {
  std::string operator()(const AnthropicKey& d) const {
    if (!d.problem)
      return "Found your Anthropic key and it works.";
    return "Found an Anthropic key, but " + *d.problem + ".";
  }
  std::string operator()(const LocalModel& d) const {
    // A server names its models as it likes: a huge name is cut, as an error quotes a value.
    std::string first = d.models.empty() ? std::string() : shown_value(d.models.front());
    return "Found a model on this computer: " + first + ". Nothing will leave the machine.";
  }
  std::string operator()(const LocalWithoutTools& d) const {
    std::string names;
    for (const auto& model : d.models) {
      if (!names.empty())
        names += ", ";
      names += shown_value(model);
    }
    return "Found " + names +
           " on this computer, but it cannot use tools, which Brenvik needs to read and change "
           "files. In a terminal, run `ollama pull " +
           std::string(kSuggestedModel) + "` (" + std::string(kSuggestedSize) +
           ") and look again, or paste an Anthropic key.";
  }
  std::string operator()(const NothingFound&) const { return "No model found on this computer."; }
};

// Which note a detection gives, and the values it quotes, each quoted as the note quotes it.
struct NoteNamer {
  std::pair<const char*, JsonValue> operator()(const AnthropicKey& d) const {
    if (!d.problem)
      return {"key_works", JsonValue::object()};
    return {"key_problem", {{"problem", *d.problem}}};
  }
  std::pair<const char*, JsonValue> operator()(const LocalModel& d) const {
    std::string first = d.models.empty() ? std::string() : shown_value(d.models.front());
    return {"local_model", {{"model", first}}};
  }
  std::pair<const char*, JsonValue> operator()(const LocalWithoutTools& d) const {
    JsonValue names = JsonValue::array();
    for (const auto& model : d.models)
      names.push_back(shown_value(model));
    return {"local_without_tools",
            {{"models", std::move(names)}, {"suggested", std::string(kSuggestedModel)}}};
  }
  std::pair<const char*, JsonValue> operator()(const NothingFound&) const {
    return {"nothing_found", JsonValue::object()};
  }
};

}  // namespace

std::string detection_note(const Detection& detection) {
  return std::visit(NoteWriter{}, detection);
}

JsonValue detection_note_fields(const Detection& detection) {
  auto [code, values] = std::visit(NoteNamer{}, detection);
  return {{"note", detection_note(detection)}, {"note_code", code}, {"note_values", values}};
}

}  // namespace brenvik::onboarding
