/*
 * Converts a Config to config.json text and back. Writing goes through JsonWriter with two-space
 * indentation. Reading parses the text into a JsonNode tree, then checks each record's members
 * against its allowed names with RecordFields and converts them one at a time, so the first error
 * TRY meets ends the parse. The server and voice records each have one write helper and one read
 * helper.
 */
#include "core/config.h"

#include "base/json_reader.h"
#include "base/json_writer.h"

namespace brenvik {
namespace {

// Lets optional_string tell an unset text from a set one without copying it.
const std::string* text_or_null(const std::optional<std::string>& value) {
  return value ? &*value : nullptr;
}

// command is written only when non-empty, url only when set and env only when non-empty, while
// args is always written; reading back gives the same struct, since an absent command, args or env
// reads as empty.
void write_server(JsonWriter& w, const McpServerConfig& server) {
  w.begin_object();
  if (!server.command.empty())
    w.key("command").string(server.command);
  if (server.url)
    w.key("url").string(*server.url);
  w.key("args").begin_array();
  for (const auto& arg : server.args)
    w.string(arg);
  w.end_array();
  if (!server.env.empty()) {
    w.key("env").begin_object();
    for (const auto& [name, value] : server.env)
      w.key(name).string(value);
    w.end_object();
  }
  w.end_object();
}

// Every key is written even when unset, so the voice object always has the same eight members.
void write_voice(JsonWriter& w, const VoiceConfig& voice) {
  w.begin_object();
  w.key("enabled").boolean(voice.enabled);
  w.key("stt_base_url").optional_string(text_or_null(voice.stt_base_url));
  w.key("stt_model").optional_string(text_or_null(voice.stt_model));
  w.key("tts_provider").optional_string(text_or_null(voice.tts_provider));
  w.key("tts_base_url").optional_string(text_or_null(voice.tts_base_url));
  w.key("tts_model").optional_string(text_or_null(voice.tts_model));
  w.key("voice").optional_string(text_or_null(voice.voice));
  w.key("language").optional_string(text_or_null(voice.language));
  w.end_object();
}

Result<std::optional<std::string>> optional_text(const RecordFields& fields,
                                                 std::string_view name) {
  const JsonNode* node = TRY(fields.optional(name));
  if (!node)
    return std::nullopt;
  return TRY(node->as_string());
}

Result<std::map<std::string, std::string>> read_env(const JsonNode& node) {
  // env must be an object, and each of its values must be a string.
  if (node.kind != JsonNode::Kind::Object)
    return tl::unexpected(node.type_error("a map"));
  std::map<std::string, std::string> env;
  for (const auto& member : node.members)
    env[member.name] = TRY(member.value.as_string());  // a later name replaces an earlier one
  return env;
}

Result<McpServerConfig> read_server(const JsonNode& node) {
  // The last argument names the record in the reader's error messages.
  auto fields =
      TRY(RecordFields::read(node, {"command", "url", "args", "env"}, "struct McpServerConfig"));
  McpServerConfig server;
  if (const JsonNode* command = fields.find("command"))
    server.command = TRY(command->as_string());
  server.url = TRY(optional_text(fields, "url"));
  if (const JsonNode* args = fields.find("args")) {
    // args must be an array; the first item that is not a string fails the whole server.
    if (args->kind != JsonNode::Kind::Array)
      return tl::unexpected(args->type_error("a sequence"));
    server.args.reserve(args->items.size());
    for (const auto& item : args->items)
      server.args.push_back(TRY(item.as_string()));
  }
  if (const JsonNode* env = fields.find("env"))
    server.env = TRY(read_env(*env));
  return server;
}

Result<VoiceConfig> read_voice(const JsonNode& node) {
  auto fields = TRY(RecordFields::read(node,
                                       {"enabled", "stt_base_url", "stt_model", "tts_provider",
                                        "tts_base_url", "tts_model", "voice", "language"},
                                       "struct VoiceConfig"));
  VoiceConfig voice;
  // An absent enabled keeps the default, false.
  if (const JsonNode* enabled = fields.find("enabled"))
    voice.enabled = TRY(enabled->as_bool());
  voice.stt_base_url = TRY(optional_text(fields, "stt_base_url"));
  voice.stt_model = TRY(optional_text(fields, "stt_model"));
  voice.tts_provider = TRY(optional_text(fields, "tts_provider"));
  voice.tts_base_url = TRY(optional_text(fields, "tts_base_url"));
  voice.tts_model = TRY(optional_text(fields, "tts_model"));
  voice.voice = TRY(optional_text(fields, "voice"));
  voice.language = TRY(optional_text(fields, "language"));
  return voice;
}

}  // namespace

// The four texts are always written, while mcp_servers and voice appear only when present, the
// servers in the map's ascending name order.
std::string config_to_json(const Config& config) {
  std::string out;
  JsonWriter w(out, 2);
  w.begin_object();
  w.key("provider").optional_string(text_or_null(config.provider));
  w.key("model").optional_string(text_or_null(config.model));
  w.key("base_url").optional_string(text_or_null(config.base_url));
  w.key("mode").optional_string(text_or_null(config.mode));
  if (!config.mcp_servers.empty()) {
    w.key("mcp_servers").begin_object();
    for (const auto& [name, server] : config.mcp_servers) {
      w.key(name);
      write_server(w, server);
    }
    w.end_object();
  }
  if (config.voice) {
    w.key("voice");
    write_voice(w, *config.voice);
  }
  w.end_object();
  return out;
}

Result<ModelChoice> chosen_model(const Config& config) {
  // Both must be set; which one is missing is not reported.
  if (!config.provider || !config.model)
    return fail("connect a model first");
  return ModelChoice{*config.provider, *config.model};
}

Result<Config> parse_config(std::string_view text) {
  JsonNode root = TRY(parse_json_node(text));
  auto fields = TRY(RecordFields::read(
      root, {"provider", "model", "base_url", "mode", "mcp_servers", "voice"}, "struct Config"));
  Config config;
  config.provider = TRY(optional_text(fields, "provider"));
  config.model = TRY(optional_text(fields, "model"));
  config.base_url = TRY(optional_text(fields, "base_url"));
  config.mode = TRY(optional_text(fields, "mode"));
  if (const JsonNode* servers = fields.find("mcp_servers")) {
    // mcp_servers must be an object whose member names are the server names.
    if (servers->kind != JsonNode::Kind::Object)
      return tl::unexpected(servers->type_error("a map"));
    for (const auto& member : servers->members)
      config.mcp_servers[member.name] = TRY(read_server(member.value));
  }
  // Only a present voice member sets config.voice; without it voice stays nullopt, and
  // config_to_json then leaves it out.
  if (const JsonNode* voice = TRY(fields.optional("voice")))
    config.voice = TRY(read_voice(*voice));
  return config;
}

}  // namespace brenvik
