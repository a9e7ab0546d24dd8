/*
 * Converts conversation messages and their parts to and from JSON. Writing goes through
 * PartWriter, a visitor that writes each Part variant as an object tagged by `type`; reading
 * parses the text into a JsonNode tree, and read_part checks the tag and then reads only that
 * variant's members, failing on a missing or mistyped member or an unknown tag. joined_text
 * collects the text parts of a list and skips every other kind.
 */
#include "core/message.h"

#include "base/json_reader.h"

namespace brenvik {
namespace {

// A std::visit visitor with one overload per Part alternative; it holds the writer by reference,
// so all output goes to the caller's buffer.
struct PartWriter {
  JsonWriter& w;
  void operator()(const TextPart& p) const {
    w.begin_object().key("type").string("text").key("text").string(p.text).end_object();
  }
  void operator()(const ToolUsePart& p) const {
    w.begin_object().key("type").string("tool_use");
    w.key("id").string(p.id).key("name").string(p.name).key("input").value(p.input);
    w.end_object();
  }
  void operator()(const ToolResultPart& p) const {
    w.begin_object().key("type").string("tool_result");
    // is_error is written for every tool result, and read_part requires it.
    w.key("id").string(p.id).key("content").string(p.content).key("is_error").boolean(p.is_error);
    w.end_object();
  }
  void operator()(const OpaquePart& p) const {
    w.begin_object().key("type").string("opaque");
    w.key("provider").string(p.provider).key("block").value(p.block);
    w.end_object();
  }
};

// Fails if the member is missing or is not a string.
Result<std::string> string_field(const RecordFields& fields, std::string_view name) {
  const JsonNode* node = TRY(fields.require(name));
  return node->as_string();
}

Result<Part> read_part(const JsonNode& node) {
  static constexpr std::string_view kExpected = "internally tagged enum Part";
  // The first read looks only at `type`, so the tag is known before choosing which members to
  // read.
  auto tagged = TRY(RecordFields::read(node, {"type"}, kExpected));
  const JsonNode* tag_node = TRY(tagged.require("type"));
  std::string tag = TRY(tag_node->as_string("a string naming the part type"));
  // Only the variant's own members are fields: any other member, repeated or not, is skipped.
  if (tag == "text") {
    auto fields = TRY(RecordFields::read(node, {"type", "text"}, kExpected));
    return TextPart{TRY(string_field(fields, "text"))};
  }
  if (tag == "tool_use") {
    auto fields = TRY(RecordFields::read(node, {"type", "id", "name", "input"}, kExpected));
    ToolUsePart p;
    p.id = TRY(string_field(fields, "id"));
    p.name = TRY(string_field(fields, "name"));
    // input is kept as any JSON value, with no check on its type.
    p.input = TRY(fields.require("input"))->to_value();
    return p;
  }
  if (tag == "tool_result") {
    auto fields = TRY(RecordFields::read(node, {"type", "id", "content", "is_error"}, kExpected));
    ToolResultPart p;
    p.id = TRY(string_field(fields, "id"));
    p.content = TRY(string_field(fields, "content"));
    // The inner TRY fails on a missing member, the outer one on a value that is not a boolean.
    p.is_error = TRY(TRY(fields.require("is_error"))->as_bool());
    return p;
  }
  if (tag == "opaque") {
    auto fields = TRY(RecordFields::read(node, {"type", "provider", "block"}, kExpected));
    OpaquePart p;
    p.provider = TRY(string_field(fields, "provider"));
    p.block = TRY(fields.require("block"))->to_value();
    return p;
  }
  std::string shown;
  // The tag is written as a JSON string, so the message shows it quoted and escaped.
  write_json_string(shown, tag);
  return tl::unexpected(
      tag_node->error_here("unknown variant " + shown +
                           ", expected one of `text`, `tool_use`, `tool_result`, `opaque`"));
}

}  // namespace

std::string_view role_name(Role role) {
  // Any role other than User is named `assistant`.
  return role == Role::User ? "user" : "assistant";
}

void write_part(JsonWriter& writer, const Part& part) {
  std::visit(PartWriter{writer}, part);
}

std::string serialize_parts(const std::vector<Part>& parts) {
  std::string out;
  JsonWriter w(out);
  w.begin_array();
  for (const auto& part : parts)
    write_part(w, part);
  w.end_array();
  return out;
}

std::string serialize_messages(const std::vector<Message>& messages) {
  std::string out;
  JsonWriter w(out);
  w.begin_array();
  for (const auto& message : messages) {
    // Each message becomes an object with `role` and `parts`, its parts written as serialize_parts
    // writes them.
    w.begin_object().key("role").string(role_name(message.role)).key("parts").begin_array();
    for (const auto& part : message.parts)
      write_part(w, part);
    w.end_array().end_object();
  }
  w.end_array();
  return out;
}

Result<std::vector<Part>> parse_parts(std::string_view text) {
  JsonNode root = TRY(parse_json_node(text));
  // Input that is not an array is rejected; one bad part fails the whole parse, with no partial
  // result.
  if (root.kind != JsonNode::Kind::Array)
    return tl::unexpected(root.type_error("a sequence of parts"));
  std::vector<Part> parts;
  parts.reserve(root.items.size());
  for (const auto& item : root.items)
    parts.push_back(TRY(read_part(item)));
  return parts;
}

std::string joined_text(const std::vector<Part>& parts) {
  std::string text;
  // first decides the separator: a newline goes only between text parts, so two text parts around
  // a tool part are joined by a single newline.
  bool first = true;
  for (const Part& part : parts) {
    if (const auto* t = std::get_if<TextPart>(&part)) {
      if (!first)
        text += '\n';
      text += t->text;
      first = false;
    }
  }
  return text;
}

}  // namespace brenvik
