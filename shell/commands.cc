/*
 * Turns a parsed bridge message into a Command. read_command checks the {"cmd", "args"} shape and
 * picks the kind by exact name. It then pulls each required argument through the helpers below,
 * which stop at the first missing or ill-typed key with an InvalidInput error. is_event_name is a
 * separate check over UTF-8 text.
 */
#include "shell/commands.h"

#include <unicode/uchar.h>

#include "base/json_members.h"
#include "base/json_reader.h"
#include "base/utf8.h"

namespace brenvik::shell {
namespace {

using nlohmann::json;

std::string invalid_args(std::string_view key, std::string_view command, std::string_view why) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) +
         "`: " + std::string(why);
}

// The argument under `key`: present, or the missing-key rejection.
Result<const json*> argument(const json& args, std::string_view key, std::string_view command) {
  if (const json* found = member(args, key))
    return found;
  // The reason repeats both names, e.g. "invalid args `method` for command `call`: command call
  // missing required key method".
  return fail(
      invalid_args(key, command,
                   "command " + std::string(command) + " missing required key " + std::string(key)),
      ErrorKind::InvalidInput);
}

Result<std::string> string_argument(const json& args, std::string_view key,
                                    std::string_view command) {
  const json* value = TRY(argument(args, key, command));
  if (!value->is_string())
    return fail(invalid_args(key, command, type_mismatch(*value, "a string")),
                ErrorKind::InvalidInput);
  return value->get<std::string>();
}

Result<uint64_t> number_argument(const json& args, std::string_view key, std::string_view command) {
  const json* value = TRY(argument(args, key, command));
  // Only what nlohmann holds as an unsigned integer passes, so -1 and 2.0 are rejected as not u64.
  if (!value->is_number_unsigned())
    return fail(invalid_args(key, command, type_mismatch(*value, "u64")), ErrorKind::InvalidInput);
  return value->get<uint64_t>();
}

}  // namespace

std::string type_mismatch(const nlohmann::json& value, std::string_view expected) {
  return "invalid type: " + JsonNode::from_value(value).describe() + ", expected " +
         std::string(expected);
}

Result<Command> read_command(const nlohmann::json& message) {
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string())
    return fail("a bridge message is {\"cmd\": name, \"args\": {...}}", ErrorKind::InvalidInput);
  const std::string name = message["cmd"].get<std::string>();
  // Static so that the reference below stays valid. A message without "args" reads as {}: kinds
  // without arguments still pass, the others fail on their first required key.
  static const json kNoArgs = json::object();
  const json& args = message.contains("args") ? message["args"] : kNoArgs;
  Command command;
  if (name == "call") {
    command.kind = CommandKind::call;
    command.method = TRY(string_argument(args, "method", name));
    // params may be any value, null included, but the key must be present.
    command.params = *TRY(argument(args, "params", name));
  } else if (name == "pick_file") {
    command.kind = CommandKind::pick_file;
  } else if (name == "pick_folder") {
    command.kind = CommandKind::pick_folder;
  } else if (name == "pick_save_file") {
    command.kind = CommandKind::pick_save_file;
    command.suggested = TRY(string_argument(args, "suggested", name));
  } else if (name == "event.listen" || name == "event.unlisten") {
    command.kind = name == "event.listen" ? CommandKind::listen : CommandKind::unlisten;
    command.event = TRY(string_argument(args, "event", name));
    // event is read before id, so a message missing both reports event.
    command.listener = TRY(number_argument(args, "id", name));
  } else {
    return fail("Command " + name + " not found", ErrorKind::NotFound);
  }
  return command;
}

bool is_event_name(std::string_view name) {
  size_t pos = 0;
  while (pos < name.size()) {
    char32_t c = 0;
    // decode_utf8 moves pos past one scalar; invalid UTF-8 rejects the whole name.
    if (!decode_utf8(name, pos, c))
      return false;
    if (c == '-' || c == '/' || c == ':' || c == '_')
      continue;
    auto code = static_cast<UChar32>(c);
    if (u_hasBinaryProperty(code, UCHAR_ALPHABETIC))
      continue;
    auto type = u_charType(code);
    if (type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER)
      continue;
    return false;
  }
  // Reached at once for the empty name; "run:42" passes, while "a b" fails at the space.
  return true;
}

}  // namespace brenvik::shell
