#pragma once

// The page's side of the bridge, without the toolkit: what a message asks for, the arguments of
// each command with the exact rejection texts, and which event names may reach the page.
//
// A message is {"cmd": name, "args": {...}}. The commands are `call` {method, params},
// `pick_file`, `pick_folder`, `pick_save_file` {suggested}, and the listener bookkeeping
// `event.listen` / `event.unlisten` {event, id}.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace brenvik::shell {

enum class CommandKind { call, pick_file, pick_folder, pick_save_file, listen, unlisten };

struct Command {
  CommandKind kind = CommandKind::call;
  std::string method;     // call
  nlohmann::json params;  // call: any value, null included
  std::string suggested;  // pick_save_file
  std::string event;      // listen, unlisten
  uint64_t listener = 0;  // listen, unlisten: the page's own number for its listener
};

// The command a message asks for with its arguments, or the rejection text: "Command {} not
// found" for a name we do not have (matched exactly), "invalid args `{}` for command `{}`: {}"
// for a missing or ill-typed argument.
Result<Command> read_command(const nlohmann::json& message);

// How a value of the wrong type is described: "invalid type: integer `5`, expected a string".
std::string type_mismatch(const nlohmann::json& value, std::string_view expected);

// Every character a letter or digit in the Unicode sense (Alphabetic, or Nd, Nl, No), or one of
// "-", "/", ":", "_". The empty name passes; text that is not UTF-8 does not.
bool is_event_name(std::string_view name);

}  // namespace brenvik::shell
