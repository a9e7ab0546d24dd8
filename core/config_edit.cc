/*
 * Rewrites JSON config text by parsing it into a JsonNode tree, changing only the members the
 * program knows, and writing the tree back. edit_config_text first validates with parse_config,
 * then applies set_member and remove_member to the top object and hands the server map and the
 * voice section to edit_servers, edit_server and edit_voice; indented serialises the result
 * through write_node. set_member places a missing member with insert_position, which ranks names
 * by the kConfigOrder, kServerOrder and kVoiceOrder tables, and find_member always picks the last
 * of repeated names. set_text_member instead splices bytes into the original text at offsets that
 * offset_of derives from parsed positions, so nothing outside the changed span is rewritten.
 */
#include "core/config_edit.h"

#include <algorithm>
#include <cstddef>
#include <span>

#include "base/json_reader.h"
#include "base/json_writer.h"

namespace brenvik {
namespace {

using Order = std::span<const std::string_view>;

// The order in which config_to_json writes the members of each object.
constexpr std::string_view kConfigOrder[] = {"provider", "model",       "base_url",
                                             "mode",     "mcp_servers", "voice"};
// Ranks for the members of each server and of the voice section, used the same way; a name not
// listed gets rank kNone from rank_of.
constexpr std::string_view kServerOrder[] = {"command", "url", "args", "env"};
constexpr std::string_view kVoiceOrder[] = {"enabled",      "stt_base_url", "stt_model",
                                            "tts_provider", "tts_base_url", "tts_model",
                                            "voice",        "language"};

// Serves both as "no index" and as the rank of an unlisted name, which then compares above every
// listed rank.
constexpr size_t kNone = static_cast<size_t>(-1);

JsonNode node_of(JsonNode::Kind kind) {
  JsonNode node;
  node.kind = kind;
  return node;
}

JsonNode text_node(std::string_view text) {
  JsonNode node = node_of(JsonNode::Kind::String);
  node.text = text;
  return node;
}

// An unset value gives a default-constructed JsonNode instead of a string, so the member is still
// set rather than removed.
JsonNode optional_text_node(const std::optional<std::string>& text) {
  return text ? text_node(*text) : JsonNode{};
}

JsonNode bool_node(bool value) {
  JsonNode node = node_of(JsonNode::Kind::Bool);
  node.boolean = value;
  return node;
}

// Appends without looking for an existing member of that name; the middle field of the JsonMember
// is left default-constructed.
void push_member(JsonNode& object, std::string_view name, JsonNode value) {
  object.members.push_back({std::string(name), {}, std::move(value)});
}

JsonNode args_node(const std::vector<std::string>& args) {
  JsonNode node = node_of(JsonNode::Kind::Array);
  for (const std::string& arg : args)
    node.items.push_back(text_node(arg));
  return node;
}

// std::map iterates in key order, so env members come out sorted by name.
JsonNode env_node(const std::map<std::string, std::string>& env) {
  JsonNode node = node_of(JsonNode::Kind::Object);
  for (const auto& [name, value] : env)
    push_member(node, name, text_node(value));
  return node;
}

// A server as config_to_json writes it.
JsonNode server_node(const McpServerConfig& server) {
  JsonNode node = node_of(JsonNode::Kind::Object);
  if (!server.command.empty())
    push_member(node, "command", text_node(server.command));
  if (server.url)
    push_member(node, "url", text_node(*server.url));
  // args is always present, even as an empty array, while command, url and env are left out when
  // empty or unset; edit_server keeps the same rule.
  push_member(node, "args", args_node(server.args));
  if (!server.env.empty())
    push_member(node, "env", env_node(server.env));
  return node;
}

// Servers come out in name order, the same order edit_servers uses to place a new one.
JsonNode servers_node(const std::map<std::string, McpServerConfig>& servers) {
  JsonNode node = node_of(JsonNode::Kind::Object);
  for (const auto& [name, server] : servers)
    push_member(node, name, server_node(server));
  return node;
}

// The voice settings as config_to_json writes them: all eight members.
JsonNode voice_node(const VoiceConfig& voice) {
  JsonNode node = node_of(JsonNode::Kind::Object);
  push_member(node, "enabled", bool_node(voice.enabled));
  // Each VoiceTextField pairs a member name with a pointer to the optional string it reads from
  // VoiceConfig.
  for (const VoiceTextField& field : kVoiceTextFields)
    push_member(node, field.name, optional_text_node(voice.*field.member));
  return node;
}

// The last member of that name (the one a reader takes), or kNone.
size_t find_member(const JsonNode& object, std::string_view name) {
  // Walks backward so a repeated name resolves to its last occurrence; the `i-- > 0` form also
  // ends at once on an empty object.
  for (size_t i = object.members.size(); i-- > 0;)
    if (object.members[i].name == name)
      return i;
  return kNone;
}

// The index of `name` in `order`, for example 2 for "base_url" in kConfigOrder, or kNone when it
// is not listed.
size_t rank_of(Order order, std::string_view name) {
  auto found = std::find(order.begin(), order.end(), name);
  return found == order.end() ? kNone : static_cast<size_t>(found - order.begin());
}

// Where a known member that `object` lacks goes (see the header).
size_t insert_position(const JsonNode& object, Order order, std::string_view name) {
  // Example with kConfigOrder over members [note, model, mcp_servers]: adding base_url (rank 2)
  // finds model (rank 1) at index 1 as the highest lower rank and returns 2, between model and
  // mcp_servers; adding provider (rank 0) finds no lower rank, and the second loop returns 1, just
  // before model. Unlisted names such as note are skipped by both loops.
  const size_t rank = rank_of(order, name);
  size_t after = kNone;
  size_t after_rank = 0;
  for (size_t i = 0; i < object.members.size(); ++i) {
    size_t r = rank_of(order, object.members[i].name);
    // Strictly greater keeps the first of several members that share a rank.
    if (r != kNone && r < rank && (after == kNone || r > after_rank)) {
      after = i;
      after_rank = r;
    }
  }
  if (after != kNone)
    return after + 1;
  for (size_t i = 0; i < object.members.size(); ++i) {
    size_t r = rank_of(order, object.members[i].name);
    if (r != kNone && r > rank)
      return i;
  }
  // No known neighbour at all: the new member goes last.
  return object.members.size();
}

void set_member(JsonNode& object, Order order, std::string_view name, JsonNode value) {
  // Only the last of repeated members is replaced; earlier ones stay as they are.
  size_t at = find_member(object, name);
  if (at != kNone) {
    object.members[at].value = std::move(value);
    return;
  }
  size_t position = insert_position(object, order, name);
  object.members.insert(object.members.begin() + static_cast<std::ptrdiff_t>(position),
                        JsonMember{std::string(name), {}, std::move(value)});
}

void remove_member(JsonNode& object, std::string_view name) {
  // Drops every member of that name, repeated ones included.
  std::erase_if(object.members, [name](const JsonMember& member) { return member.name == name; });
}

// The server's known members as config_to_json writes them; its others stay.
void edit_server(JsonNode& node, const McpServerConfig& server) {
  if (server.command.empty())
    remove_member(node, "command");
  else
    set_member(node, kServerOrder, "command", text_node(server.command));
  if (server.url)
    set_member(node, kServerOrder, "url", text_node(*server.url));
  else
    remove_member(node, "url");
  set_member(node, kServerOrder, "args", args_node(server.args));
  if (server.env.empty())
    remove_member(node, "env");
  else
    set_member(node, kServerOrder, "env", env_node(server.env));
}

void edit_servers(JsonNode& node, const std::map<std::string, McpServerConfig>& servers) {
  // Servers that go, and earlier entries of a repeated name, which a reader never took.
  std::vector<JsonMember> kept;
  for (size_t i = 0; i < node.members.size(); ++i) {
    const std::string& name = node.members[i].name;
    // Keeps a member only when its name is a configured server and it is the last of that name, so
    // dropped servers and shadowed duplicates go while the rest keep their order.
    if (servers.contains(name) && find_member(node, name) == i)
      kept.push_back(node.members[i]);
  }
  node.members = std::move(kept);
  // The map iterates in name order, so several new servers are inserted in ascending order.
  for (const auto& [name, server] : servers) {
    size_t at = find_member(node, name);
    if (at != kNone) {
      edit_server(node.members[at].value, server);
      continue;
    }
    // Byte-wise std::string comparison: over [beta, zeta] a new gamma goes before zeta; over an
    // unsorted [zeta, beta] it goes first.
    auto next = std::find_if(
        node.members.begin(), node.members.end(),
        [&new_name = name](const JsonMember& member) { return member.name > new_name; });
    node.members.insert(next, JsonMember{name, {}, server_node(server)});
  }
}

// The voice section's eight members as config_to_json writes them; its others stay.
void edit_voice(JsonNode& node, const VoiceConfig& voice) {
  set_member(node, kVoiceOrder, "enabled", bool_node(voice.enabled));
  for (const VoiceTextField& field : kVoiceTextFields)
    set_member(node, kVoiceOrder, field.name, optional_text_node(voice.*field.member));
}

void write_node(JsonWriter& w, const JsonNode& node) {
  switch (node.kind) {
    case JsonNode::Kind::Null:
      w.null();
      return;
    case JsonNode::Kind::Bool:
      w.boolean(node.boolean);
      return;
    // Numbers are written back as the token text they were read with, so their spelling survives
    // the rewrite.
    case JsonNode::Kind::Number:
      w.number_token(node.text);
      return;
    case JsonNode::Kind::String:
      w.string(node.text);
      return;
    case JsonNode::Kind::Array:
      w.begin_array();
      for (const JsonNode& item : node.items)
        write_node(w, item);
      w.end_array();
      return;
    case JsonNode::Kind::Object:
      w.begin_object();
      for (const JsonMember& member : node.members) {
        w.key(member.name);
        write_node(w, member.value);
      }
      w.end_object();
      return;
  }
}

// The byte offset of a position in the text it was read from.
size_t offset_of(std::string_view text, JsonPosition at) {
  size_t line_start = 0;
  for (uint32_t line = 1; line < at.line && line_start < text.size(); ++line) {
    size_t end = text.find('\n', line_start);
    line_start = end == std::string_view::npos ? text.size() : end + 1;
  }
  return std::min(text.size(), line_start + at.column - 1);
}

std::string quoted(std::string_view text) {
  std::string out;
  // JsonWriter produces the quoted, escaped form of the text.
  JsonWriter(out).string(text);
  return out;
}

// The line end whose line feed is at `at`: CRLF when a carriage return comes before it, else a
// line feed alone (also when there is none).
std::string_view line_end_at(std::string_view text, size_t at) {
  return at != std::string_view::npos && at > 0 && text[at - 1] == '\r' ? "\r\n" : "\n";
}

std::string indented(const JsonNode& root) {
  std::string out;
  // The whole tree is written afresh with a two-space indent, so the layout of the edited file
  // comes from the writer, not from the original text.
  JsonWriter w(out, 2);
  write_node(w, root);
  return out;
}

}  // namespace

Result<std::string> edit_config_text(std::string_view text, const Config& config) {
  // Reading as a Config first also bounds the depth that the writer below walks, and makes sure
  // that every known member is of its kind.
  TRY(parse_config(text));
  // The tree is what gets edited and written back; the Config read above only checks the text.
  JsonNode root = TRY(parse_json_node(text));
  set_member(root, kConfigOrder, "provider", optional_text_node(config.provider));
  set_member(root, kConfigOrder, "model", optional_text_node(config.model));
  set_member(root, kConfigOrder, "base_url", optional_text_node(config.base_url));
  set_member(root, kConfigOrder, "mode", optional_text_node(config.mode));

  // Looked up after the four top-level edits, which may insert members and shift indices; the
  // index is used only in the branches that remove nothing.
  size_t servers = find_member(root, "mcp_servers");
  if (config.mcp_servers.empty())
    remove_member(root, "mcp_servers");
  else if (servers == kNone)
    set_member(root, kConfigOrder, "mcp_servers", servers_node(config.mcp_servers));
  else
    edit_servers(root.members[servers].value, config.mcp_servers);

  // Looked up again because the server step may have inserted or removed a top-level member.
  size_t voice = find_member(root, "voice");
  if (!config.voice)
    remove_member(root, "voice");
  else if (voice == kNone || root.members[voice].value.kind != JsonNode::Kind::Object)
    set_member(root, kConfigOrder, "voice", voice_node(*config.voice));  // absent, or null
  else
    edit_voice(root.members[voice].value, *config.voice);

  return indented(root);
}

Result<std::string> set_text_member(std::string_view text, std::string_view name,
                                    std::string_view value) {
  JsonNode root = TRY(parse_json_node(text));
  // Top-level arrays and scalars are refused with the node's own type error.
  if (root.kind != JsonNode::Kind::Object)
    return tl::unexpected(root.type_error("a JSON object"));
  const std::string written = quoted(value);
  std::string out;
  // Splice: the text up to the old value's start, the new quoted value, then everything from the
  // old value's end, so escapes, spacing and other members stay byte for byte.
  if (size_t at = find_member(root, name); at != kNone) {
    const JsonNode& old = root.members[at].value;
    const size_t from = offset_of(text, old.at);
    const size_t to = offset_of(text, old.end);
    out.append(text.substr(0, from)).append(written).append(text.substr(to));
    return out;
  }
  const std::string member = quoted(name) + ": " + written;
  const size_t open = offset_of(text, root.at);
  // Example: "{}\r\n" has its first line feed after a carriage return, so the result is "{\r\n
  // \"k\": \"v\"\r\n}\r\n"; the bytes before the opening brace and after the closing one stay.
  if (root.members.empty()) {
    // "{}" and the like: the object as a new file has it, with the file's own line ends.
    const size_t close = offset_of(text, root.end);
    const std::string_view end = line_end_at(text, text.find('\n'));
    out.append(text.substr(0, open))
        .append("{")
        .append(end)
        .append("  " + member)
        .append(end)
        .append("}")
        .append(text.substr(close));
    return out;
  }
  // After the last member, on a line of its own as that one is (ended as the line before it),
  // else on the same line.
  const JsonMember& last = root.members.back();
  const size_t name_at = offset_of(text, last.at);
  // The last line feed before the last member's name; own_line needs it to lie after the opening
  // brace and to be followed only by spaces, tabs or carriage returns up to the name.
  const size_t line = text.rfind('\n', name_at);
  const bool own_line = line != std::string_view::npos && line > open &&
                        text.substr(line + 1, name_at - line - 1).find_first_not_of(" \t\r") ==
                            std::string_view::npos;
  // The new member goes right after the last value, before any white space and the closing brace.
  const size_t after = offset_of(text, last.value.end);
  out.append(text.substr(0, after));
  // Example: "{\n  \"a\": 1\n}" becomes "{\n  \"a\": 1,\n  \"k\": \"v\"\n}", with the line end
  // found at that line feed and the last member's indentation copied; on one line, "{\"a\": 1}"
  // becomes "{\"a\": 1, \"k\": \"v\"}".
  if (own_line)
    out.append(",")
        .append(line_end_at(text, line))
        .append(text.substr(line + 1, name_at - line - 1))
        .append(member);
  else
    out.append(", ").append(member);
  out.append(text.substr(after));
  return out;
}

}  // namespace brenvik
