#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace brenvik {

// One MCP server of config.json. With `url` set it is reached over HTTP and the other fields
// are not used; otherwise it is a child process started from `command`.
struct McpServerConfig {
  std::string command;
  std::optional<std::string> url;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // ascending byte order of the names
  bool operator==(const McpServerConfig&) const = default;
};

// The speech settings; an unset field means the speech service's default.
struct VoiceConfig {
  bool enabled = false;
  std::optional<std::string> stt_base_url;
  std::optional<std::string> stt_model;
  std::optional<std::string> tts_provider;
  std::optional<std::string> tts_base_url;
  std::optional<std::string> tts_model;
  std::optional<std::string> voice;
  std::optional<std::string> language;
  bool operator==(const VoiceConfig&) const = default;
};

// The voice settings that are texts, each with its name in config.json, in the order the file
// writes them (after "enabled").
struct VoiceTextField {
  std::string_view name;
  std::optional<std::string> VoiceConfig::*member;
};
inline constexpr VoiceTextField kVoiceTextFields[] = {
    {"stt_base_url", &VoiceConfig::stt_base_url}, {"stt_model", &VoiceConfig::stt_model},
    {"tts_provider", &VoiceConfig::tts_provider}, {"tts_base_url", &VoiceConfig::tts_base_url},
    {"tts_model", &VoiceConfig::tts_model},       {"voice", &VoiceConfig::voice},
    {"language", &VoiceConfig::language},
};

// The whole content of config.json. API keys are never part of it.
struct Config {
  std::optional<std::string> provider;  // "anthropic", "openai" or "mock"
  std::optional<std::string> model;
  std::optional<std::string> base_url;
  std::optional<std::string> mode;  // kept as text, not checked here
  std::map<std::string, McpServerConfig> mcp_servers;
  std::optional<VoiceConfig> voice;
  bool operator==(const Config&) const = default;
};

// The configured provider and model.
struct ModelChoice {
  std::string provider;
  std::string model;
};

// The configuration's provider and model, or "connect a model first" when either is unset (an
// empty text counts as set).
Result<ModelChoice> chosen_model(const Config& config);

// The indented text of config.json (two spaces a level, no line break at the end). Never fails.
std::string config_to_json(const Config& config);

// Reads config.json's text: unknown members are skipped, a member given twice is an error, an
// absent one takes its default, and a later server or variable of the same name replaces an
// earlier one. Any error fails the whole record, with the JSON reader's message.
Result<Config> parse_config(std::string_view text);

}  // namespace brenvik
