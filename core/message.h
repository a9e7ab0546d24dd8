#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json_writer.h"
#include "base/result.h"

namespace brenvik {

// Words of the user or of the model.
struct TextPart {
  std::string text;
  bool operator==(const TextPart&) const = default;
};

// A tool call of the model: the service's id (or one made with the prefix "call"), the tool's
// model-facing name and its arguments.
struct ToolUsePart {
  std::string id;
  std::string name;
  JsonValue input;
  bool operator==(const ToolUsePart&) const = default;
};

// The answer to the ToolUsePart with the same id.
struct ToolResultPart {
  std::string id;
  std::string content;
  bool is_error = false;
  bool operator==(const ToolResultPart&) const = default;
};

// A content block of one provider kept unchanged, to be sent back only to that provider.
struct OpaquePart {
  std::string provider;
  JsonValue block;
  bool operator==(const OpaquePart&) const = default;
};

using Part = std::variant<TextPart, ToolUsePart, ToolResultPart, OpaquePart>;

enum class Role { User, Assistant };

struct Message {
  Role role = Role::User;
  std::vector<Part> parts;
  bool operator==(const Message&) const = default;
};

std::string_view role_name(Role role);

// The text parts joined by line breaks; parts of other kinds are left out.
std::string joined_text(const std::vector<Part>& parts);

// Writes one part as {"type":...,fields in declaration order}.
void write_part(JsonWriter& writer, const Part& part);

// The compact JSON array of the parts: the byte form of kind::kModelResponse blobs. Never fails.
std::string serialize_parts(const std::vector<Part>& parts);

// The compact JSON array of {"role","parts"} objects; hashed by context compaction. Never fails.
std::string serialize_messages(const std::vector<Message>& messages);

// Reads a JSON array of parts; every field of a variant is required, unknown members are
// skipped, a member given twice is an error. Any error fails the whole list.
Result<std::vector<Part>> parse_parts(std::string_view text);

}  // namespace brenvik
