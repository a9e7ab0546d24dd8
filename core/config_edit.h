#pragma once

// Changes of an existing config.json that keep what the program does not know. A person may add
// members of their own at any level (a note at the top, a `cwd` for a server, ...), write numbers
// their own way and order members as they like; a change writes the known members as
// config_to_json writes them, each in its place, and leaves everything else as it stands.
//
//   std::string text = TRY(read the file);
//   Config config = TRY(parse_config(text));
//   config.mode = "ask";
//   std::string changed = TRY(edit_config_text(text, config));

#include <string>
#include <string_view>

#include "base/result.h"
#include "core/config.h"

namespace brenvik {

// The text of config.json once `config` is set over `text` (the file as it is), indented as
// config_to_json indents. The known members of the top object, of each server and of the voice
// section are those config_to_json writes, with its values (null, or left out, where it writes
// null or leaves them out; a server named twice is written once):
// - one the file has is written where it stands;
// - one the file lacks goes after the nearest known member that config_to_json writes before it,
//   else before the first known member it writes after it, else at the end; a new server goes
//   before the first server whose name sorts after its own;
// - members of other names stay where they are, as they are.
// Fails as parse_config when `text` does not read.
Result<std::string> edit_config_text(std::string_view text, const Config& config);

// The text of the JSON object `text` with its member `name` set to the text `value`, for a file
// such as secrets.json that holds a person's own members too: the last member of that name (the
// one a reader takes) has its value replaced where it stands, else a new one goes after the last
// member, on a line of its own when that one is (indented as it is, and the line before it ended
// as that one's is: CRLF or a line feed), else on the same line; an empty object becomes one
// indented as edit_config_text indents, its lines ended as the file's first line is. Every other
// byte stays as it is: other members, their order, escapes, numbers as written, repeated
// members, white space.
// Fails as parse_json_node when `text` does not read, or when it is not an object.
Result<std::string> set_text_member(std::string_view text, std::string_view name,
                                    std::string_view value);

}  // namespace brenvik
