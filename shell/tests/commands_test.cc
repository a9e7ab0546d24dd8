// The bridge's commands and event names, with the exact rejection texts the page shows.
#include "shell/commands.h"

#include <gtest/gtest.h>

namespace brenvik::shell {
namespace {

using nlohmann::json;

TEST(Commands, MessagesAreReadOrRejectedWithTheExactText) {
  struct Case {
    const char* message;
    const char* rejection;  // nullptr: accepted
  };
  // The table fixes the rules the cases show: names match exactly and case-sensitively ("Call" and
  // "pick_files" are refused), and a call with no args at all is reported as missing `method`,
  // like args that lack it. `pick_file` is accepted without args, and a message that is not an
  // object with a string cmd gets the one shape text.
  const Case cases[] = {
      {R"({"cmd":"call","args":{"method":"status","params":null}})", nullptr},
      {R"({"cmd":"call","args":{"method":"send","params":{"session":"s","text":"hi"}}})", nullptr},
      {R"({"cmd":"call","args":{"params":{}}})",
       "invalid args `method` for command `call`: command call missing required key method"},
      {R"({"cmd":"call","args":{"method":"status"}})",
       "invalid args `params` for command `call`: command call missing required key params"},
      {R"({"cmd":"call"})",
       "invalid args `method` for command `call`: command call missing required key method"},
      {R"({"cmd":"call","args":{"method":5,"params":null}})",
       "invalid args `method` for command `call`: invalid type: integer `5`, expected a string"},
      {R"({"cmd":"call","args":{"method":null,"params":null}})",
       "invalid args `method` for command `call`: invalid type: null, expected a string"},
      {R"({"cmd":"call","args":{"method":["a"],"params":null}})",
       "invalid args `method` for command `call`: invalid type: sequence, expected a string"},
      {R"({"cmd":"Call","args":{"method":"status","params":null}})", "Command Call not found"},
      {R"({"cmd":"pick_files","args":{}})", "Command pick_files not found"},
      {R"({"cmd":"","args":{}})", "Command  not found"},
      {R"({"cmd":"pick_file"})", nullptr},
      {R"({"cmd":"pick_folder","args":{}})", nullptr},
      {R"({"cmd":"pick_save_file","args":{"suggested":"notes.md"}})", nullptr},
      {R"({"cmd":"pick_save_file","args":{}})",
       "invalid args `suggested` for command `pick_save_file`: command pick_save_file missing "
       "required key suggested"},
      {R"({"cmd":"pick_save_file","args":{"suggested":true}})",
       "invalid args `suggested` for command `pick_save_file`: invalid type: boolean `true`, "
       "expected a string"},
      {R"({"cmd":"event.listen","args":{"event":"run","id":3}})", nullptr},
      {R"({"cmd":"event.unlisten","args":{"event":"run","id":3}})", nullptr},
      {R"({"cmd":"event.listen","args":{"event":"run","id":-1}})",
       "invalid args `id` for command `event.listen`: invalid type: integer `-1`, expected u64"},
      {R"({"cmd":"event.listen","args":{"id":1}})",
       "invalid args `event` for command `event.listen`: command event.listen missing required "
       "key event"},
      {R"({"cmd":5})", "a bridge message is {\"cmd\": name, \"args\": {...}}"},
      {R"([1,2])", "a bridge message is {\"cmd\": name, \"args\": {...}}"},
  };
  // Each case's text is valid JSON, so parsing never throws here and read_command receives arrays
  // and non-string cmd values as they are.
  for (const auto& c : cases) {
    auto command = read_command(json::parse(c.message));
    // gtest evaluates the streamed message only when the check fails, so error() is called only on
    // a command that has no value.
    if (c.rejection == nullptr)
      EXPECT_TRUE(command.has_value()) << c.message << ": " << command.error().message();
    else if (command)
      ADD_FAILURE() << c.message << " was accepted";
    else
      EXPECT_EQ(command.error().message(), c.rejection) << c.message;
  }
}

// Params pass through as the same JSON value, with nested arrays mixing integers and fractions and
// a path holding a space kept intact.
TEST(Commands, CallKeepsMethodAndParamsUnchanged) {
  auto command = read_command(json::parse(
      R"({"cmd":"call","args":{"method":"skill.export","params":{"path":"/tmp/a b","n":[1,2.5]}}})"));
  ASSERT_TRUE(command.has_value());
  EXPECT_EQ(command->kind, CommandKind::call);
  EXPECT_EQ(command->method, "skill.export");
  EXPECT_EQ(command->params, json::parse(R"({"path":"/tmp/a b","n":[1,2.5]})"));
  auto null_params =
      read_command(json::parse(R"({"cmd":"call","args":{"method":"status","params":null}})"));
  ASSERT_TRUE(null_params.has_value());
  // A null params is kept as null, not dropped, since the key itself is present.
  EXPECT_TRUE(null_params->params.is_null());
  auto listen =
      read_command(json::parse(R"({"cmd":"event.listen","args":{"event":"graph-map","id":7}})"));
  ASSERT_TRUE(listen.has_value());
  EXPECT_EQ(listen->event, "graph-map");
  // An event.listen id is read as an unsigned number, so 7 arrives as 7u; a negative id is refused
  // in the table above.
  EXPECT_EQ(listen->listener, 7u);
}

TEST(Commands, EventNames) {
  // As the cases show, letters and digits of scripts beyond ASCII, the marks / : _ - and the empty
  // name are accepted. A dot, whitespace, quotes, a backslash, !, a lone 0xff byte and an emoji
  // are refused.
  const std::pair<std::string_view, bool> cases[] = {
      {"ledger", true}, {"graph-map", true},  {"a/b:c_d-1", true}, {"", true},
      {"готово", true}, {"事件", true},       {"٣٤", true},        {"Ⅻ", true},
      {"½", true},      {"graph.map", false}, {"a b", false},      {"a\tb", false},
      {"run!", false},  {"a\xff", false},     {"emoji😀", false},   {"a\"b", false},
      {"a'b", false},   {"a\\b", false},
  };
  // The name is streamed so that a failing case reports which one it was.
  for (const auto& [name, valid] : cases)
    EXPECT_EQ(is_event_name(name), valid) << name;
}

}  // namespace
}  // namespace brenvik::shell
